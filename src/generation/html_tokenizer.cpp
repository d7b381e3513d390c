/*
 * Cuts HTML into tokens with one forward cursor, raw_.end, which the readers advance byte by byte
 * and step back when a byte belongs to the next piece. next() starts raw_ and data_ at the old
 * end, chooses a reader by the bytes after "<", and fill() turns the spans into a token; for tags
 * data_ holds the name and attrs_ the attribute spans. A raw text element leaves its name in
 * rawTag_, and the following next() call takes its contents before looking for markup. eof_ is
 * never reset, and readers test it after readByte(), whose 0 can also be a real input byte.
 */
#include "generation/html_tokenizer.h"

#include <cstdint>

#include "generation/html_entities.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarvio::html {

namespace {

// Plain range tests keep the locale out of it, and bytes from 0x80 up never count as letters.
bool isAlpha(unsigned char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z'); }
bool isAlnum(unsigned char c) { return isAlpha(c) || ('0' <= c && c <= '9'); }
bool isTagSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

// CR LF and lone CR become LF.
std::string convertNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // The LF of a pair is skipped, so "a\r\nb" gives one line end while "\r\r" gives two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Numeric references 0x80..0x9F name the Windows-1252 characters of those bytes.
constexpr uint32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest name of a reference that may stand without its semicolon.
constexpr size_t kLongestEntityWithoutSemicolon = 6;

// Decodes the reference at s[0] == '&' into out; returns the number of input bytes used.
size_t unescapeEntity(std::string_view s, bool attribute, std::string& out) {
  if (s.size() <= 1) {
    out += s[0];
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#." is needed
      out += s[0];
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    uint32_t x = 0;
    const uint32_t cap = 0x110000;  // any larger value reads as U+FFFD; stop growing there
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i++]);
      int digit = -1;
      if ('0' <= c && c <= '9') {
        digit = c - '0';
      } else if (hex && 'a' <= c && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && 'A' <= c && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit >= 0) {
        // The cap also prevents overflow: the largest x still multiplied is 0x10FFFF, and 0x10FFFF
        // * 16 + 15 = 0x10FFFFF fits in 32 bits.
        x = x >= cap ? cap : x * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        continue;
      }
      // A semicolon belongs to the reference; any other byte is given back. "&#65b" yields "A"
      // with 4 bytes used, and the "b" is copied later as text.
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digits
      out += s[0];
      return 1;
    }
    if (x >= 0x80 && x <= 0x9F) {
      x = kWindows1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      x = 0xFFFD;
    }
    // Zero, surrogates and values above 0x10FFFF have been replaced by now, so x is a code point
    // that UTF-8 can encode.
    utf8::append(out, x);
    return i;
  }

  // The longest run of letters and digits, with a closing semicolon when there is one.
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (isAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  // The name keeps its semicolon: for "&amp;x" i is 5 and the name is "amp;", for "&amp x" i is 4
  // and the name is "amp". The lookup depends on that difference.
  const std::string_view name = s.substr(1, i - 1);
  if (name.empty()) {
    // nothing to decode
  } else if (attribute && name.back() != ';' && i < s.size() && s[i] == '=') {
    // "&name=" in an attribute stays as written (query strings)
  } else if (auto text = lookupEntity(name)) {
    out += *text;
    return i;
  } else if (!attribute) {
    // The whole name has failed, so shorter prefixes are tried, longest first, down to two
    // letters. "&notit;" tries "notit", "noti", then "not", which matches; j + 1 = 4 bytes are
    // used and "it;" stays as text.
    size_t maxLen = name.size() - 1;
    if (maxLen > kLongestEntityWithoutSemicolon) maxLen = kLongestEntityWithoutSemicolon;
    for (size_t j = maxLen; j > 1; --j) {
      if (auto text = lookupEntity(name.substr(0, j))) {
        out += *text;
        return j + 1;
      }
    }
  }
  // An unknown reference is copied as written, the "&" and the whole run after it, in one step.
  out += s.substr(0, i);
  return i;
}

}  // namespace

// Each call of unescapeEntity() uses at least one byte, so the loop always advances. Decoded
// output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
std::string unescape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      i += unescapeEntity(text.substr(i), attribute, out);
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Only values are escaped; the tag name and attribute names are written as they stand in the
// token.
std::string tagString(const Token& tag) {
  std::string out = "<" + tag.name;
  for (const auto& a : tag.attrs) {
    out += ' ';
    out += a.key;
    out += "=\"";
    for (char c : a.value) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        // A bare CR would come back as LF when the result is tokenized again, since fill() unifies
        // line ends; the reference survives that step.
        case '\r':
          out += "&#13;";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  out += tag.type == TokenType::SelfClosingTag ? "/>" : ">";
  return out;
}

std::vector<Token> tokenize(std::string_view input) {
  std::vector<Token> out;
  Tokenizer z(input);
  // One token is reused for the whole loop. Moving from it is fine because fill() sets or clears
  // each of its fields.
  Token t;
  while (z.next(t)) out.push_back(std::move(t));
  return out;
}

// ---- Tokenizer ----------------------------------------------------------------------------------

unsigned char Tokenizer::readByte() {
  // The end is noticed by the read after the last byte, not by reading the last byte. A tag whose
  // ">" is the final byte is therefore complete and not dropped.
  if (raw_.end >= buf_.size()) {
    eof_ = true;
    return 0;
  }
  return static_cast<unsigned char>(buf_[raw_.end++]);
}

void Tokenizer::skipWhiteSpace() {
  if (eof_) return;
  for (;;) {
    const unsigned char c = readByte();
    if (eof_) return;
    if (!isTagSpace(c)) {
      --raw_.end;
      return;
    }
  }
}

// Expects the tag name in data_. Only that name is folded to lower case, so the names passed in
// must be lower case already.
bool Tokenizer::startTagIn(std::initializer_list<std::string_view> names) const {
  const std::string_view name = buf_.substr(data_.start, data_.end - data_.start);
  for (std::string_view s : names) {
    if (name.size() != s.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if ('A' <= c && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      same = c == static_cast<unsigned char>(s[i]);
    }
    if (same) return true;
  }
  return false;
}

// Reads raw text up to the end tag of rawTag_ (left unread) or the end of the input.
void Tokenizer::readRawOrRCDATA() {
  if (rawTag_ == "script") {
    readScript();
    // Cleared so that the next call reads the end tag as ordinary markup.
    rawTag_.clear();
    return;
  }
  for (;;) {
    unsigned char c = readByte();
    if (eof_) break;
    if (c != '<') continue;
    c = readByte();
    if (eof_) break;
    if (c != '/') {
      // The byte is read again because it may be another "<": in "<</title>" the second one begins
      // the end tag.
      --raw_.end;
      continue;
    }
    if (readRawEndTag() || eof_) break;
  }
  data_.end = raw_.end;
  rawTag_.clear();
}

// After "</": true (with the position moved back before "</") when rawTag_ follows, ended by
// white space, "/" or ">".
bool Tokenizer::readRawEndTag() {
  for (size_t i = 0; i < rawTag_.size(); ++i) {
    const unsigned char c = readByte();
    if (eof_) return false;
    const unsigned char want = static_cast<unsigned char>(rawTag_[i]);
    // rawTag_ comes from the lists in readStartTag(), which contain only lower-case letters, so
    // subtracting 32 gives the capital.
    if (c != want && c != static_cast<unsigned char>(want - ('a' - 'A'))) {
      --raw_.end;
      return false;
    }
  }
  const unsigned char c = readByte();
  if (eof_) return false;
  if (isTagSpace(c) || c == '/' || c == '>') {
    // Steps back over "</", the name and the byte that ended it. For "</title>" that is 3 + 5 = 8
    // bytes, so the text ends before "</" and the tag becomes a token of its own.
    raw_.end -= 3 + rawTag_.size();
    return true;
  }
  --raw_.end;
  return false;
}

// The script-data states of HTML: text, escaped ("<!--") and double-escaped ("<!--<script>").
void Tokenizer::readScript() {
  // Each label is a state that reads one byte and jumps. In "<!--<script>a</script>b</script>" the
  // inner "<script>" enters the double-escaped state, the first "</script>" falls back to the
  // escaped one, and only the second ends the text.
  unsigned char c = 0;

scriptData:
  c = readByte();
  if (eof_) goto done;
  if (c == '<') goto scriptDataLessThanSign;
  goto scriptData;

scriptDataLessThanSign:
  c = readByte();
  if (eof_) goto done;
  if (c == '/') goto scriptDataEndTagOpen;
  if (c == '!') goto scriptDataEscapeStart;
  --raw_.end;
  goto scriptData;

scriptDataEndTagOpen:
  if (readRawEndTag() || eof_) goto done;
  goto scriptData;

scriptDataEscapeStart:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataEscapeStartDash;
  --raw_.end;
  goto scriptData;

scriptDataEscapeStartDash:
  c = readByte();
  if (eof_) goto done;
  // The two dashes of "<!--" already count as a closing pair, so "<!-->" returns to plain script
  // text at once.
  if (c == '-') goto scriptDataEscapedDashDash;
  --raw_.end;
  goto scriptData;

scriptDataEscaped:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataEscapedDash;
  if (c == '<') goto scriptDataEscapedLessThanSign;
  goto scriptDataEscaped;

scriptDataEscapedDash:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataEscapedDashDash;
  if (c == '<') goto scriptDataEscapedLessThanSign;
  goto scriptDataEscaped;

scriptDataEscapedDashDash:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataEscapedDashDash;
  if (c == '<') goto scriptDataEscapedLessThanSign;
  if (c == '>') goto scriptData;
  goto scriptDataEscaped;

scriptDataEscapedLessThanSign:
  c = readByte();
  if (eof_) goto done;
  if (c == '/') goto scriptDataEscapedEndTagOpen;
  if (isAlpha(c)) goto scriptDataDoubleEscapeStart;
  --raw_.end;
  goto scriptData;

scriptDataEscapedEndTagOpen:
  if (readRawEndTag() || eof_) goto done;
  goto scriptDataEscaped;

scriptDataDoubleEscapeStart:
  // The letter that led here is read again as the first of the six compared below.
  --raw_.end;
  for (size_t i = 0; i < 6; ++i) {
    c = readByte();
    if (eof_) goto done;
    // Each position accepts either case on its own, so "ScRiPt" matches too.
    if (c != "script"[i] && c != "SCRIPT"[i]) {
      --raw_.end;
      goto scriptDataEscaped;
    }
  }
  c = readByte();
  if (eof_) goto done;
  // The name must end here; "<scripts" does not enter the double-escaped state.
  if (isTagSpace(c) || c == '/' || c == '>') goto scriptDataDoubleEscaped;
  --raw_.end;
  goto scriptDataEscaped;

scriptDataDoubleEscaped:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataDoubleEscapedDash;
  if (c == '<') goto scriptDataDoubleEscapedLessThanSign;
  goto scriptDataDoubleEscaped;

scriptDataDoubleEscapedDash:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataDoubleEscapedDashDash;
  if (c == '<') goto scriptDataDoubleEscapedLessThanSign;
  goto scriptDataDoubleEscaped;

scriptDataDoubleEscapedDashDash:
  c = readByte();
  if (eof_) goto done;
  if (c == '-') goto scriptDataDoubleEscapedDashDash;
  if (c == '<') goto scriptDataDoubleEscapedLessThanSign;
  if (c == '>') goto scriptData;
  goto scriptDataDoubleEscaped;

scriptDataDoubleEscapedLessThanSign:
  c = readByte();
  if (eof_) goto done;
  if (c == '/') goto scriptDataDoubleEscapeEnd;
  --raw_.end;
  goto scriptDataDoubleEscaped;

scriptDataDoubleEscapeEnd:
  // The match closes the inner section, not the element, so the step back of 3 + 6 = 9 bytes made
  // by readRawEndTag() has to be undone.
  if (readRawEndTag()) {
    // Past "</script" and the character that ended it; the double-escaped section is over.
    raw_.end += 8 + 1;
    if (raw_.end > buf_.size()) raw_.end = buf_.size();
    goto scriptDataEscaped;
  }
  if (eof_) goto done;
  goto scriptDataDoubleEscaped;

done:
  data_.end = raw_.end;
}

void Tokenizer::readUntilCloseAngle() {
  data_.start = raw_.end;
  for (;;) {
    const unsigned char c = readByte();
    if (eof_) {
      data_.end = raw_.end;
      return;
    }
    // The first ">" ends it, even inside quotes. It is consumed but kept out of data_.
    if (c == '>') {
      data_.end = raw_.end - 1;
      return;
    }
  }
}

// After "<!--": through "-->", "--!>", or "<!-->" / "<!--->" at the very start, else to the end.
void Tokenizer::readComment() {
  data_.start = raw_.end;
  int dashCount = 0;
  bool beginning = true;
  for (;;) {
    unsigned char c = readByte();
    if (eof_) return;
    if (c == '-') {
      ++dashCount;
      continue;
    }
    if (c == '>') {
      // beginning stays true through leading dashes, which is what lets "<!--->" close with just
      // one dash of its own.
      if (dashCount >= 2 || beginning) return;
    } else if (c == '!' && dashCount >= 2) {
      c = readByte();
      if (eof_) return;
      if (c == '>') return;
      if (c == '-') {
        // In "--!-" the last dash starts a new run, so the count restarts at 1 and not at 0.
        dashCount = 1;
        beginning = false;
        continue;
      }
    }
    // Also reached by a ">" after fewer than two dashes: in "<!--a->b-->" the "->" is plain
    // comment text.
    dashCount = 0;
    beginning = false;
  }
}

bool Tokenizer::readDoctype() {
  static constexpr std::string_view kDoctype = "DOCTYPE";
  for (size_t i = 0; i < kDoctype.size(); ++i) {
    const unsigned char c = readByte();
    if (eof_) {
      data_.end = raw_.end;
      return false;
    }
    if (c != static_cast<unsigned char>(kDoctype[i]) && c != static_cast<unsigned char>(kDoctype[i] + ('a' - 'A'))) {
      raw_.end = data_.start;  // read the text again as a bogus comment
      return false;
    }
  }
  skipWhiteSpace();
  // A doctype cut off right after its keyword still counts as one, with an empty data_.
  if (eof_) {
    data_.start = raw_.end;
    data_.end = raw_.end;
    return true;
  }
  readUntilCloseAngle();
  return true;
}

TokenType Tokenizer::readMarkupDeclaration() {
  data_.start = raw_.end;
  unsigned char c[2];
  for (int i = 0; i < 2; ++i) {
    c[i] = readByte();
    if (eof_) {
      data_.end = raw_.end;
      return TokenType::Comment;
    }
  }
  if (c[0] == '-' && c[1] == '-') {
    readComment();
    return TokenType::Comment;
  }
  // Gives back the two bytes tested for "--", so readDoctype() sees its keyword from the first
  // letter. "<![CDATA[" fails both tests and becomes a comment that ends at the next ">".
  raw_.end -= 2;
  if (readDoctype()) return TokenType::Doctype;
  readUntilCloseAngle();
  return TokenType::Comment;
}

void Tokenizer::readTagName() {
  // The caller has already read the first letter, so the name begins one byte back.
  data_.start = raw_.end - 1;
  for (;;) {
    const unsigned char c = readByte();
    if (eof_) {
      data_.end = raw_.end;
      return;
    }
    if (isTagSpace(c)) {
      data_.end = raw_.end - 1;
      return;
    }
    // Left unread for readTag(), which needs to see the ">" to stop; white space carries no such
    // meaning and is consumed.
    if (c == '/' || c == '>') {
      --raw_.end;
      data_.end = raw_.end;
      return;
    }
  }
}

void Tokenizer::readTagAttrKey() {
  pendingKey_.start = raw_.end;
  for (;;) {
    const unsigned char c = readByte();
    if (eof_) {
      pendingKey_.end = raw_.end;
      return;
    }
    // An "=" before the name begins is part of the name.
    if (c == '=' && pendingKey_.start + 1 == raw_.end) continue;
    if (c == '=' || isTagSpace(c) || c == '/' || c == '>') {
      --raw_.end;
      pendingKey_.end = raw_.end;
      return;
    }
  }
}

void Tokenizer::readTagAttrVal() {
  pendingVal_.start = raw_.end;
  // An empty span is the value of an attribute that has none, whichever early return is taken.
  pendingVal_.end = raw_.end;
  skipWhiteSpace();
  if (eof_) return;
  unsigned char c = readByte();
  if (eof_) return;
  // The slash is consumed here. In "<br/>" the key is empty and this line alone moves past the
  // slash; if it were given back, the loop in readTag() would stay on it forever.
  if (c == '/') return;  // self-closing start tag state
  // No value follows: in "<input disabled checked>" the "c" is given back to start the next name.
  if (c != '=') {
    --raw_.end;
    return;
  }
  skipWhiteSpace();
  if (eof_) return;
  const unsigned char quote = readByte();
  if (eof_) return;
  if (quote == '>') {
    --raw_.end;
    return;
  }
  // Between quotes only the same quote character ends the value, so ">", white space and the other
  // quote are data.
  if (quote == '\'' || quote == '"') {
    pendingVal_.start = raw_.end;
    for (;;) {
      c = readByte();
      if (eof_) {
        pendingVal_.end = raw_.end;
        return;
      }
      if (c == quote) {
        pendingVal_.end = raw_.end - 1;
        return;
      }
    }
  }
  // An unquoted value starts with the byte just read. A slash does not end it: "<a href=/x>" has
  // the value "/x".
  pendingVal_.start = raw_.end - 1;
  for (;;) {
    c = readByte();
    if (eof_) {
      pendingVal_.end = raw_.end;
      return;
    }
    if (isTagSpace(c)) {
      pendingVal_.end = raw_.end - 1;
      return;
    }
    if (c == '>') {
      --raw_.end;
      pendingVal_.end = raw_.end;
      return;
    }
  }
}

void Tokenizer::readTag(bool saveAttr) {
  attrs_.clear();
  readTagName();
  skipWhiteSpace();
  if (eof_) return;
  for (;;) {
    const unsigned char c = readByte();
    if (eof_ || c == '>') break;
    --raw_.end;
    readTagAttrKey();
    readTagAttrVal();
    // The empty key left by a stray slash is skipped. Repeated names are all kept, and end tags
    // read past their attributes without storing them.
    if (saveAttr && pendingKey_.start != pendingKey_.end) attrs_.push_back({pendingKey_, pendingVal_});
    skipWhiteSpace();
    if (eof_) break;
  }
}

TokenType Tokenizer::readStartTag() {
  readTag(true);
  // The caller drops a tag cut off by the end of the input.
  if (eof_) return TokenType::Text;
  bool raw = false;
  unsigned char c = static_cast<unsigned char>(buf_[data_.start]);
  if ('A' <= c && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
  switch (c) {
    case 'i':
      raw = startTagIn({"iframe"});
      break;
    case 'n':
      raw = startTagIn({"noembed", "noframes", "noscript"});
      break;
    case 'p':
      raw = startTagIn({"plaintext"});
      break;
    case 's':
      raw = startTagIn({"script", "style"});
      break;
    case 't':
      raw = startTagIn({"textarea", "title"});
      break;
    case 'x':
      raw = startTagIn({"xmp"});
      break;
    default:
      break;
  }
  // Set before the self-closing test, so "<script/>" is followed by raw text as well.
  if (raw) rawTag_ = lowerASCII(buf_.substr(data_.start, data_.end - data_.start));
  // Looks at the byte just before ">": "<br />" is self-closing, "<br/ >" is a plain start tag.
  if (buf_[raw_.end - 2] == '/') return TokenType::SelfClosingTag;
  return TokenType::StartTag;
}

void Tokenizer::fill(TokenType type, Token& out) {
  out.type = type;
  out.start = raw_.start;
  out.end = raw_.end;
  out.name.clear();
  out.attrs.clear();
  if (type == TokenType::StartTag || type == TokenType::EndTag || type == TokenType::SelfClosingTag) {
    out.name = lowerASCII(buf_.substr(data_.start, data_.end - data_.start));
    if (type != TokenType::EndTag) {
      for (const auto& [key, val] : attrs_) {
        // Line ends are unified before references are decoded, so a CR written as "&#13;" stays a
        // CR in the value.
        out.attrs.push_back({lowerASCII(buf_.substr(key.start, key.end - key.start)),
                             unescape(convertNewlines(buf_.substr(val.start, val.end - val.start)), true)});
      }
    }
  }
}

bool Tokenizer::next(Token& out) {
  raw_.start = raw_.end;
  data_.start = raw_.end;
  data_.end = raw_.end;
  if (eof_) return false;
  if (!rawTag_.empty()) {
    // No end tag closes plaintext: the rest of the input is one text token, and eof_ ends the
    // calls after it.
    if (rawTag_ == "plaintext") {
      while (!eof_) readByte();
      data_.end = raw_.end;
    } else {
      readRawOrRCDATA();
    }
    // An empty element such as "<title></title>" makes no text token; the same call goes on and
    // returns the end tag.
    if (data_.end > data_.start) {
      fill(TokenType::Text, out);
      return true;
    }
  }

  for (;;) {
    unsigned char c = readByte();
    if (eof_) break;
    if (c != '<') continue;

    // Is this "<" the start of a tag, comment or doctype? Otherwise it is text.
    c = readByte();
    if (eof_) break;
    TokenType type;
    if (isAlpha(c)) {
      type = TokenType::StartTag;
    } else if (c == '/') {
      type = TokenType::EndTag;
    } else if (c == '!' || c == '?') {
      type = TokenType::Comment;
    } else {
      // In "a<<b>" the second "<" has to be tested as a possible tag start itself.
      --raw_.end;  // read it again
      continue;
    }

    // Text read before the markup comes first; the markup is read again by the next call.
    if (raw_.end - 2 > raw_.start) {
      // Steps back over "<" and the byte after it. In "ab<b>" raw_.end is 4 here and becomes 2, so
      // the text is "ab" and the next call begins at "<".
      raw_.end -= 2;
      data_.end = raw_.end;
      fill(TokenType::Text, out);
      return true;
    }

    if (type == TokenType::StartTag) {
      const TokenType t = readStartTag();
      // For "x<b" the earlier call returned "x"; this one ends the stream without a token for
      // "<b".
      if (eof_) return false;
      fill(t, out);
      return true;
    }
    if (type == TokenType::EndTag) {
      c = readByte();
      if (eof_) break;
      if (c == '>') {
        // "</>" makes no tag; it is passed on as an empty comment so its bytes stay covered.
        fill(TokenType::Comment, out);
        return true;
      }
      if (isAlpha(c)) {
        readTag(false);
        if (eof_) return false;
        fill(TokenType::EndTag, out);
        return true;
      }
      // After "</" anything but a letter or ">" makes a comment through the next ">", as in
      // "</3>".
      --raw_.end;
      readUntilCloseAngle();
      fill(TokenType::Comment, out);
      return true;
    }
    // "<!" or "<?"
    if (c == '!') {
      fill(readMarkupDeclaration(), out);
      return true;
    }
    --raw_.end;
    readUntilCloseAngle();
    fill(TokenType::Comment, out);
    return true;
  }
  // What remains at the end of the input is text, including a final "<" or "</" with nothing
  // behind it.
  if (raw_.start < raw_.end) {
    data_.end = raw_.end;
    fill(TokenType::Text, out);
    return true;
  }
  return false;
}

}  // namespace tarvio::html
