/*
 * Serves local media files over loopback HTTP under random tokens in place of paths. Authorize
 * resolves and checks a path, records it in two maps guarded by mu_ and returns an address that
 * carries the token and the port Start obtained, so the server is started first. A request passes
 * the host, origin, method and token gates, then the path is checked again, opened, and compared
 * with what was authorized. From there the open descriptor, not the path, supplies size, time and
 * bytes, and the conditional and range headers decide between a whole file, parts of it and an
 * answer without content.
 */
#include "media/media_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "config/shared_values.h"
#include "platform/file_descriptor.h"
#include "platform/http_server.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/lexical_path.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace tarvio {

namespace {

constexpr const char* kErrNotLocalAbsolute = "媒体路径必须为本机绝对路径";
constexpr const char* kErrDeviceOrStream = "不支持设备路径或备用数据流";
constexpr const char* kErrUnsupported = "不支持的媒体文件类型或路径";
constexpr const char* kErrNotRegular = "只允许读取普通媒体文件";
constexpr const char* kErrTooManyTokens = "媒体授权数量已达上限，请重新启动客户端";

// Counted in code points after trimming, not in bytes; the truncation mark comes on top.
constexpr size_t kDiagnosticMaxRunes = 12288;
// Bytes read from the file per write to the connection.
constexpr size_t kSendChunk = 256 * 1024;

// ---- small helpers -------------------------------------------------------------------------------

std::string trimHTTPSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Builds texts such as "stat /a/b.mp4: " followed by the system's message. The error number is
// passed by value, so the string building here cannot disturb it.
std::string osError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + systemErrorText(err);
}

// The extension from the last dot after the last separator, lower-cased; empty without a dot.
std::string extensionOf(const std::string& path) { return lowerASCII(pathExtension(path)); }

// Whole nanoseconds, so that two writes within the same second can still give different addresses.
int64_t modifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// host and port of a Host header, as net.SplitHostPort splits them.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  // Bracketed IPv6 form: "[::1]:8080" gives host "::1" and port "8080". The closing bracket must
  // be followed directly by the colon.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    return port.find(':') == std::string::npos && port.find('[') == std::string::npos;
  }
  // Without brackets exactly one colon is accepted, so a bare "localhost" and an unbracketed
  // "::1:80" both fail. "localhost:" succeeds with an empty port, which the caller's comparison
  // with the real port then turns down.
  size_t colon = hostport.find(':');
  if (colon == std::string::npos || hostport.find(':', colon + 1) != std::string::npos) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return host.find('[') == std::string::npos && host.find(']') == std::string::npos;
}

// For refusals before a request is accepted. It leaves the stream fields alone, as nothing has set
// them yet at that stage.
void refuse(HttpResponse& res, int status, const std::string& message) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = message + "\n";
}

// An error answer after the common headers were set: those stay, the body is plain text.
void failWith(HttpResponse& res, int status, const std::string& message) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = message + "\n";
  // Drops a stream along with its length, so that the text body is the one content left in the
  // answer.
  res.stream = nullptr;
  res.streamLength = 0;
}

// ---- HTTP dates ----------------------------------------------------------------------------------

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from 0, as the day tables are by tm_wday, where 0 is Sunday.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Independent of the process locale (the window toolkit may change it).
std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT"; tm_year counts from 1900, hence the addition.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An unknown name gives -1, which callers pass on unchecked because makeUTC refuses a negative
// month.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// Tests only that the word is a day name in the wanted form, not that it agrees with the date.
bool validDayName(std::string_view d, bool longForm) {
  for (int i = 0; i < 7; ++i)
    if (d == (longForm ? kLongDays[i] : kDays[i])) return true;
  return false;
}

// Refuses fields out of range before the conversion, since timegm would otherwise carry them over:
// hour 25 would become 01:00 on the next day. timegm reads the fields as UTC whatever the process
// time zone is.
std::optional<time_t> makeUTC(int year, int mon, int day, int h, int m, int s) {
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59 || h < 0 || m < 0 || s < 0) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

// The three date forms HTTP allows: RFC 1123, RFC 850 and asctime.
std::optional<time_t> parseHTTPDate(const std::string& text) {
  char day[16] = {}, mon[8] = {}, zone[8] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0, n = 0;
  // %n stores how many characters were consumed and is not counted in the result, so 8 means all
  // eight fields were read. Comparing it with the text's size refuses trailing characters. The
  // field widths keep each word within its buffer, including the closing zero.
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", day, &d, mon, &y, &h, &mi, &s, zone, &n) == 8 &&
      static_cast<size_t>(n) == text.size() && std::string_view(zone) == "GMT" && validDayName(day, false)) {
    return makeUTC(y, monthIndex(mon), d, h, mi, s);
  }
  // Reset because the attempt above may have read all its fields and set n, yet failed on the zone
  // or day name.
  n = 0;
  // The long day form: "Friday, 01-Mar-24 10:00:00 GMT". Nine letters are enough for the longest
  // name, Wednesday, and the scan set stops at the comma.
  if (std::sscanf(text.c_str(), "%9[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", day, &d, mon, &y, &h, &mi, &s, zone, &n) ==
          8 &&
      static_cast<size_t>(n) == text.size() && std::string_view(zone) == "GMT" && validDayName(day, true)) {
    // Two-digit years: 69..99 are 1969..1999, the rest 2000..2068.
    return makeUTC(y >= 69 ? 1900 + y : 2000 + y, monthIndex(mon), d, h, mi, s);
  }
  n = 0;
  // The asctime form has no zone and puts the year last, so seven fields are expected. A space in
  // the pattern matches a run of blanks, which admits a day padded to two columns.
  if (std::sscanf(text.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", day, mon, &d, &h, &mi, &s, &y, &n) == 7 &&
      static_cast<size_t>(n) == text.size() && validDayName(day, false)) {
    return makeUTC(y, monthIndex(mon), d, h, mi, s);
  }
  return std::nullopt;
}

// ---- conditional requests (no entity tags are issued) --------------------------------------------

enum class Cond { None, True, False };

// Skips one entity tag at the front of s; false when s does not begin with one.
bool scanETag(std::string& s) {
  // Changes s only on success, leaving what follows the closing quote: W/"ab", "c" becomes , "c".
  // The tag's text is thrown away because callers need only to step over it.
  std::string_view v = s;
  if (v.substr(0, 2) == "W/") v.remove_prefix(2);
  if (v.size() < 2 || v[0] != '"') return false;
  for (size_t i = 1; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '"') {
      s = std::string(v.substr(i + 1));
      return true;
    }
    // The characters allowed inside the quotes: no blanks, controls or DEL. Bytes from 0x80 up
    // pass, and the quote itself was handled above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

// With no entity tag of our own, If-Match holds only for "*".
Cond checkIfMatch(const HttpRequest& req) {
  std::string im = req.header("If-Match");
  if (im.empty()) return Cond::None;
  // Steps over commas and well-formed tags in search of a "*". The end of the list or anything
  // unreadable stops the walk and gives False, which serveFile turns into a 412.
  for (;;) {
    im = trimHTTPSpace(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.erase(0, 1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    if (!scanETag(im)) break;
  }
  return Cond::False;
}

// The mirror of checkIfMatch: "*" fails the condition because the file exists, while a list of
// tags passes since none can be ours. A malformed list passes too. True is not the same as None
// here: it makes serveFile ignore If-Modified-Since.
Cond checkIfNoneMatch(const HttpRequest& req) {
  std::string inm = req.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (;;) {
    inm = trimHTTPSpace(inm);
    if (inm.empty()) break;
    if (inm[0] == ',') {
      inm.erase(0, 1);
      continue;
    }
    if (inm[0] == '*') return Cond::False;
    if (!scanETag(inm)) break;
  }
  return Cond::True;
}

// A date that cannot be parsed, or a file without a positive time, counts as if the header were
// absent. Equal times hold the condition; both sides are whole seconds, as an HTTP date has no
// fraction.
Cond checkIfUnmodifiedSince(const HttpRequest& req, time_t modified) {
  std::string ius = req.header("If-Unmodified-Since");
  if (ius.empty() || modified <= 0) return Cond::None;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  return modified <= *t ? Cond::True : Cond::False;
}

// False means the client's copy is still current and leads to a 304. With a file time of 1000, a
// header date of 1000 or later gives False and 999 gives True.
Cond checkIfModifiedSince(const HttpRequest& req, time_t modified) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  std::string ims = req.header("If-Modified-Since");
  if (ims.empty() || modified <= 0) return Cond::None;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  return modified <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const HttpRequest& req, time_t modified) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  std::string ir = req.header("If-Range");
  if (ir.empty()) return Cond::None;
  // scanETag consumes its argument, so it works on a copy and the date parser below still sees the
  // full header.
  std::string probe = ir;
  if (scanETag(probe)) return Cond::False;  // an entity tag never matches: we issue none
  if (modified <= 0) return Cond::False;
  auto t = parseHTTPDate(ir);
  if (!t) return Cond::False;
  // Requires the exact time, not merely one no older: the client wants to join new bytes to a part
  // it already holds, which works only for the same version. Every doubtful case above gives
  // False, which costs no more than sending the whole file.
  return *t == modified ? Cond::True : Cond::False;
}

// A 304 carries no content, so type, body and stream are all cleared. Headers already set, such as
// Last-Modified, stay.
void notModified(HttpResponse& res) {
  res.status = 304;
  res.contentType.clear();
  res.body.clear();
  res.stream = nullptr;
  res.streamLength = 0;
}

// ---- byte ranges ---------------------------------------------------------------------------------

struct Range {
  // A length of at least 1 is assumed, or the end in contentRange would fall before the start;
  // parseRanges produces no empty range. Start 0 and length 500 of 1000 bytes read "bytes
  // 0-499/1000".
  uint64_t start = 0;
  uint64_t length = 0;
  std::string contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// Both errors lead to a 416, but NoOverlap is also answered with the file's size, so the client
// can ask again within it.
enum class RangeError { None, Invalid, NoOverlap };

bool parseInt64(const std::string& s, uint64_t& out) {
  // Nineteen digits cannot overflow 64 unsigned bits, so the loop needs no check at each step; the
  // signed limit is applied afterwards. Signs, blanks and an empty text are refused.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = v;
  return true;
}

// Every range of a "bytes=" header against the file size; ranges past the end are dropped, and
// when nothing is left of a header that named some the answer is "no overlap".
RangeError parseRanges(const std::string& header, uint64_t size, std::vector<Range>& out) {
  out.clear();
  if (header.empty()) return RangeError::None;
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeError::Invalid;
  bool noOverlap = false;
  std::string rest = header.substr(prefix.size());
  size_t pos = 0;
  // The comparison includes the size itself: a trailing comma leaves pos there and yields an empty
  // piece, which is skipped. After the last piece pos is set one past the size, which ends the
  // loop.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string ra = trimHTTPSpace(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string::npos) return RangeError::Invalid;
    std::string first = trimHTTPSpace(ra.substr(0, dash));
    std::string last = trimHTTPSpace(ra.substr(dash + 1));
    Range r;
    if (first.empty()) {
      uint64_t n = 0;
      if (last.empty() || last[0] == '-' || !parseInt64(last, n)) return RangeError::Invalid;
      // The last zero bytes (or any suffix of an empty file) select nothing: unsatisfiable, not an
      // empty 206 whose Content-Range would end before it starts.
      if (n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      // A suffix longer than the file means all of it. For 1200 bytes, "-500" gives start 700 and
      // length 500, while "-5000" gives start 0 and length 1200.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      uint64_t a = 0;
      if (!parseInt64(first, a)) return RangeError::Invalid;
      if (a >= size) {
        noOverlap = true;
        continue;
      }
      r.start = a;
      if (last.empty()) {
        r.length = size - a;
      } else {
        uint64_t b = 0;
        if (!parseInt64(last, b) || a > b) return RangeError::Invalid;
        // The last position is inclusive and is cut to the file's end: "1000-9999" of 1200 bytes
        // becomes 1000 to 1199, a length of 200.
        if (b >= size) b = size - 1;
        r.length = b - a + 1;
      }
    }
    out.push_back(r);
  }
  // One satisfiable range is enough: "0-99,5000-" on 1200 bytes keeps the first and forgets the
  // second. A header with nothing but commas after the prefix gives no ranges and no error, so the
  // whole file is sent.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// ---- streaming the file --------------------------------------------------------------------------

struct OpenFile {
  // Sole owner of the descriptor, which is why copying is ruled out. serveFile may take the number
  // out and leave -1, after which the destructor has nothing to close.
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Sends up to one chunk of [start, start + length) of the file; false when reading or sending
// failed (the response is then abandoned).
bool sendFileChunk(const OpenFile& file, uint64_t start, uint64_t length, const HttpWrite& write) {
  // One buffer per thread, allocated at first use and reused for each chunk, so that streaming
  // does not allocate 256 KiB for every write.
  thread_local std::vector<char> buffer(kSendChunk);
  size_t want = static_cast<size_t>(std::min<uint64_t>(length, kSendChunk));
  for (;;) {
    // pread takes the offset explicitly and leaves the descriptor's position alone, so jumping
    // between ranges needs no seek. Length must not be zero, as a read of nothing would look like
    // the end of the file.
    ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(start));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank or failed: the length promised can no longer be met
    return write(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

// One piece of a multipart/byteranges body: literal text, then a file range.
struct BodyPiece {
  // Sent before the file bytes. The closing boundary is a piece with text alone and a file length
  // of 0.
  std::string text;
  uint64_t fileStart = 0;
  uint64_t fileLength = 0;
};

// Fills res in one of three ways: headers with a status and little or no body, a stream callback
// for several ranges, or a file body for a single stretch. The descriptor is closed with the last
// reference to file unless the file body takes it over.
void serveFile(const HttpRequest& req, HttpResponse& res, std::shared_ptr<OpenFile> file, uint64_t size,
               time_t modified, const std::string& contentType) {
  if (modified > 0) res.setHeader("Last-Modified", httpDate(modified));

  // Preconditions, in the order HTTP's conditional-request rules give.
  Cond ch = checkIfMatch(req);
  // If-Unmodified-Since is consulted only when If-Match is absent; the stronger condition wins.
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(req, modified);
  if (ch == Cond::False) {
    res.status = 412;
    res.contentType.clear();
    return;
  }
  // Likewise If-Modified-Since counts only without If-None-Match, so True leaves the switch
  // without looking at the date.
  switch (checkIfNoneMatch(req)) {
    case Cond::False:
      notModified(res);
      return;
    case Cond::None:
      if (checkIfModifiedSince(req, modified) == Cond::False) {
        notModified(res);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = req.header("Range");
  // A failed If-Range does not fail the request. Dropping the Range header makes the rest of the
  // function answer 200 with the full file.
  if (!rangeHeader.empty() && checkIfRange(req, modified) == Cond::False) rangeHeader.clear();

  std::vector<Range> ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeError::NoOverlap:
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      failWith(res, 416, "invalid range: failed to overlap");
      return;
    case RangeError::Invalid:
      failWith(res, 416, "invalid range");
      return;
    case RangeError::None:
      break;
  }
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // With 1000 bytes, "0-,0-" adds up to 2000 and is answered as if no range had been asked for.
  // Overlaps that stay within the size are still sent as requested.
  if (total > size) ranges.clear();  // more bytes than the file holds: send the file once instead

  res.setHeader("Accept-Ranges", "bytes");
  res.contentType = contentType;
  res.status = 200;
  uint64_t sendStart = 0;
  uint64_t sendLength = size;

  if (ranges.size() == 1) {
    res.status = 206;
    res.setHeader("Content-Range", ranges[0].contentRange(size));
    sendStart = ranges[0].start;
    sendLength = ranges[0].length;
  } else if (ranges.size() > 1) {
    res.status = 206;
    // The boundary must not turn up in the media bytes, which are not searched for it; a long
    // random text makes that a remote chance.
    const std::string boundary = randomHex(30);
    res.contentType = "multipart/byteranges; boundary=" + boundary;
    auto pieces = std::make_shared<std::vector<BodyPiece>>();
    uint64_t length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      BodyPiece p;
      // Each later part starts with the line break that ends the data before it; the first has
      // none to end. The blank line at the end separates the part's headers from its bytes.
      p.text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
               "\r\nContent-Type: " + contentType + "\r\n\r\n";
      p.fileStart = ranges[i].start;
      p.fileLength = ranges[i].length;
      length += p.text.size() + p.fileLength;
      pieces->push_back(std::move(p));
    }
    pieces->push_back(BodyPiece{"\r\n--" + boundary + "--\r\n", 0, 0});
    length += pieces->back().text.size();
    // Has to equal exactly what the callback can deliver: the texts, the ranges and the closing
    // boundary. Any change to a piece's text must go into this sum.
    res.streamLength = length;
    // Keeps no position between calls: each one finds its place from offset and writes from one
    // piece only. If a text has 100 bytes and its range 500, offset 250 lies 150 bytes into the
    // range. The captured pointers keep the pieces and the open descriptor alive as long as the
    // callback.
    res.stream = [file, pieces](uint64_t offset, uint64_t, const HttpWrite& write) {
      uint64_t at = 0;
      for (const BodyPiece& p : *pieces) {
        if (offset < at + p.text.size()) {
          return write(std::string_view(p.text).substr(static_cast<size_t>(offset - at)));
        }
        at += p.text.size();
        if (offset < at + p.fileLength) {
          uint64_t within = offset - at;
          return sendFileChunk(*file, p.fileStart + within, p.fileLength - within, write);
        }
        at += p.fileLength;
      }
      // Reached when the offset lies at or beyond the end of the last piece, where there is
      // nothing to send.
      return false;
    };
    return;
  }

  // Only an empty file gets here, as a parsed range holds at least one byte. It is answered
  // without a file body, and its descriptor closes with the last reference.
  if (sendLength == 0) {
    res.body.clear();
    return;
  }
  // One piece of the file: the server sends it straight from the file (sendfile), no copy here.
  res.file = std::make_shared<HttpFileBody>(std::exchange(file->fd, -1), sendStart, sendLength);
}

// ---- diagnostics ---------------------------------------------------------------------------------

std::string encodeRunes(const std::u32string& runes, size_t from, size_t to) {
  // Encodes the half-open stretch [from, to) back to UTF-8. Cutting by code point means a
  // multi-byte character is not split.
  std::string out;
  for (size_t k = from; k < to; ++k) utf8::append(out, runes[k]);
  return out;
}

}  // namespace

const std::map<std::string, std::string>& mediaMimeTypes() {
  // Serves two purposes: its keys are the list of extensions that may be served at all, and its
  // values are the content types sent. Keys are lower case with the dot, to match extensionOf, so
  // adding a row also opens that type to requests.
  static const std::map<std::string, std::string> table = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},       {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"}, {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},        {".aac", "audio/aac"},       {".ogg", "audio/ogg"},       {".opus", "audio/ogg"},
      {".flac", "audio/flac"},      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".gif", "image/gif"},       {".bmp", "image/bmp"},
  };
  return table;
}

// Returns the path with its links resolved, or throws an Error. Extension and file kind are judged
// on the resolved target, so a link clip.mp4 that leads to notes.txt is refused. ServeHTTP relies
// on a result passing through again unchanged as long as the links on disk are unchanged.
std::string canonicalMediaPath(const std::string& path) {
  // 1. Local and absolute, no share or device prefix, no characters that could split a line.
  const bool absolute = !path.empty() && path.front() == '/';
  const bool share = path.rfind("//", 0) == 0 || path.rfind("\\\\", 0) == 0;
  // The length 3 is needed because the set begins with a zero byte; without it the string would
  // end there and be empty.
  if (!absolute || share || path.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    throw Error(kErrNotLocalAbsolute);
  }
  // 2. No volume names here; a colon is stream or device syntax.
  if (path.find(':') != std::string::npos) throw Error(kErrDeviceOrStream);
  // 3. Lexical clean first, then every link resolved.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  // Normalising keeps a trailing slash, so "/m/a.mp4/" would not look like a file name. The size
  // test preserves the root "/".
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // With a null buffer realpath allocates the result, which has to be released with free. It also
  // fails when the file does not exist.
  char* resolvedRaw = ::realpath(cleaned.c_str(), nullptr);
  if (!resolvedRaw) throw Error(osError("lstat", cleaned, errno));
  std::string resolved(resolvedRaw);
  ::free(resolvedRaw);
  // 4. A link into a share.
  if (resolved.rfind("//", 0) == 0 || resolved.rfind("\\\\", 0) == 0) throw Error(kErrUnsupported);
  // 5.
  if (!mediaMimeTypes().count(extensionOf(resolved))) throw Error(kErrUnsupported);
  // 6.
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) throw Error(osError("stat", resolved, errno));
  if (!S_ISREG(st.st_mode)) throw Error(kErrNotRegular);
  return resolved;
}

// Makes a message fit for one line of a log. Addresses are replaced first, on the whole text,
// because cutting or dropping characters earlier could leave part of an address that the pattern
// no longer matches.
std::string sanitizePlaybackDiagnostic(std::string_view text) {
  std::string redacted(text);
  re2::RE2::GlobalReplace(&redacted, mediaAddressPattern(), "/media/[redacted]");

  std::u32string runes;
  runes.reserve(redacted.size());
  for (size_t i = 0; i < redacted.size();) {
    size_t len = 0;
    const char32_t r = utf8::decode(redacted, i, len);
    i += len;
    // Tabs and line breaks become spaces so that the words around them stay apart; the remaining
    // control characters are dropped outright.
    if (r == '\t' || r == '\n' || r == '\r') {
      runes.push_back(' ');
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      continue;
    } else {
      runes.push_back(r);
    }
  }
  size_t from = 0, to = runes.size();
  while (from < to && gostr::isSpace(runes[from])) ++from;
  while (to > from && gostr::isSpace(runes[to - 1])) --to;
  if (to - from > kDiagnosticMaxRunes) return encodeRunes(runes, from, from + kDiagnosticMaxRunes) + "...[truncated]";
  return encodeRunes(runes, from, to);
}

MediaServer::MediaServer(std::function<std::string()> interfaceOrigin, size_t maxTokens, bool allowDevelopmentOrigins)
    : interfaceOrigin_(std::move(interfaceOrigin)),
      maxTokens_(maxTokens),
      allowDevelopmentOrigins_(allowDevelopmentOrigins) {}

// The handlers hold this object's pointer, so the server is stopped before the members go away.
MediaServer::~MediaServer() { Close(); }

void MediaServer::Start() {
  std::lock_guard lock(serverMu_);
  if (server_) throw Error("media server already started");
  HttpServer::Options options;
  options.readTimeoutSec = 5;
  options.keepAliveTimeoutSec = 30;
  options.maxHeaderBytes = 16384;
  auto server = std::make_unique<HttpServer>(options);
  // Methods other than GET and HEAD never reach routing (whose answers for them are not ours).
  server->setFilter([this](const HttpRequest& req, HttpResponse& res) {
    // Returning false lets routing go on. Other methods are answered here by ServeHTTP, which
    // handles OPTIONS itself and gives 405 to the rest.
    if (req.method == "GET" || req.method == "HEAD") return false;
    ServeHTTP(req, res);
    return true;
  });
  // The class [\s\S] also matches line breaks, which a plain dot would not, so no path falls
  // through to the library's own answer.
  server->get(R"([\s\S]*)", [this](const HttpRequest& req, HttpResponse& res) { ServeHTTP(req, res); });
  // Port 0 lets the system choose a free port, which is why the number is read back afterwards.
  server->start(0);
  port_.store(server->port());
  // Stored last: if starting throws, server_ stays null and Start can be called again.
  server_ = std::move(server);
}

void MediaServer::Close() {
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard lock(serverMu_);
    // Taken out under the lock and stopped after it is released, so stopping does not hold
    // serverMu_. A second call finds null and does nothing.
    server = std::move(server_);
  }
  if (server) server->stop();
}

// Ties the address to the path, not to one file: if another regular file takes its place there,
// the address serves that one.
std::string MediaServer::Authorize(const std::string& path) {
  const std::string canonical = canonicalMediaPath(path);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) throw Error(osError("stat", canonical, errno));
  return authorize(canonical, st, false);
}

// For a file the caller has already examined and still holds open. The path must lead to that same
// file now, and the address stays bound to its device and inode, so a later replacement gets a 404
// until Authorize is called again.
std::string MediaServer::Authorize(const std::string& path, const SourceFile& checked) {
  const std::string canonical = canonicalMediaPath(path);
  struct stat st {
  }, held{};
  if (::stat(canonical.c_str(), &st) != 0) throw Error(osError("stat", canonical, errno));
  // A different file at the path is reported as missing, since the one that was checked is no
  // longer there.
  if (::fstat(checked.fd(), &held) != 0 || !sameFile(st, held)) throw Error(osError("stat", canonical, ENOENT));
  return authorize(canonical, st, true);
}

// Keeps one token per canonical path, so asking again returns the same token with fresh identity
// and pinning. The exclusive lock spans lookup and both writes; otherwise two callers could create
// two tokens for one path.
std::string MediaServer::authorize(const std::string& canonical, const struct stat& st, bool pinned) {
  std::string token;
  {
    std::unique_lock lock(mu_);
    auto it = tokens_.find(canonical);
    if (it != tokens_.end()) {
      token = it->second;
    } else {
      // Applies to new paths only: a path that already has a token can still be authorized when
      // the table is full.
      if (files_.size() >= maxTokens_) throw Error(kErrTooManyTokens);
      token = randomHex(32);
      tokens_[canonical] = token;
    }
    // The file the address was last given for; an address asked again after the file was
    // replaced (a new render) serves the new one.
    files_[token] = Served{canonical, pinned, static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino)};
  }
  // The v parameter joins the modification time and the size, so a changed file gets a new address
  // and a player does not reuse what it loaded before. ServeHTTP does not read it; the token alone
  // selects the file.
  return "http://127.0.0.1:" + std::to_string(Port()) + "/media/" + token + "?v=" + std::to_string(modifiedNanos(st)) +
         "-" + std::to_string(static_cast<int64_t>(st.st_size));
}

bool MediaServer::originAllowed(const std::string& origin) const {
  if (allowDevelopmentOrigins_) {
    const std::string dev = ":" + std::to_string(kInterfaceDevPort);
    if (origin == "http://127.0.0.1" + dev || origin == "http://localhost" + dev) return true;
  }
  // With no callback, or an empty answer from it, no origin but the development ones can match.
  // The callback is asked on each check, so a changed interface origin takes effect at once.
  if (!interfaceOrigin_) return false;
  const std::string own = interfaceOrigin_();
  return !own.empty() && origin == own;
}

void MediaServer::ServeHTTP(const HttpRequest& req, HttpResponse& res) const {
  // 1. Only the loopback names on our own port: a page elsewhere that rebinds a name to 127.0.0.1
  //    still sends its own name.
  std::string host, portText;
  const int port = Port();
  // The port is compared as text, so "localhost:" and a port written with a leading zero are
  // refused too.
  if (!splitHostPort(req.header("Host"), host, portText) || (host != "127.0.0.1" && host != "localhost") ||
      portText != std::to_string(port)) {
    refuse(res, 403, "Invalid host");
    return;
  }
  // 2.
  const std::string origin = req.header("Origin");
  // A request without an Origin header goes on, and still has to present a known token.
  if (!origin.empty() && !originAllowed(origin)) {
    refuse(res, 403, "Origin not allowed");
    return;
  }
  // 3.
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
    res.setHeader("Allow", "GET, HEAD, OPTIONS");
    refuse(res, 405, "Method not allowed");
    return;
  }
  // 4. The token is the only thing a request may name; a file parameter is never honoured.
  static const std::string kPrefix = "/media/";
  std::string stored;
  Served served;
  bool known = false;
  if (req.path.compare(0, kPrefix.size(), kPrefix) == 0 && !req.hasParam("file")) {
    // A shared lock lets requests look up tokens in parallel. The entry is copied out, so the file
    // work below runs without the lock and a new authorization cannot change it midway.
    std::shared_lock lock(mu_);
    auto it = files_.find(req.path.substr(kPrefix.size()));
    if (it != files_.end()) {
      served = it->second;
      stored = served.path;
      known = true;
    }
  }
  if (!known) {
    // The same answer for an unknown token, a wrong prefix and a file parameter, so it does not
    // tell which one applied.
    refuse(res, 403, "Media access denied");
    return;
  }
  // 5.
  if (!origin.empty()) {
    // Set before the file checks so that later errors carry these headers too and the page can
    // read them. The origin echoed here has passed originAllowed; Vary keeps a cache from giving
    // one origin's answer to another.
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
    res.setHeader("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Range");
    res.setHeader("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  }
  // 6.
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Referrer-Policy", "no-referrer");
  // The content type comes from the extension alone, so the browser is told not to guess another
  // from the bytes.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  // 7.
  if (req.method == "OPTIONS") {
    // A preflight is answered without touching the file, but only for a known token.
    res.status = 204;
    res.contentType.clear();
    res.body.clear();
    return;
  }
  // 8. Still the same regular media file, reached without new links.
  auto sameCanonical = [&stored] {
    try {
      // The stored path was fully resolved when authorized, so resolving it again gives the same
      // text unless a link has since been put in its way. A file that has vanished throws, which
      // counts as a mismatch.
      return canonicalMediaPath(stored) == stored;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!sameCanonical()) {
    failWith(res, 404, "Media unavailable");
    return;
  }
  // 9. Non-blocking, so a named pipe swapped in after the check cannot hold the handler.
  int fd = ::open(stored.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    failWith(res, 404, "Media unavailable");
    return;
  }
  // Owns the descriptor from here on, so the early return below closes it.
  auto file = std::make_shared<OpenFile>(fd);
  // 10. The opened file must be the file now at the path, and the one the address was given for.
  struct stat opened {
  }, current{};
  // fstat describes what was opened, stat what is at the path now. The canonical check is repeated
  // because a directory could have become a link between the first check and the open. Device and
  // inode are compared together, as an inode number is unique only within one device.
  if (::fstat(fd, &opened) != 0 || ::stat(stored.c_str(), &current) != 0 || !sameCanonical() ||
      !S_ISREG(opened.st_mode) || opened.st_dev != current.st_dev || opened.st_ino != current.st_ino ||
      (served.pinned && (static_cast<unsigned long long>(opened.st_dev) != served.device ||
                         static_cast<unsigned long long>(opened.st_ino) != served.inode))) {
    failWith(res, 404, "Media unavailable");
    return;
  }
  // 11, 12.
  const std::string contentType = mediaMimeTypes().at(extensionOf(stored));
  // Size and time come from the open descriptor, so they describe the file whose bytes will be
  // sent. The time is cut to whole seconds, the precision of the HTTP dates it is compared with.
  serveFile(req, res, std::move(file), static_cast<uint64_t>(opened.st_size), opened.st_mtim.tv_sec, contentType);
}

}  // namespace tarvio
