// The raw-byte HTML tokenizer, the script tokenizer with its slash rule, the namespace
// normaliser, the masking of namespace-call literals and the compact script form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "generation/generation_html_namespaces.h"
#include "generation/html_tokenizer.h"

using namespace tarvio;

namespace {

const std::string kSVG = "http://www.w3.org/2000/svg";
// What a rewritten initializer reads like when the literal stood in double quotes. The literal
// itself survives inside the call with its own quotes, so a single-quoted one keeps its single
// quotes, as the CR LF test below expects.
const std::string kRewritten = "document.createElementNS(\"http://www.w3.org/2000/svg\", \"svg\").namespaceURI";

// Joins the one-letter kinds in token order, so an expected string can be read position by
// position: "(a) / b" gives "pippi", one letter each for "(", "a", ")", "/" and "b".
std::string kinds(const std::vector<generationJSToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += t.kind;
  return out;
}

// Both arguments go in unescaped, and extraBody lands before the script. A case that needs a
// second script appends it to the returned text, after the closing html tag.
std::string page(const std::string& script, const std::string& extraBody = "") {
  return "<!doctype html><html><body>" + extraBody + "<script>" + script + "</script></body></html>";
}

// ---- HTML tokenizer ----

TEST(HTMLTokenizer, SpansCoverTheRawBytesAndScriptsStayRaw) {
  const std::string doc =
      "<!DOCTYPE html>\r\n<HTML><body class=\"a&amp;b\" data-x='1'>\r\nText &lt; 3<!-- note -->"
      "<script>\r\nif (a < b) { s = \"</p>\"; }\r\n// <!-- x </script> y -->\r\n</script><br/></body></html>";
  const auto tokens = html::tokenize(doc);
  // Each token must start where the one before it ended, and the last must end at the document's
  // size. Without gaps or overlaps, a token's offsets can be used to cut or replace text in the
  // original bytes.
  size_t at = 0;
  for (const auto& t : tokens) {
    EXPECT_EQ(t.start, at);
    at = t.end;
  }
  EXPECT_EQ(at, doc.size());

  // Token 1 is the CR LF after the doctype, which is why the html tag is at index 2 and body at 3.
  // Tag names come out in lower case although the source writes HTML.
  ASSERT_GE(tokens.size(), 8u);
  EXPECT_EQ(tokens[0].type, html::TokenType::Doctype);
  EXPECT_EQ(tokens[2].type, html::TokenType::StartTag);
  EXPECT_EQ(tokens[2].name, "html");
  ASSERT_EQ(tokens[3].attrs.size(), 2u);
  EXPECT_EQ(tokens[3].attrs[0].value, "a&b");
  // The script text runs to the first real end tag, CR LF and all, untouched.
  const auto script = std::find_if(tokens.begin(), tokens.end(), [](const auto& t) { return t.name == "script"; });
  ASSERT_NE(script + 1, tokens.end());
  const auto& text = *(script + 1);
  EXPECT_EQ(text.type, html::TokenType::Text);
  // The "</p>" in the string literal does not end the script, but "</script>" inside the line
  // comment does, because the HTML tokenizer knows nothing of script comments. The text therefore
  // stops right after "<!-- x ".
  EXPECT_EQ(doc.substr(text.start, text.end - text.start), "\r\nif (a < b) { s = \"</p>\"; }\r\n// <!-- x ");
  EXPECT_EQ(tokens.back().name, "html");
}

TEST(HTMLTokenizer, AttributeValuesAreDecodedAndWrittenBackInStandardForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "&copy=2" has no semicolon and is followed by "=", so inside an attribute it stays plain text
  // and its ampersand is escaped on output. "&#128;" becomes the euro sign and "&#0;" the
  // replacement character, as HTML prescribes, and CR LF in a value becomes LF.
  const Case cases[] = {
      {R"(<IMG SRC="&#104;ttp://x" alt='it&apos;s'>)", R"(<img src="http://x" alt="it&#39;s">)"},
      {"<a href=\"a?b=1&copy=2&amp;c\" title=\"x\r\ny\">", "<a href=\"a?b=1&amp;copy=2&amp;c\" title=\"x\ny\">"},
      {"<p data-v=&#x3c;&#128;&#0;>", "<p data-v=\"&lt;\xe2\x82\xac\xef\xbf\xbd\">"},
      {"<svg/>", "<svg/>"},
      {"<a b c=d>", "<a b=\"\" c=\"d\">"},
  };
  for (const auto& c : cases) {
    const auto tokens = html::tokenize(c.in);
    ASSERT_FALSE(tokens.empty()) << c.in;
    EXPECT_EQ(html::tagString(tokens[0]), c.out) << c.in;
  }
  // With false as the second argument a known name is decoded without its semicolon even when
  // letters follow: "&notit;" becomes the not sign plus "it;", and "&ampx" becomes "&x". "&#xZ"
  // has no digits and stays as written.
  EXPECT_EQ(html::unescape("&notit; &amp &ampx &#xZ", false), "\xc2\xacit; & &x &#xZ");
}

TEST(HTMLTokenizer, BrokenInputEndsWithoutReadingPastIt) {
  for (std::string doc :
       {std::string("<a href=\"x"), std::string("<script>var s = '"), std::string("</"), std::string("<!--"),
        std::string("<\xff\xfe>"), std::string("a<"), std::string("<!DOCTYPE")}) {
    // The tokens may cover less than the input when it breaks off inside a tag, and an empty token
    // list is accepted too. What is checked is that no end offset passes the document's size.
    size_t covered = 0;
    for (const auto& t : html::tokenize(doc)) {
      EXPECT_LE(t.end, doc.size());
      covered = t.end;
    }
    EXPECT_LE(covered, doc.size());
  }
}

// ---- script tokenizer ----

TEST(ScriptTokens, KindsAndTheSlashRule) {
  struct Case {
    const char* script;
    const char* kinds;
  };
  // The letters are i for a word, p for a single other character, s for a string, t for a whole
  // template, r for a regular expression and u for a slash that cannot be decided. In "/re[/]x/g"
  // the slash inside the brackets does not end the expression, and the flag g is a word token of
  // its own.
  const Case cases[] = {
      {"x = 1.5;", "ippppp"},                       // a number is one token per character
      {"if (x) /re[/]x/g.test(y)", "ipipripipip"},  // after if (x): a regular expression
      {"f(x) / 2", "ipippp"},                       // after f(x): a division
      {"a = b / c / d", "ipipipi"},
      {"return /x/", "ir"},
      {"(a) / b", "pippi"},  // the "(" is the first token: division
      {"a) / b", "ipui"},    // an unmatched ")": undecidable
      {"{} / 1", "ppup"},    // after "}": undecidable
      {"s = 'it\\'s' + `t${x}`", "ipspt"},
      {"naïve_$1 = 变量", "ipi"},
      {"a // rest of line\nb", "ii"},
      {"a /* x */ b", "ii"},
      {"a // no line end", "i"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(generationJSTokens(c.script)), c.kinds) << c.script;

  // One unfinished literal or comment empties the list for the whole script, including the good
  // tokens before it, so callers can treat an empty list as "cannot judge". "/a" followed by a
  // line break is broken because a regular expression may not span lines.
  for (const char* broken : {"s = 'open", "t = `open", "/* open", "x = /open", "x = /a\nb/", "s = 'ends in \\"}) {
    EXPECT_TRUE(generationJSTokens(broken).empty()) << broken;
  }
}

TEST(ScriptTokens, InvalidUTF8BecomesOneByteTokens) {
  // A backslash in a string may skip the first byte of a character; bytes that are not UTF-8 at
  // all are single tokens. Nothing loops, throws or reads past the end.
  const std::string script = "a\xff\xfe b = '\\\xe4\xb8\xad' \xe4\xb8";
  const auto tokens = generationJSTokens(script);
  // The eight tokens are a, 0xff, 0xfe, b, "=", the string, 0xe4 and 0xb8. The last two bytes
  // begin a three-byte character that never ends, so each becomes a token of its own.
  ASSERT_EQ(kinds(tokens), "ippipspp");
  EXPECT_EQ(tokens[1].text, "\xff");
  EXPECT_EQ(tokens.back().end, script.size());
  EXPECT_TRUE(generationJSTokens("x = '\\").empty());
}

// ---- namespace normaliser ----

TEST(NamespaceNormaliser, RewritesOnlyAVariableUsedAsNamespaceArgument) {
  const std::string uses = "const ns = \"" + kSVG +
                           "\";\nconst c = document.createElementNS(ns, \"circle\");\n"
                           "c.setAttributeNS(ns, \"r\", \"4\");\n";
  struct Case {
    std::string doc;
    int rewritten;
  };
  // The count is of declarations, not uses: the first case passes ns to two calls and still counts
  // 1. Most zero cases add one further mention of ns to that same accepted script, which shows
  // that a single use outside a namespace argument blocks the rewrite.
  const Case cases[] = {
      {page(uses), 1},
      {page(uses + "img.src = ns;"), 0},                                                    // image source
      {page(uses + "ns = 'x';"), 0},                                                        // reassigned
      {page(uses + "console.log(ns);"), 0},                                                 // another call
      {page(uses + "var t = 'ns';"), 0},                                                    // inside a string
      {page(uses + "var t = `a${b}ns`;"), 0},                                               // inside a template
      {page(uses, "<div onclick=\"go(ns)\"></div>"), 0},                                    // inside an attribute value
      {page("x = 1\nconst ns = \"" + kSVG + "\"; document.createElementNS(ns, 'g');"), 0},  // no ";" before
      {page("const ns = \"" + kSVG + "\";") + "<script>document.createElementNS(ns, 'g');</script>", 1},
      {page("const ns = \"" + kSVG + "\";") + "<script>window.open(ns, 'g');</script>", 0},
      {page("other.createElementNS(ns, 'g'); const ns = \"" + kSVG + "\";"), 0},  // not document
      {page("const ns = \"" + kSVG + "\"; el.setAttributeNS(ns, 'href', '#a');"), 1},
      {page("const ns = \"" + kSVG + "\";"), 0},  // never used
      {page(uses + "if (a) {} / 2;"), 0},         // a slash after "}"
      {"<script src=\"a.js\"></script>" + page(uses), 0},
      {page(uses + "var s = 'open"), 0},                       // a script that does not tokenize
      {page(uses) + "<script>// only a comment</script>", 0},  // a script of comments only
      {page(uses) + "<script>/* only a comment */</script>", 0},
  };
  for (const auto& c : cases) {
    const auto result = normalizeGenerationHTMLNamespaces(c.doc);
    EXPECT_EQ(result.rewritten, c.rewritten) << c.doc;
    // A document without a rewrite must come back byte for byte, not parsed and written out again.
    if (c.rewritten == 0) {
      EXPECT_EQ(result.document, c.doc);
    }
  }

  // After one pass the initializer is a call instead of a bare literal, so a second pass finds
  // nothing to do and the step can be repeated on its own output.
  const auto once = normalizeGenerationHTMLNamespaces(page(uses));
  EXPECT_NE(once.document.find("const ns = " + kRewritten + ";"), std::string::npos) << once.document;
  EXPECT_EQ(normalizeGenerationHTMLNamespaces(once.document).rewritten, 0);
}

TEST(NamespaceNormaliser, ReplacesAtRawOffsetsWithCRLFEntitiesAndManyScripts) {
  // Everything before and between the scripts must survive byte for byte: CR LF line ends, an
  // entity in the text, a character cut off by a stray byte.
  const std::string script = "\r\nconst ns = '" + kSVG + "';\r\ndocument.createElementNS(ns, 'g');\r\n";
  const std::string doc =
      "<!doctype html>\r\n<html><body>&amp; caf\xc3\xa9 \xff\r\n<p title=\"a&#10;b\">x</p>"
      "<script>var a = 1;\r\n</script>\r\n<script>" +
      script + "</script></body></html>\r\n";
  const auto result = normalizeGenerationHTMLNamespaces(doc);
  ASSERT_EQ(result.rewritten, 1);
  std::string expected = doc;
  const std::string literal = "'" + kSVG + "'";
  // The expected text is made by a single replacement in the raw document, so any shifted offset
  // or re-encoded byte elsewhere fails the comparison.
  expected.replace(expected.find(literal), literal.size(),
                   "document.createElementNS(" + literal + ", \"svg\").namespaceURI");
  EXPECT_EQ(result.document, expected);
}

TEST(NamespaceNormaliser, JudgesAtMostThirtyTwoDeclarations) {
  std::string script;
  for (int i = 0; i < 40; ++i) {
    script += "const n" + std::to_string(i) + " = \"" + kSVG + "\"; document.createElementNS(n" + std::to_string(i) +
              ", 'g');\n";
  }
  // All 40 declarations qualify, yet the count stops at 32. The second document holds one ordinary
  // declaration behind 2 MiB of spaces and is left alone because of its size.
  EXPECT_EQ(normalizeGenerationHTMLNamespaces(page(script)).rewritten, 32);
  const std::string big =
      page(std::string(2 * 1024 * 1024, ' ') + "const ns = \"" + kSVG + "\"; document.createElementNS(ns, 'g');");
  EXPECT_EQ(normalizeGenerationHTMLNamespaces(big).rewritten, 0);
}

// ---- masking and compacting ----

TEST(NamespaceMasking, MasksOnlyDirectNamespaceArguments) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Either quote style is replaced by "namespace" in double quotes. createElementNS counts on
  // document but not on other, while setAttributeNS is accepted on el. The address must match
  // exactly, so "SVG" in capitals stays, and a script that does not tokenize is returned
  // unchanged.
  const Case cases[] = {
      {"document.createElementNS(\"" + kSVG + "\", 'g')", "document.createElementNS(\"namespace\", 'g')"},
      {"el.setAttributeNS('http://www.w3.org/1999/xlink', 'href', '#a')",
       "el.setAttributeNS(\"namespace\", 'href', '#a')"},
      {"other.createElementNS(\"" + kSVG + "\", 'g')", "other.createElementNS(\"" + kSVG + "\", 'g')"},
      {"fetch(\"" + kSVG + "\", {})", "fetch(\"" + kSVG + "\", {})"},
      {"document.createElementNS(\"http://www.w3.org/2000/SVG\", 'g')",
       "document.createElementNS(\"http://www.w3.org/2000/SVG\", 'g')"},
      {"document.createElementNS(\"" + kSVG + "\", 'g'); var s = 'open",
       "document.createElementNS(\"" + kSVG + "\", 'g'); var s = 'open"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskGenerationNamespaceCalls(c.in), c.out) << c.in;
}

TEST(CompactScript, DropsSpaceAndCommentsAndMarksIdentifiers) {
  // Each word gets one space in front and nothing else does, so a search for " fetch(" finds a
  // call however it was spaced but does not match inside a longer name such as prefetch. A script
  // that does not tokenize gives an empty string.
  EXPECT_EQ(generationCompactJS("fetch /* x */ (url)"), " fetch( url)");
  EXPECT_EQ(generationCompactJS("window . open ('a')"), " window. open('a')");
  EXPECT_EQ(generationCompactJS("var s = 'open"), "");
}

}  // namespace
