/*
 * Recognises W3C namespace literals in inline scripts and edits the source text around them. One
 * tokenizer serves all the steps; it looks at the tokens gathered so far to tell a regular
 * expression from a division. The normaliser moves the literal of a simple namespace variable into
 * a createElementNS call, and the masking step accepts that call shape through the same argument
 * test. Both edit by the byte offsets kept in the tokens, so they must work from the end of the
 * text backwards.
 */
#include "generation/generation_html_namespaces.h"

#include <algorithm>

#include <utf8proc.h>

#include "generation/html_tokenizer.h"
#include "util/go_strings.h"
#include "util/utf8.h"

namespace tarvio {

namespace {

constexpr size_t kMaxNormalisedDocument = 2 * 1024 * 1024;
// Each candidate walks all tokens and attribute values again, so this cap bounds the work.
constexpr size_t kMaxNamespaceCandidates = 32;

bool isUnicodeLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isUnicodeDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

bool isOneOf(const std::string& text, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// The content of a string token in single or double quotes (kind s, not a template).
bool quotedContent(const generationJSToken& t, std::string_view& content) {
  if (t.kind != 's' || t.text.size() < 2) return false;
  // Escapes are not decoded, so a namespace spelled with a backslash escape does not match the
  // names. The view points into the token and lives only as long as it does.
  content = std::string_view(t.text).substr(1, t.text.size() - 2);
  return true;
}

// tokens[k] stands as `document . createElementNS ( X ,` or `<anything> . setAttributeNS ( X ,`.
bool isNamespaceCallArgument(const std::vector<generationJSToken>& tokens, size_t k) {
  // Three tokens before k and one after it are read below; the test for document needs a fourth,
  // hence its own k >= 4.
  if (k < 3 || k + 1 >= tokens.size()) return false;
  if (tokens[k - 1].text != "(" || tokens[k + 1].text != ",") return false;
  if (tokens[k - 3].text != ".") return false;
  if (tokens[k - 2].text == "setAttributeNS") return true;
  return tokens[k - 2].text == "createElementNS" && k >= 4 && tokens[k - 4].text == "document";
}

}  // namespace

const std::array<std::string_view, 4>& generationNamespaceNames() {
  static constexpr std::array<std::string_view, 4> names = {
      "http://www.w3.org/2000/svg",
      "http://www.w3.org/1999/xhtml",
      "http://www.w3.org/1999/xlink",
      "http://www.w3.org/1998/Math/MathML",
  };
  return names;
}

bool isGenerationNamespaceName(std::string_view s) {
  const auto& names = generationNamespaceNames();
  return std::find(names.begin(), names.end(), s) != names.end();
}

GenerationSlashContext generationSlashContext(const std::vector<generationJSToken>& tokens) {
  if (tokens.empty()) return GenerationSlashContext::Regex;
  const std::string& last = tokens.back().text;
  // A closing brace may end a block, after which an expression can start, or an object literal,
  // after which a slash divides. The tokens alone do not tell which.
  if (last == "}") return GenerationSlashContext::Ambiguous;
  if (last == ")") {
    int depth = 0;
    // Walks back to the parenthesis that opens this group, and the word before it decides: after
    // if (x) a slash starts a regular expression, after f(x) it divides. Parentheses inside
    // strings do not count, because a string token's text includes its quotes.
    for (size_t k = tokens.size(); k-- > 0;) {
      const std::string& t = tokens[k].text;
      if (t == ")") {
        ++depth;
      } else if (t == "(") {
        if (--depth == 0) {
          if (k == 0) return GenerationSlashContext::Division;
          if (isOneOf(tokens[k - 1].text, {"if", "for", "with", "catch", "while", "switch"})) {
            return GenerationSlashContext::Regex;
          }
          return GenerationSlashContext::Division;
        }
      }
    }
    return GenerationSlashContext::Ambiguous;
  }
  if (isOneOf(last, {"=", "(", ":", ",", ";", "[", "!", "&", "|", "?"})) return GenerationSlashContext::Regex;
  if (isOneOf(last, {"do", "case", "else", "throw", "yield", "return"})) return GenerationSlashContext::Regex;
  return GenerationSlashContext::Division;
}

std::vector<generationJSToken> generationJSTokens(std::string_view s) {
  std::vector<generationJSToken> tokens;
  const size_t n = s.size();
  auto push = [&](size_t start, size_t end, char kind) {
    tokens.push_back({std::string(s.substr(start, end - start)), start, end, kind});
  };
  size_t i = 0;
  while (i < n) {
    size_t len = 0;
    const char32_t c = utf8::decode(s, i, len);
    if (gostr::isSpace(c)) {
      i += len;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const size_t nl = s.find('\n', i + 2);
      if (nl == std::string_view::npos) return tokens;
      i = nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    if (c == '/') {
      const GenerationSlashContext context = generationSlashContext(tokens);
      if (context == GenerationSlashContext::Ambiguous) {
        // The slash is kept and reading goes on. The normaliser gives up on a script with such a
        // token, while masking and compacting carry on with the rest.
        push(i, i + 1, 'u');
        ++i;
        continue;
      }
      if (context == GenerationSlashContext::Regex) {
        size_t j = i + 1;
        // Inside a character class a slash does not end the expression, so /[/]x/ is read as one
        // token.
        bool inClass = false;
        for (;;) {
          if (j >= n) return {};
          const char b = s[j];
          if (b == '\\') {
            // Skips the escaped character, so an escaped slash does not close the expression. A
            // backslash at the very end takes j past n, which the test at the top of the loop
            // catches.
            j += 2;
            continue;
          }
          if (b == '\n' || b == '\r') return {};
          ++j;
          if (b == ']') {
            inClass = false;
          } else if (b == '[') {
            inClass = true;
          } else if (b == '/' && !inClass) {
            break;
          }
        }
        // Flags stay outside the token: in /a/g the g becomes an identifier of its own.
        push(i, j, 'r');
        i = j;
        continue;
      }
      push(i, i + 1, 'p');
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      const char quote = static_cast<char>(c);
      size_t j = i + 1;
      for (;;) {
        if (j >= n) return {};
        if (s[j] == '\\') {
          j += 2;
          continue;
        }
        if (s[j++] == quote) break;
      }
      // A template runs to the next unescaped backtick, with its ${...} parts inside the token, so
      // names used there can be found only by searching its text.
      push(i, j, quote == '`' ? 't' : 's');
      i = j;
      continue;
    }
    if (isUnicodeLetter(c) || c == '_' || c == '$') {
      size_t j = i + len;
      while (j < n) {
        size_t l = 0;
        const char32_t d = utf8::decode(s, j, l);
        if (!(isUnicodeLetter(d) || isUnicodeDigit(d) || d == '_' || d == '$')) break;
        j += l;
      }
      push(i, j, 'i');
      i = j;
      continue;
    }
    push(i, i + len, 'p');
    i += len;
  }
  return tokens;
}

GenerationNamespaceNormalisation normalizeGenerationHTMLNamespaces(std::string_view document) {
  GenerationNamespaceNormalisation unchanged{std::string(document), 0};
  if (document.size() > kMaxNormalisedDocument) return unchanged;

  // All scripts of the document form one token list, each followed by a ";" separator.
  std::vector<generationJSToken> tokens;
  std::vector<std::string> attributeValues;
  bool inScript = false;
  html::Tokenizer z(document);
  html::Token t;
  while (z.next(t)) {
    switch (t.type) {
      case html::TokenType::StartTag:
      case html::TokenType::SelfClosingTag:
        for (const auto& a : t.attrs) {
          attributeValues.push_back(a.value);
          // A script loaded by src may use the variable in ways that cannot be checked here.
          if (t.name == "script" && a.key == "src") return unchanged;
        }
        inScript = t.name == "script";
        break;
      case html::TokenType::EndTag:
        inScript = false;
        break;
      case html::TokenType::Text:
        if (inScript) {
          const std::string_view script = document.substr(t.start, t.end - t.start);
          auto scriptTokens = generationJSTokens(script);
          // An empty list means that tokenizing failed, but a script holding only comments gives
          // one too; both leave the document as it is.
          if (scriptTokens.empty() && !gostr::trimSpace(script).empty()) return unchanged;
          for (auto& st : scriptTokens) {
            if (st.kind == 'u') return unchanged;
            // The tokenizer counts from the start of the script. Adding the text's own start gives
            // offsets in the document, which the replacements need.
            st.start += t.start;
            st.end += t.start;
            tokens.push_back(std::move(st));
          }
          // Closes a declaration that ends the script without a semicolon, and keeps the tokens of
          // two scripts from being read as one statement.
          tokens.push_back({";", t.end, t.end, 'p'});
        }
        break;
      default:
        break;
    }
  }

  struct Replacement {
    size_t start;
    size_t end;
    std::string text;
  };
  std::vector<Replacement> replacements;
  size_t candidates = 0;
  // Looks for five tokens in a row: keyword, name, equals sign, literal, and a semicolon or comma.
  // Only the first variable after the keyword can match, and a declaration ended by a line break
  // alone does not, unless the script ends there.
  for (size_t j = 0; j + 4 < tokens.size(); ++j) {
    if (!isOneOf(tokens[j].text, {"const", "let", "var"}) || tokens[j].kind != 'i') continue;
    if (j > 0 && !isOneOf(tokens[j - 1].text, {";", "{", "(", "}"})) continue;
    if (tokens[j + 1].kind != 'i' || tokens[j + 2].text != "=") continue;
    std::string_view literal;
    if (!quotedContent(tokens[j + 3], literal) || !isGenerationNamespaceName(literal)) continue;
    if (!isOneOf(tokens[j + 4].text, {";", ","})) continue;
    // Counted before the uses are checked, so refused candidates use up the limit too.
    // Replacements gathered so far are still applied after the break.
    if (++candidates > kMaxNamespaceCandidates) break;

    const std::string& name = tokens[j + 1].text;
    bool ok = true;
    int uses = 0;
    for (size_t k = 0; k < tokens.size() && ok; ++k) {
      // The declaration's own name and literal are not uses. If the literal were searched, a
      // variable called svg would be refused because its namespace ends in svg.
      if (k == j + 1 || k == j + 3) continue;
      const auto& tk = tokens[k];
      if (tk.kind == 'i' && tk.text == name) {
        if (isNamespaceCallArgument(tokens, k)) {
          ++uses;
        } else {
          ok = false;
        }
      } else if ((tk.kind == 's' || tk.kind == 't' || tk.kind == 'r') && tk.text.find(name) != std::string::npos) {
        // A plain substring test that prefers refusing: a variable named ns is given up when some
        // string holds the word transform, which contains ns.
        ok = false;
      }
    }
    for (const auto& v : attributeValues) {
      if (!ok) break;
      if (v.find(name) != std::string::npos) ok = false;
    }
    if (!ok || uses == 0) continue;
    const auto& lit = tokens[j + 3];
    // namespaceURI returns the namespace the element was created with, so the variable keeps its
    // value while the literal now stands where the masking accepts it.
    replacements.push_back({lit.start, lit.end, "document.createElementNS(" + lit.text + ", \"svg\").namespaceURI"});
    if (replacements.size() >= kMaxNamespaceCandidates) break;
  }
  if (replacements.empty()) return unchanged;

  // Highest offset first, because a replacement shifts only the text after it and leaves the
  // smaller offsets valid.
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  std::string out(document);
  for (const auto& r : replacements) out.replace(r.start, r.end - r.start, r.text);
  return {std::move(out), static_cast<int>(replacements.size())};
}

std::string maskGenerationNamespaceCalls(std::string_view script) {
  const auto tokens = generationJSTokens(script);
  std::string out(script);
  if (tokens.empty()) return out;
  // Goes from the last token to the first for the same reason: the offsets come from the script
  // before any replacement.
  for (size_t k = tokens.size(); k-- > 0;) {
    std::string_view content;
    if (!quotedContent(tokens[k], content) || !isGenerationNamespaceName(content)) continue;
    if (!isNamespaceCallArgument(tokens, k)) continue;
    out.replace(tokens[k].start, tokens[k].end - tokens[k].start, "\"namespace\"");
  }
  return out;
}

std::string generationCompactJS(std::string_view script) {
  std::string out;
  for (const auto& t : generationJSTokens(script)) {
    // Keeps neighbouring words apart, so return x does not become returnx. Property names get the
    // space too: window.fetch() comes out as " window. fetch()", which a search of this text has
    // to allow for.
    if (t.kind == 'i') out += ' ';
    out += t.text;
  }
  return out;
}

}  // namespace tarvio
