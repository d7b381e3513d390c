// Checks of generated scene sources: the HTML document rules and offline policy, the cutting of
// the document out of a reply, the Manim rules, and the text of a failed scene.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "generation/generation_manim_validation.h"
#include "generation/generation_source_errors.h"
#include "util/errors.h"

using namespace tarvio;

namespace {

const std::string kSVG = "http://www.w3.org/2000/svg";

// Builds a passing document with three openings for a test: body goes inside the composition root,
// script goes before the timeline is registered, and a non-empty root replaces the whole attribute
// list of the root element, so a case that passes it must repeat the attributes it wants to keep.
std::string doc(const std::string& body = "", const std::string& script = "", const std::string& root = "") {
  const std::string rootAttrs =
      root.empty()
          ? R"(data-composition-id="s1" data-start="0" data-duration="3.000" data-width="1920" data-height="1080")"
          : root;
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<div " + rootAttrs + ">" + body +
         "</div>\n<script>window.__timelines = window.__timelines || {};\n" + script +
         "window.__timelines[\"s1\"] = gsap.timeline({ paused: true });</script>\n</body></html>";
}

// The validation failure's text, or "" when the source passes.
std::string failure(const std::string& html) {
  try {
    validateGenerationHTML(html);
    return "";
  } catch (const generationSourceValidationError& e) {
    // Only the validation error is caught; any other exception escapes and fails the test instead
    // of passing as a rule's message.
    return e.what();
  }
}

// The error text starts with a prefix chosen by its kind, so structure and policy failures differ
// even before the detail.
std::string structure(const std::string& detail) { return "源码格式或结构不符合要求：" + detail; }
std::string policy(const std::string& detail) { return "离线安全规则拦截：" + detail; }

TEST(HTMLValidation, DocumentRules) {
  const std::string sizeError = structure("generated HTML must be between 1 byte and 2 MiB");
  std::string exact = doc("<!--", "", "");
  // Pads the document to exactly 2 MiB. The new text goes in right after the four characters of
  // "<!--": the missing number of bytes less 3 as spaces, then the 3 bytes of "-->". The padding
  // thus sits in a closed comment and leaves the structure alone.
  exact.insert(exact.find("<!--") + 4, std::string(2 * 1024 * 1024 - exact.size() - 3, ' ') + "-->");
  ASSERT_EQ(exact.size(), 2u * 1024 * 1024);

  struct Case {
    std::string html;
    std::string error;
  };
  // Whitespace around the document is accepted, but a code fence before it or a sentence after it
  // is not. One space beyond the limit fails although outer whitespace is otherwise harmless, so
  // the size is taken from the untrimmed input. Tag and attribute names match in any letter case,
  // whereas the width in single quotes does not count as 1920. The bare data-composition-id and
  // data-duration attributes are enough to satisfy the presence checks.
  const Case cases[] = {
      {doc(), ""},
      {"", sizeError},
      {exact, ""},
      {exact + " ", sizeError},
      {"  \n" + doc() + "\n\t", ""},
      {"```html\n" + doc(), structure("generated HTML contains explanation or Markdown outside the document")},
      {doc() + "\nThe scene fades in the title.",
       structure("generated HTML contains explanation or Markdown outside the document")},
      {doc().substr(0, doc().rfind("</html>")),
       structure("generated HTML must be a complete document ending with </html>")},
      {"<div>no document</div>", structure("generated HTML must be a complete document ending with </html>")},
      {"<!DOCTYPE html>\n<HTML><BODY><DIV DATA-COMPOSITION-ID=\"s1\" DATA-DURATION=\"2\" DATA-WIDTH=\"1920\" "
       "DATA-HEIGHT=\"1080\"></DIV><SCRIPT>WINDOW.__TIMELINES = {};</SCRIPT></BODY></HTML>",
       ""},
      {doc("", "", R"(data-composition-id="s1" data-duration="3" data-width='1920' data-height="1080")"),
       structure("generated HTML must use a 1920x1080 composition")},
      {doc("", "", R"(data-composition-id="s1" data-width="1920" data-height="1080")"),
       structure("generated HTML is missing data-duration")},
      {"<!DOCTYPE html><html><body data-composition-id data-duration data-width=\"1920\" data-height=\"1080\">"
       "</body></html>",
       structure("generated HTML is missing window.__timelines")},
  };
  // Only the first 200 characters go into the message, because some inputs are 2 MiB long.
  for (const auto& c : cases) EXPECT_EQ(failure(c.html), c.error) << c.html.substr(0, 200);
}

TEST(HTMLValidation, OfflinePolicy) {
  const std::string svgVariable =
      "const svgNS = \"" + kSVG + "\";\nconst c = document.createElementNS(svgNS, \"circle\");\n";
  struct Case {
    std::string html;
    std::string error;  // a prefix of the error text; "" when the source passes
  };
  const Case cases[] = {
      {doc("<svg xmlns=\"" + kSVG + "\" width=\"10\"></svg>"), ""},
      {doc("<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\"></svg>"), ""},
      {doc("<a href=\"" + kSVG + "\">x</a>"),
       policy("generated HTML contains forbidden network or real-time API http://")},
      {doc("", "const c = document.createElementNS(\"" + kSVG + "\", \"circle\");\n"), ""},
      {doc("", svgVariable), ""},
      {doc("", svgVariable + "img.src = svgNS;\n"),
       policy("generated HTML contains forbidden network or real-time API http://")},
      {doc("<img src=\"//cdn.example/a.png\">"),
       policy("generated HTML contains forbidden network or real-time API src=\"//")},
      {doc("<img src=&#x27;//a>"), ""},  // decoded and written back with double quotes: src="'//a"
      {doc("", "fetch /* data */ ('data.json');\n"),
       policy("generated HTML contains forbidden network or real-time API fetch( (附近源码: fetch('data.json');")},
      {doc("", "window . open('x');\n"),
       policy("generated HTML contains forbidden network or real-time API window . open(")},
      {doc("<!-- uses XMLHttpRequest -->"),
       policy("generated HTML contains forbidden network or real-time API xmlhttprequest")},
      {doc("<p>call setInterval( later</p>"),
       policy("generated HTML contains forbidden network or real-time API setinterval(")},
      {doc("", "import ('./x.js');\n"), policy("generated HTML contains forbidden network or real-time API import (")},
      {doc("", "const l = document . location;\n"),
       policy("generated HTML contains forbidden network or real-time API document . location")},
  };
  for (const auto& c : cases) {
    const std::string got = failure(c.html);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.html;
    } else {
      // Compares just the start, since the message may go on with an excerpt of the surrounding
      // source.
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.html;
    }
  }
}

TEST(HTMLValidation, SnippetIsCollapsedAndBounded) {
  const std::string tail(300, 'y');
  const std::string got = failure(doc("<p>xmlhttprequest \n\t  " + tail + "</p>"));
  // The excerpt starts at the match, folds the run of whitespace into one space and stops after
  // 160 characters. "xmlhttprequest " takes 15 of them, which leaves room for 145 of the 300 y's
  // before the dots.
  const std::string head = "(附近源码: xmlhttprequest " + std::string(160 - 15, 'y') + "...)";
  EXPECT_NE(got.find(head), std::string::npos) << got;
}

TEST(HTMLValidation, FailureKindsSurviveWrapping) {
  try {
    validateGenerationHTML(doc("<a href=\"https://x\">x</a>"));
    // Without this, a validator that accepted the link would let the test pass with nothing
    // checked.
    FAIL();
  } catch (const std::exception& e) {
    // The wrapper is a plain Error, so the kind has to be found through the error it wraps.
    const Error wrapped = wrap("scene 2", e);
    EXPECT_EQ(generationSourceValidationKind(wrapped), std::optional<std::string>("policy"));
  }
  // An unrelated error gives no kind at all, which callers can tell apart from an empty string.
  EXPECT_EQ(generationSourceValidationKind(Error("render failed")), std::nullopt);
  EXPECT_EQ(generationSourceValidationKind(generationSourceValidationError("structure", "x")),
            std::optional<std::string>("structure"));
}

TEST(HTMLExtraction, CutsTheDocumentOutOfAReply) {
  struct Case {
    std::string reply;
    std::string html;
  };
  const std::string d = "<!doctype html>\n<html><body>a</body></html>";
  // The cut starts at the doctype, or at the html tag when there is no doctype, and ends after the
  // first closing tag, so the stray second one is dropped. A reply that breaks off keeps
  // everything from the start of the document, and a reply without markup comes back trimmed.
  const Case cases[] = {
      {"Here it is:\n```html\n" + d + "\n```\nThe title fades in first.", d},
      {"  " + d + "  ", d},
      {"<html lang=\"zh\"><body>b</body></html>\n</html>", "<html lang=\"zh\"><body>b</body></html>"},
      {"intro <!doctype html><html><body>cut off", "<!doctype html><html><body>cut off"},
      {"  no markup at all \n", "no markup at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractGenerationHTML(c.reply), c.html) << c.reply;
  // A bound that is not found is -1, and each side is reported separately: "ab<html>c" has a start
  // at 2 but no end.
  EXPECT_EQ(generationHTMLBounds("x"), (std::pair<long long, long long>(-1, -1)));
  EXPECT_EQ(generationHTMLBounds("ab<html>c"), (std::pair<long long, long long>(2, -1)));
  // A closing tag ahead of the document is ignored. It fills offsets 0 to 6, so the start is 7;
  // the doctype (15), the opening tag (6) and the closing tag (7) then bring the end to 35, one
  // past the last character.
  EXPECT_EQ(generationHTMLBounds("</html><!DOCTYPE html><html></html>"), (std::pair<long long, long long>(7, 35)));
}

TEST(HTMLValidation, PolicyPromptNamesTheRules) {
  const std::string p = generationHTMLValidationPolicyPrompt();
  // A reverse search limited to position 0 can match only at the beginning, so this is a
  // starts-with test.
  EXPECT_EQ(p.rfind("Local validation policy (all rules are mandatory):", 0), 0u);
  for (const char* needle : {"<html, <body, data-composition-id", "data-width=\"1920\"", "</html>", "http://, https://",
                             "requestanimationframe(", "document.createElementNS"}) {
    EXPECT_NE(p.find(needle), std::string::npos) << needle;
  }
}

TEST(SceneFailure, TextAndHintFollowTheCause) {
  // The constructor takes the bare detail; the prefix for the kind is added in the text, as the
  // expected sentence below shows.
  const generationSourceValidationError policyError(
      "policy", "generated HTML contains forbidden network or real-time API http:// (附近源码: x)");
  const Error e = generationSceneFailure("源码校验阶段", 3, "hyperframes", policyError);
  EXPECT_EQ(
      std::string(e.what()),
      "源码校验阶段，分镜 3，hyperframes：离线安全规则拦截：generated HTML contains forbidden network or real-time API "
      "http:// (附近源码: x)；源码包含外部资源、禁用 API 或暂不支持的离线写法；请重新生成该分镜的 HTML，无需先修改画面描述");
  // Rewriting the message must not lose the cause: callers can still match the policy error on the
  // result.
  EXPECT_TRUE(isError(e, ErrGenerationSourcePolicy));

  struct Case {
    std::string cause;
    std::string hint;
  };
  // For an ordinary error the hint is picked by its text. TypeError and ReferenceError share one
  // hint, SyntaxError has its own, and anything else gets the general advice to look at the log.
  const Case cases[] = {
      {"Uncaught SyntaxError: missing )", "检测到脚本语法错误，请重新生成该分镜的 HTML 后再渲染"},
      {"TypeError: x is undefined", "检测到脚本执行错误，请查看分镜日志并重新生成该分镜源码"},
      {"ReferenceError: gsap is not defined", "检测到脚本执行错误，请查看分镜日志并重新生成该分镜源码"},
      {"exit status 1", "请查看该分镜日志后重试，暂不能确定是否为画面描述问题"},
  };
  for (const auto& c : cases) {
    const std::string text = generationSceneFailure("渲染阶段", 1, "manimce", Error(c.cause)).what();
    EXPECT_EQ(text, "渲染阶段，分镜 1，manimce：" + c.cause + "；" + c.hint);
  }
  const std::string structural =
      generationSceneFailure("源码阶段", 2, "hyperframes", generationSourceValidationError("structure", "x")).what();
  const std::string hint = "；请重新生成完整的分镜源码；这不是显存不足提示";
  EXPECT_EQ(structural.substr(structural.size() - hint.size()), hint);
}

TEST(SceneFailure, AToldFailureKeepsItsWordsAndDetail) {
  // The tool's console text with colours, a spinner redrawn with CR and a link.
  const std::string console =
      "\x1b[?25l\x1b[2K\x1b[1G\xe2\x97\x92 Checking browser...\r\x1b[31m\xe2\x9c\x97 Chrome not found\x1b[0m\r\n"
      "  Run: \x1b]8;;https://example.invalid\x07npx hyperframes browser ensure\x1b]8;;\x07\n\x1b[?25h";
  // Colour and cursor sequences vanish, and a link keeps its label but loses its address. CR LF
  // becomes a single newline, and a lone CR becomes one too, so the spinner text and the line that
  // overwrote it end up on separate lines.
  const std::string plain = generationPlainConsoleText(console);
  EXPECT_EQ(plain,
            "\xe2\x97\x92 Checking browser...\n\xe2\x9c\x97 Chrome not found\n  Run: npx hyperframes browser ensure\n");

  const Error exit("exit status 1");
  // Carries a sentence for the user, a technical detail and the underlying error. The sentence can
  // be read back on its own, because a fixed marker separates it from the detail.
  const Error told =
      generationToldFailure("渲染浏览器没有启动，画面没有渲染出来。", "HyperFrames render failed: " + plain, exit);
  EXPECT_TRUE(isError(told, ErrGenerationToldFailure));
  EXPECT_EQ(generationFailureSentence(told.what()), "渲染浏览器没有启动，画面没有渲染出来。");

  // The stage and the scene go in front; no hint of the stage's own follows the detail.
  const std::string scene = generationSceneFailure("渲染阶段", 2, "hyperframes", told).what();
  EXPECT_EQ(scene, "渲染阶段，分镜 2，hyperframes：渲染浏览器没有启动，画面没有渲染出来。" +
                       std::string(kGenerationFailureDetail) + "HyperFrames render failed: " + plain);
  // A runtime that could not be prepared because of it says the same, with the renderer in the detail.
  const std::string runtime = generationRuntimeFailure("网页动画", "hyperframes", told).what();
  EXPECT_EQ(runtime, "渲染浏览器没有启动，画面没有渲染出来。" + std::string(kGenerationFailureDetail) +
                         "hyperframes：HyperFrames render failed: " + plain);
  // The result still counts as a told failure, so a later stage that receives it can recognise it
  // as well.
  EXPECT_TRUE(isError(generationRuntimeFailure("网页动画", "hyperframes", told), ErrGenerationToldFailure));
}

// ---- Manim ----

std::string manimFailure(const std::string& source) {
  try {
    validateGenerationManimSource(source);
    return "";
  } catch (const Error& e) {
    // Catches the general Error, so unlike the HTML helper it does not prove that a validation
    // error was thrown.
    return e.what();
  }
}

// The body is pasted in unchanged and must bring its own indentation: eight spaces for a statement
// inside construct, four for another member of the class. The header is one or more import lines
// without a final newline.
std::string scene(const std::string& header, const std::string& body = "        self.wait(1)\n") {
  return header + "\n\nclass GeneratedScene(Scene):\n    def construct(self):\n" + body;
}

TEST(ManimValidation, Rules) {
  const std::string ok = scene("from manim import Scene, Text, Write");
  // The base source ends with a newline, so the padding is a Python comment on its own line. Its
  // "# " accounts for the 2 subtracted, which makes the total exactly 1 MiB.
  std::string exact = ok + "# " + std::string(1024 * 1024 - ok.size() - 2, 'x');
  ASSERT_EQ(exact.size(), 1024u * 1024);
  struct Case {
    std::string source;
    std::string error;
  };
  // Forbidden names are matched as lowercase substrings, comments included: "photos.append" trips
  // "os.", "MathTex(" trips "tex(" and "OPEN(" trips "open(". "Text(" and "MarkupText(" pass
  // because a second t stands between "tex" and the bracket. Submodules of manim may be imported,
  // but not by wildcard, and a refused import is quoted in lowercase. CRLF line ends and spaces
  // around the base class list are accepted. A helper class beside the entry class gives a
  // different error from a missing or repeated entry class.
  const Case cases[] = {
      {ok, ""},
      {exact, ""},
      {exact + "x", "generated Manim source must be between 1 byte and 1 MiB"},
      {"", "generated Manim source must be between 1 byte and 1 MiB"},
      {"from manim import Scene\r\nclass GeneratedScene (Scene) :\r\n    pass\r\n", ""},
      {"from manim import ThreeDScene\nclass GeneratedScene(ThreeDScene):\n    pass\n",
       "Manim source may only define GeneratedScene(Scene)"},
      {ok + "class Helper:\n    pass\n", "Manim source may only define GeneratedScene(Scene)"},
      {"class Other(Scene):\n    pass\n", "Manim source must define exactly one GeneratedScene(Scene) entry class"},
      {ok + ok, "Manim source must define exactly one GeneratedScene(Scene) entry class"},
      {scene("import numpy"), "Manim source may only import from the Manim package: import numpy"},
      {scene("from math import pi"), "Manim source may only import from the Manim package: from math import pi"},
      {scene("from manim import *"), "Manim wildcard imports are not allowed: from manim import *"},
      {scene("from manim import Scene, SVGMobject"),
       "Manim import \"svgmobject\" is not allowed: from manim import scene, svgmobject"},
      {scene("from manim.mobject.geometry.arc import Circle"), ""},
      {scene("from manim"), "invalid Manim import: from manim"},
      {scene("from manim import Scene", "    @staticmethod\n    def f():\n        pass\n"),
       "Manim source decorators are not allowed"},
      {scene("from manim import Scene", "        def __init__(self):\n            pass\n"),
       "Manim source contains forbidden API __"},
      {scene("from manim import Scene", "        # photos.append(1)\n"), "Manim source contains forbidden API os."},
      {scene("from manim import Scene, MathTex", "        MathTex(\"x\")\n"),
       "Manim source contains forbidden API tex("},
      {scene("from manim import Scene, MarkupText, Text", "        Text(\"a\")\n        MarkupText(\"b\")\n"), ""},
      {scene("from manim import Scene", "        OPEN(\"x\")\n"), "Manim source contains forbidden API open("},
  };
  for (const auto& c : cases) EXPECT_EQ(manimFailure(c.source), c.error) << c.source.substr(0, 200);
}

}  // namespace
