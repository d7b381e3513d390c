#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Generated scenes must run offline, so the HTML checks refuse any "http://" text. The W3C
// namespace names that SVG drawn from script needs are let through only where they stand as the
// direct first argument of document.createElementNS or element.setAttributeNS. This file holds a
// light tokenizer of inline script, the normaliser that rewrites a simple namespace variable so
// that its literal stands in such a call, the masking of those literals for the offline scan and
// the compact form of a script that the scan searches as well.
namespace tarvio {

// The SVG, XHTML, XLink and MathML namespace names, compared byte for byte.
const std::array<std::string_view, 4>& generationNamespaceNames();
bool isGenerationNamespaceName(std::string_view s);

struct generationJSToken {
  std::string text;  // exact source text (literals keep their quotes or slashes)
  size_t start = 0;  // byte offsets in the text tokenized, end exclusive
  size_t end = 0;
  // i identifier or keyword, s string in single or double quotes, t template, r regular
  // expression, p any other single character (each digit too), u a slash of undecidable meaning.
  char kind = 'p';
};

enum class GenerationSlashContext { Regex, Division, Ambiguous };

// The tokens of a script, or an empty list when a string, template, block comment or regular
// expression is unterminated. An unterminated line comment just ends the list. Bytes that are not
// valid UTF-8 become one-byte "p" tokens.
std::vector<generationJSToken> generationJSTokens(std::string_view script);

// Whether a slash after these tokens starts a regular expression.
GenerationSlashContext generationSlashContext(const std::vector<generationJSToken>& tokens);

struct GenerationNamespaceNormalisation {
  std::string document;
  int rewritten = 0;
};

// Rewrites `const|let|var name = "<namespace>";` so that the literal reads
// document.createElementNS("<namespace>", "svg").namespaceURI, when the name is used only as the
// first argument of document.createElementNS or of any setAttributeNS call, in all scripts of the
// document together. Any doubt (a script with src, a script that does not tokenize, an undecidable
// slash, the name in a string, template, regular expression or attribute value) leaves the
// document unchanged. Documents over 2 MiB are left as they are.
GenerationNamespaceNormalisation normalizeGenerationHTMLNamespaces(std::string_view document);

// Replaces each namespace literal that is the direct first argument of document.createElementNS
// or setAttributeNS by "namespace" (in double quotes). A script that does not tokenize comes back
// unchanged.
std::string maskGenerationNamespaceCalls(std::string_view script);

// The tokens' texts without white space or comments, each identifier preceded by one space;
// empty when the script does not tokenize.
std::string generationCompactJS(std::string_view script);

}  // namespace tarvio
