/*
 * Redirects the paths inside a copied JSON file from one folder to another. rewriteArtifactFile
 * loads the whole text, Reader parses it into a tree of Node, rewriteStrings changes the string
 * values of that tree in place, and write turns the tree back into text. The file is replaced only
 * after all of this has succeeded, so a text that does not parse leaves it as it was. Numbers pass
 * through as text and are never converted, so no digit is lost.
 */
#include "analysis/artifact_rewrite.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/hex.h"
#include "util/json_io.h"
#include "util/lexical_path.h"
#include "util/utf8.h"

namespace tarvio {

namespace fs = std::filesystem;

// ---- paths ---------------------------------------------------------------------------------------

namespace {

// Replaces byte for byte, so the length stays the same and positions found in the result also fit
// the input.
std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

// With main folder "D:\Work\main\", child folder "D:\Work\child" and path
// "d:/work/main/tts/1.wav", the folder becomes "D:/Work/main", its 12 bytes match when lowercased,
// "tts/1.wav" remains, and the result is the cleaned form of "D:\Work\child/tts/1.wav".
std::string rewriteArtifactPath(const std::string& path, const std::string& mainFolder,
                                const std::string& childFolder) {
  if (path.empty()) return path;
  std::string folder = slashes(mainFolder);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // An empty folder, or one made of slashes alone, would be a prefix of every path and would move
  // them all.
  if (folder.empty()) return path;
  const std::string p = slashes(path);
  if (p.size() < folder.size()) return path;
  if (gostr::toLower(p.substr(0, folder.size())) != gostr::toLower(folder)) return path;
  // The match must end at a folder boundary: with the folder "/p/main", the path "/p/main2/a"
  // shares the prefix but belongs to another folder.
  if (p.size() > folder.size() && p[folder.size()] != '/') return path;
  std::string rest = p.substr(folder.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // A join ignores an empty element, and cleans what it joined.
  return cleanPath(rest.empty() ? childFolder : childFolder + "/" + rest);
}

// ---- JSON with numbers kept as written ----------------------------------------------------------

namespace {

// One JSON value. Only the field that fits kind is filled: text for numbers and strings, items for
// arrays, members for objects.
struct Node {
  enum Kind { Null, True, False, Number, String, Array, Object };
  Kind kind = Null;
  std::string text;  // a number as written, or a decoded string
  std::vector<Node> items;
  std::map<std::string, Node> members;  // byte order, as Go writes a map
};

// A byte as Go's decoder quotes it in its messages: the byte read as a code point, in single quotes,
// with strconv.Quote's escapes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  // Other control bytes are written as two hexadecimal digits: 0x1b gives '\x1b'.
  if (c < 0x20 || c == 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // U+0080..U+009F, no-break space and soft hyphen are not printable.
  if (c < 0xa0 || c == 0xa0 || c == 0xad) return std::string("'\\u00") + hex[c >> 4] + hex[c & 15] + "'";
  // Only a single byte is quoted, even when it starts a longer UTF-8 sequence: a misplaced "é" (C3
  // A9) is reported by its first byte, as 'Ã'.
  std::string out = "'";
  utf8::append(out, c);
  return out + "'";
}

// A recursive-descent reader with Go's decoder texts for the common mistakes.
class Reader {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  Node document() {
    Node n = value(0);
    skipSpace();
    // A second value or stray text after the first one is an error; trailing white space is not.
    if (i_ < s_.size()) fail("after top-level value");
    return n;
  }

 private:
  // The message depends on i_, so callers must leave it on the offending byte. At the end of the
  // text the context is dropped and the input is reported as cut short.
  [[noreturn]] void fail(const char* context) {
    if (i_ >= s_.size()) throw Error("unexpected end of JSON input");
    throw Error("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + context);
  }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Node value(int depth) {
    skipSpace();
    if (i_ >= s_.size()) fail("looking for beginning of value");
    const char c = s_[i_];
    Node n;
    if (c == '{' || c == '[') {
      // Checked before descending, which bounds the recursion here and also in rewriteStrings and
      // write, since they walk the same tree.
      if (depth + 1 > jsonio::kMaxDepth) throw Error("exceeded max depth");
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      n.kind = Node::String;
      n.text = string();
      return n;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      n.kind = Node::Number;
      n.text = number();
      return n;
    }
    if (c == 't') return literal("true", Node::True);
    if (c == 'f') return literal("false", Node::False);
    if (c == 'n') return literal("null", Node::Null);
    fail("looking for beginning of value");
  }

  Node literal(std::string_view word, Node::Kind kind) {
    // i_ advances together with the word, so the error names the first byte that differs: "trux"
    // fails on 'x' with 'e' expected.
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] != word[k]) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        fail(context.c_str());
      }
    }
    Node n;
    n.kind = kind;
    return n;
  }

  Node object(int depth) {
    Node n;
    n.kind = Node::Object;
    ++i_;  // {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return n;
    }
    for (;;) {
      // A key is required after each comma too, so a trailing comma as in {"a":1,} fails at the
      // closing brace.
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') fail("looking for beginning of object key string");
      std::string key = string();
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') fail("after object key");
      ++i_;
      // insert_or_assign replaces an earlier entry with the same key, where a plain insert would
      // keep the first one.
      n.members.insert_or_assign(std::move(key), value(depth));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return n;
      }
      fail("after object key:value pair");
    }
  }

  Node array(int depth) {
    Node n;
    n.kind = Node::Array;
    ++i_;  // [
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return n;
    }
    for (;;) {
      // After a comma another value must follow, so [1,] fails inside value() at the bracket.
      n.items.push_back(value(depth));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return n;
      }
      fail("after array element");
    }
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Checks the JSON number grammar while moving i_. The caller has already seen a minus sign or a
  // digit at the start.
  std::string number() {
    const size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (!digit()) fail("in numeric literal");
    }
    // A leading zero stands alone: for "01" this returns "0", and the caller then rejects the '1'
    // as misplaced.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) fail("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) fail("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    // The slice is copied as written, so 1.0 keeps its zero and an integer too long for a double
    // keeps all its digits.
    return std::string(s_.substr(start, i_ - start));
  }

  // The four hexadecimal digits at `at` as a number, or -1.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      if (!isHexDigit(c)) return -1;
      // Setting bit 0x20 lowers a letter, so one formula serves both cases: "00E9" gives 14 * 16 +
      // 9 = 233.
      v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  std::string string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("in string literal");
      // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
      // fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) fail("in string escape code");
        const char e = s_[i_];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            // Go reports the first byte that is not a hexadecimal digit.
            for (size_t k = 1; k <= 4; ++k) {
              if (i_ + k >= s_.size()) {
                // Moving to the end makes fail() report a cut-off text and not an invalid
                // character.
                i_ = s_.size();
                fail("in \\u hexadecimal character escape");
              }
              if (!isHexDigit(s_[i_ + k])) {
                i_ += k;
                fail("in \\u hexadecimal character escape");
              }
            }
            const int unit = hex4(i_ + 1);
            // The shared ++i_ after the switch then steps past the escape, as it does for the
            // one-letter escapes.
            i_ += 4;  // on the last digit
            uint32_t cp = static_cast<uint32_t>(unit);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              cp = utf8::kReplacement;
              // A high half followed by an escaped low half is one character; a lone half is U+FFFD.
              if (unit <= 0xDBFF && i_ + 2 < s_.size() && s_[i_ + 1] == '\\' && s_[i_ + 2] == 'u') {
                const int low = hex4(i_ + 3);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
                  // = 0x1F600.
                  cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                  i_ += 6;
                }
              }
            }
            utf8::append(out, cp);
            break;
          }
          default:
            fail("in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      const size_t n = utf8::validLength(s_, i_);
      if (n == 0) {
        // Only one byte is skipped, so each invalid byte gives its own U+FFFD and reading resumes
        // at the very next byte.
        utf8::append(out, utf8::kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The callback sees every string value, whether or not it is a path, so it must return unrelated
// text unchanged.
void rewriteStrings(Node& n, const std::function<std::string(const std::string&)>& rewrite) {
  switch (n.kind) {
    case Node::String:
      n.text = rewrite(n.text);
      break;
    case Node::Array:
      for (auto& item : n.items) rewriteStrings(item, rewrite);
      break;
    case Node::Object:
      for (auto& [key, value] : n.members) rewriteStrings(value, rewrite);
      break;
    default:
      break;
  }
}

// depth is the level of the line on which n starts: children are indented one level deeper and the
// closing bracket returns to depth. No line break follows the last bracket.
void write(std::string& out, const Node& n, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  switch (n.kind) {
    case Node::Null:
      out += "null";
      break;
    case Node::True:
      out += "true";
      break;
    case Node::False:
      out += "false";
      break;
    case Node::Number:
      // Needs no escaping, because the reader accepted only text that fits the number grammar.
      out += n.text;
      break;
    case Node::String:
      jsonio::appendQuoted(out, n.text);
      break;
    case Node::Array: {
      if (n.items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t k = 0; k < n.items.size(); ++k) {
        if (k) out += ',';
        newline(depth + 1);
        write(out, n.items[k], depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Node::Object: {
      if (n.members.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : n.members) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        jsonio::appendQuoted(out, key);
        out += ": ";
        write(out, value, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string rewriteJSONStrings(std::string_view text, const std::function<std::string(const std::string&)>& rewrite) {
  Node root = Reader(text).document();
  rewriteStrings(root, rewrite);
  std::string out;
  // Leaves an eighth more room for indentation (1600 bytes reserve 1800). This only saves
  // reallocations; the string can still grow.
  out.reserve(text.size() + text.size() / 8);
  write(out, root, 0);
  return out;
}

bool rewriteArtifactFile(const fs::path& file, const std::string& mainFolder, const std::string& childFolder) {
  std::string text;
  try {
    text = readStoreFile(file);
  } catch (const Error& e) {
    // Only a missing file counts as nothing to do; other read errors go on to the caller.
    if (e.is(ErrFileNotExist)) return false;
    throw;
  }
  std::string rewritten =
      rewriteJSONStrings(text, [&](const std::string& s) { return rewriteArtifactPath(s, mainFolder, childFolder); });
  writeFileAtomic(file, rewritten, 0644);
  return true;
}

}  // namespace tarvio
