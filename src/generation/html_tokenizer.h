#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A streaming HTML tokenizer over raw bytes, in fragment mode without a context element: text,
// start, end and self-closing tags, comments (also "<?...>", bogus "<!...>" and "</>") and
// doctypes, each with its exact byte span in the input. The contents of script, style, textarea,
// title, iframe, noembed, noframes, noscript and xmp elements come back as one raw text token;
// script contents follow the HTML script-data states, so "</script>" inside an escaped "<!--"
// section of a script is still script text.
//
// Nothing is decoded before tokenizing: spans are offsets into the caller's bytes, so replacements
// made at those offsets land where they belong even with CR LF line ends, entities or invalid
// UTF-8 in the document. Only tag names (ASCII lower-cased), attribute names (likewise) and
// attribute values (line ends unified, character references decoded) are read out.
namespace tarvio::html {

enum class TokenType { Text, StartTag, EndTag, SelfClosingTag, Comment, Doctype };

struct Attribute {
  std::string key;    // lower-cased
  std::string value;  // CR LF and CR read as LF, character references decoded
};

struct Token {
  TokenType type = TokenType::Text;
  size_t start = 0;  // raw byte span in the input, end exclusive
  size_t end = 0;
  std::string name;              // tags: the tag name, ASCII lower-cased
  std::vector<Attribute> attrs;  // start and self-closing tags, in document order
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : buf_(input) {}
  // The next token; false at the end of the input (a tag cut off by the end is dropped).
  bool next(Token& out);

 private:
  struct Span {
    size_t start = 0;
    size_t end = 0;
  };

  unsigned char readByte();
  void skipWhiteSpace();
  void readRawOrRCDATA();
  bool readRawEndTag();
  void readScript();
  void readUntilCloseAngle();
  void readComment();
  bool readDoctype();
  TokenType readMarkupDeclaration();
  TokenType readStartTag();
  void readTag(bool saveAttr);
  void readTagName();
  void readTagAttrKey();
  void readTagAttrVal();
  bool startTagIn(std::initializer_list<std::string_view> names) const;
  void fill(TokenType type, Token& out);

  std::string_view buf_;
  bool eof_ = false;
  Span raw_;
  Span data_;
  std::string rawTag_;
  Span pendingKey_;
  Span pendingVal_;
  std::vector<std::pair<Span, Span>> attrs_;
};

// Every token of the input, in order.
std::vector<Token> tokenize(std::string_view input);

// Decodes character references as the tokenizer does for text (attribute false) or attribute
// values (attribute true: a reference without ";" followed by "=" stays as written, and no prefix
// of an unknown name is tried).
std::string unescape(std::string_view text, bool attribute);

// A start or self-closing tag in its standard form: "<", the name, then per attribute a space, its
// name, "=" and its value in double quotes with & ' < > " and CR written as &amp; &#39; &lt; &gt;
// &#34; &#13;, then ">" ("/>" for a self-closing tag).
std::string tagString(const Token& tag);

}  // namespace tarvio::html
