/*
 * Checks generated scene HTML for structure and for network or real-time calls, and turns failures
 * of source, renderer or environment into messages for the user. Validation normalises namespaces,
 * finds the document's bounds, tests required tokens and then searches a specially prepared scan
 * text for forbidden ones. Its errors carry marks that the message builders read to choose a hint.
 * A message may hold a plain sentence, a separator and technical detail; the helpers at the end
 * build and split that form and clean console text.
 */
#include "generation/generation_source_errors.h"

#include <array>

#include <re2/re2.h>

#include "config/shared_values.h"
#include "generation/generation_html_namespaces.h"
#include "generation/html_tokenizer.h"
#include "util/go_strings.h"
#include "util/utf8.h"

namespace tarvio {

namespace {

// The limit is inclusive. The prompt and the error message spell out 2 MiB by hand, so they must
// change with it.
constexpr size_t kMaxGeneratedHTML = 2 * 1024 * 1024;
constexpr size_t kSnippetBytes = 160;

// Searched for in lower-cased HTML, so entries must be lower case. The policy prompt lists the
// same array, which keeps what is asked for and what is checked in step.
constexpr std::array<std::string_view, 7> kRequiredTokens = {
    "<html", "<body", "data-composition-id", "data-duration", "data-width", "data-height", "window.__timelines",
};

// Entries must be lower case because the scan text is: XMLHttpRequest is found as xmlhttprequest.
// The order decides which one is reported when several occur.
constexpr std::array<std::string_view, 16> kForbiddenSubstrings = {
    "http://",      "https://",       "src=\"//",      "src='//",           "href=\"//",   "href='//",
    "fetch(",       "xmlhttprequest", "websocket",     "eventsource",       "sendbeacon(", "requestanimationframe(",
    "setinterval(", "window.open(",   "location.href", "document.location",
};

std::string join(const auto& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The words of s (runs of non-space) joined by single spaces.
std::string collapseSpaces(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (gostr::isSpace(utf8::decode(s, i, len))) {
      // A space is only remembered here and written before the next word, so leading and trailing
      // runs vanish: "  a   b " becomes "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      // Copies the whole decoded character, so multi-byte text is not split.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

[[noreturn]] void fail(const char* kind, std::string detail) {
  throw generationSourceValidationError(kind, std::move(detail));
}

}  // namespace

// The base class is initialised before the members, so kind and detail are still intact when the
// message is built and are moved from only afterwards.
generationSourceValidationError::generationSourceValidationError(std::string kind, std::string detail)
    : Error((kind == kGenerationSourcePolicy ? std::string("离线安全规则拦截")
                                             : std::string("源码格式或结构不符合要求")) +
                "：" + detail,
            ErrGenerationSourceValidation),
      kind_(std::move(kind)),
      detail_(std::move(detail)) {
  // Policy errors carry both marks. The member is read here because the parameter has been moved
  // from.
  if (kind_ == kGenerationSourcePolicy) with(ErrGenerationSourcePolicy);
}

std::optional<std::string> generationSourceValidationKind(const std::exception& e) {
  // Policy errors also match the general mark, so it serves as the gate and the narrower mark then
  // picks the kind.
  if (!isError(e, ErrGenerationSourceValidation)) return std::nullopt;
  return std::string(isError(e, ErrGenerationSourcePolicy) ? kGenerationSourcePolicy : kGenerationSourceStructure);
}

// Byte offsets of the document: start at the doctype or, without one, at the html tag, and end
// just past the first closing html tag after it. Either is -1 when not found. For
// "x<html></html>y" the result is 1 and 14.
std::pair<long long, long long> generationHTMLBounds(std::string_view text) {
  long long start = -1, end = -1;
  html::Tokenizer z(text);
  html::Token t;
  while (z.next(t)) {
    if (start < 0) {
      if (t.type == html::TokenType::Doctype || (t.type == html::TokenType::StartTag && t.name == "html")) {
        start = static_cast<long long>(t.start);
      }
      continue;
    }
    if (t.type == html::TokenType::EndTag && t.name == "html") {
      end = static_cast<long long>(t.end);
      break;
    }
  }
  return {start, end};
}

// Drops text around the document, such as an explanation. Without a start the trimmed text comes
// back whole, and without an end everything from the start on, so validateGenerationHTML can still
// report what is wrong. The offsets belong to the trimmed text, not to the argument.
std::string extractGenerationHTML(std::string_view text) {
  const std::string trimmed = gostr::trimSpace(text);
  const auto [start, end] = generationHTMLBounds(trimmed);
  if (start < 0) return trimmed;
  if (end < 0) return trimmed.substr(static_cast<size_t>(start));
  return trimmed.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string generationHTMLNetworkScan(std::string_view htmlText) {
  std::string scan;
  // Script text is appended twice, hence double the input size.
  scan.reserve(htmlText.size() * 2);
  bool inScript = false;
  html::Tokenizer z(htmlText);
  html::Token t;
  while (z.next(t)) {
    switch (t.type) {
      case html::TokenType::StartTag:
      case html::TokenType::SelfClosingTag: {
        std::erase_if(t.attrs, [](const html::Attribute& a) {
          return (a.key == "xmlns" || a.key == "xmlns:xlink") && isGenerationNamespaceName(a.value);
        });
        scan += html::tagString(t);
        // Set again at each start tag, so only text directly following a script tag is treated as
        // code.
        inScript = t.name == "script";
        break;
      }
      case html::TokenType::EndTag:
        scan.append(htmlText.substr(t.start, t.end - t.start));
        inScript = false;
        break;
      case html::TokenType::Text:
        if (inScript) {
          const std::string masked = maskGenerationNamespaceCalls(htmlText.substr(t.start, t.end - t.start));
          scan += masked;
          // Separates the masked text from its compacted copy, so that the end of one and the
          // beginning of the other cannot form a forbidden word together. Both are kept so a match
          // in either counts.
          scan += '\n';
          scan += generationCompactJS(masked);
          break;
        }
        [[fallthrough]];
      default:
        // Comments, the doctype and visible text are copied as they are, so a forbidden word there
        // is rejected too, as the policy prompt warns.
        scan.append(htmlText.substr(t.start, t.end - t.start));
        break;
    }
  }
  return gostr::toLower(scan);
}

// Returns normally when the source passes and throws on the first broken rule, structure before
// policy. It checks a normalised copy and does not change the source.
void validateGenerationHTML(std::string_view source) {
  if (source.empty() || source.size() > kMaxGeneratedHTML) {
    fail(kGenerationSourceStructure, "generated HTML must be between 1 byte and 2 MiB");
  }
  const std::string text = normalizeGenerationHTMLNamespaces(source).document;
  const auto [start, end] = generationHTMLBounds(text);
  if (start < 0 || end < 0) {
    fail(kGenerationSourceStructure, "generated HTML must be a complete document ending with </html>");
  }
  const std::string_view view(text);
  // Only white space may surround the document. Sources wrapped in prose or code fences have to go
  // through extractGenerationHTML first.
  if (!gostr::trimSpace(view.substr(0, static_cast<size_t>(start))).empty() ||
      !gostr::trimSpace(view.substr(static_cast<size_t>(end))).empty()) {
    fail(kGenerationSourceStructure, "generated HTML contains explanation or Markdown outside the document");
  }
  const std::string lower = gostr::toLower(text);
  for (std::string_view token : kRequiredTokens) {
    if (lower.find(token) == std::string::npos) {
      fail(kGenerationSourceStructure, "generated HTML is missing " + std::string(token));
    }
  }
  // Letter case does not matter, but the double quotes do: data-width='1920' is refused.
  if (lower.find("data-width=\"1920\"") == std::string::npos ||
      lower.find("data-height=\"1080\"") == std::string::npos) {
    fail(kGenerationSourceStructure, "generated HTML must use a 1920x1080 composition");
  }
  const std::string scan = generationHTMLNetworkScan(text);
  for (std::string_view forbidden : kForbiddenSubstrings) {
    const size_t at = scan.find(forbidden);
    if (at == std::string::npos) continue;
    // The snippet starts at the match and comes from the scan text, so it appears in lower case
    // and may differ from the source.
    std::string snippet = collapseSpaces(std::string_view(scan).substr(at));
    // A 200-byte snippet becomes 160 bytes plus "...", which keeps the error message short.
    if (snippet.size() > kSnippetBytes) snippet = snippet.substr(0, kSnippetBytes) + "...";
    fail(kGenerationSourcePolicy, "generated HTML contains forbidden network or real-time API " +
                                      std::string(forbidden) + " (附近源码: " + snippet + ")");
  }
  re2::StringPiece match;
  // Runs after the plain list and catches calls described by a pattern instead of a literal.
  // Asking for one submatch yields the whole matched text for the message.
  if (scriptNetworkCallPattern().Match(scan, 0, scan.size(), re2::RE2::UNANCHORED, &match, 1)) {
    fail(kGenerationSourcePolicy, "generated HTML contains forbidden network or real-time API " + std::string(match));
  }
}

// Tells the model the rules that validateGenerationHTML enforces. The two token lists come from
// the shared arrays; the size limit and the frame size are written out and must be kept equal to
// the checks.
std::string generationHTMLValidationPolicyPrompt() {
  std::string p = "Local validation policy (all rules are mandatory):\n";
  p += "- Return one complete HTML document between 1 byte and 2 MiB that contains all of these tokens: " +
       join(kRequiredTokens, ", ") + ".\n";
  p += "- Use data-width=\"1920\" and data-height=\"1080\" exactly, written with double quotes.\n";
  p += "- End the response right after </html>. No Markdown, code fences, explanations or commentary before or "
       "after the document.\n";
  p += "- Register a deterministic paused timeline in window.__timelines[compositionId]; GSAP and Three.js are "
       "already present as globals.\n";
  p += "- These substrings and APIs are forbidden anywhere in the document, comments and visible text included: " +
       join(kForbiddenSubstrings, ", ") + ".\n";
  p += "- Never add script src, link href, CDN or import statements, remote assets, network calls, navigation, "
       "requestAnimationFrame, setInterval or real-time clocks.\n";
  p += "- The only allowed \"http://\" text is an inert W3C namespace name in an xmlns declaration, or as the "
       "namespace argument of document.createElementNS or element.setAttributeNS, preferably as a direct literal, "
       "for example document.createElementNS(\"http://www.w3.org/2000/svg\", \"circle\"). A simple const, let or var "
       "namespace variable is also accepted if it is initialised to the exact namespace name and used only as the "
       "first argument of those calls; never reassign it or use it for src, href, fetch, navigation, CSS or anything "
       "else.\n";
  p += "- Embed all graphics, fonts, textures and data in the HTML, CSS and script.";
  return p;
}

Error generationSceneFailure(const std::string& stageLabel, int sceneNumber, const std::string& rendererType,
                             const std::exception& cause) {
  const std::string causeText = cause.what();
  const std::string place = stageLabel + "，分镜 " + std::to_string(sceneNumber) + "，" + rendererType + "：";
  // Such an error already explains itself to the user, so it gets the place but no hint.
  if (isError(cause, ErrGenerationToldFailure)) return wrapText(place + causeText, cause);
  std::string hint;
  // The validation kind is asked first because it rests on marks. The later branches only search
  // the message text, so a message naming both SyntaxError and TypeError gets the syntax hint.
  if (auto kind = generationSourceValidationKind(cause)) {
    hint = *kind == kGenerationSourcePolicy
               ? "源码包含外部资源、禁用 API 或暂不支持的离线写法；请重新生成该分镜的 HTML，无需先修改画面描述"
               : "请重新生成完整的分镜源码；这不是显存不足提示";
  } else if (causeText.find("SyntaxError") != std::string::npos) {
    hint = "检测到脚本语法错误，请重新生成该分镜的 HTML 后再渲染";
  } else if (causeText.find("ReferenceError") != std::string::npos ||
             causeText.find("TypeError") != std::string::npos) {
    hint = "检测到脚本执行错误，请查看分镜日志并重新生成该分镜源码";
  } else {
    hint = "请查看该分镜日志后重试，暂不能确定是否为画面描述问题";
  }
  return wrapText(place + causeText + "；" + hint, cause);
}

// An error that already has a sentence for the user keeps it; any other gets a general one with
// advice for its renderer type, and its own text becomes the detail.
Error generationRuntimeFailure(const std::string& rendererName, const std::string& rendererType,
                               const std::exception& cause) {
  if (isError(cause, ErrGenerationToldFailure)) {
    const std::string text = cause.what();
    const size_t cut = text.find(kGenerationFailureDetail);
    // With no detail part there is nowhere to put the renderer type, so the text stays as it is.
    // Otherwise the type goes right after the separator, which leaves the sentence that
    // generationFailureSentence returns unchanged.
    if (cut == std::string::npos) return wrapText(text, cause);
    return wrapText(text.substr(0, cut) + kGenerationFailureDetail + rendererType + "：" +
                        text.substr(cut + std::string_view(kGenerationFailureDetail).size()),
                    cause);
  }
  const std::string advice = rendererType == "hyperframes"
                                 ? "请确认网络可以访问 Node.js 和 npm 的下载地址，然后点击「继续生成」重试。"
                                 : "请在「运行环境安装」中确认所需运行环境已安装、网络可用，然后点击「继续生成」重试。";
  return wrapText(rendererName + "渲染环境尚未就绪，自动准备没有成功。" + advice + kGenerationFailureDetail +
                      rendererType + "：" + cause.what(),
                  cause);
}

Error sceneRendererRefusal(int sceneNumber, const std::exception& refusal, const std::vector<std::string>& others) {
  std::string text = "源码阶段，分镜 " + std::to_string(sceneNumber) + "：" + refusal.what();
  if (!others.empty()) {
    text += "；也可以把该分镜的画面引擎改为";
    // Two names come out as 「a」或「b」; an empty list adds no suggestion at all.
    for (size_t i = 0; i < others.size(); ++i) text += (i ? "或「" : "「") + others[i] + "」";
    text += "后重试";
  }
  return wrapText(text, refusal);
}

Error generationToldFailure(const std::string& sentence, const std::string& detail) {
  std::string text = sentence;
  // The separator is written only when a detail follows, so its presence always means there is
  // one.
  if (!detail.empty()) text += kGenerationFailureDetail + detail;
  return Error(std::move(text), ErrGenerationToldFailure);
}

Error generationToldFailure(const std::string& sentence, const std::string& detail, const std::exception& cause) {
  Error told = wrapText(generationToldFailure(sentence, detail).message(), cause);
  // The cause need not be a told failure, so the mark is set here. Without it
  // generationSceneFailure would add a hint and generationRuntimeFailure would replace the
  // sentence.
  told.with(ErrGenerationToldFailure);
  return told;
}

std::string generationFailureSentence(std::string_view text) {
  // When the separator is absent, find returns npos and substr yields the whole text.
  return std::string(text.substr(0, text.find(kGenerationFailureDetail)));
}

std::string generationPlainConsoleText(std::string_view text) {
  // CSI (colours, cursor and erase), OSC (titles, links; ended by BEL or ESC backslash) and the two-byte
  // escapes.
  static const RE2 escapes(
      R"(\x1b(?:\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|\][^\x07\x1b]*(?:\x07|\x1b\\)?|[\x40-\x5f]))");
  // Escapes must go before the control characters: dropping the ESC byte alone would leave remains
  // such as "[31m" in the text.
  std::string stripped(text);
  RE2::GlobalReplace(&stripped, escapes, "");
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(stripped[i]);
    // A carriage return before a line feed is dropped, and a lone one becomes a line break, so
    // redrawn progress lines do not run together: "10%\r20%\r\n" gives two lines.
    if (c == '\r') {
      if (i + 1 < stripped.size() && stripped[i + 1] == '\n') continue;
      out += '\n';
    } else if (c == '\n' || c == '\t' || c >= 0x20) {
      // Bytes from 0x80 up pass through, which keeps UTF-8 intact; DEL and the remaining control
      // characters are removed.
      if (c != 0x7f) out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tarvio
