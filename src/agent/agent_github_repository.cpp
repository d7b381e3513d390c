/*
 * Turns a user's GitHub address into owner, repository, ref and path, and decodes GitHub's
 * contents, commit and tree replies and its zip archives into plain structs. Addresses go through
 * parseAbsoluteURL, and the resulting Origin is compared whole with the configured ones.
 * Repository and package paths go through normalizeGitHubPath, so the listing made from a tree and
 * the installation made from an archive name files alike. Both archive functions are visitors over
 * walkZipArchive, which hands out one entry at a time with a bounded reader. The functions share
 * no mutable state, and refusals are thrown as Error.
 */
#include "agent/agent_github_repository.h"

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/shared_values.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

namespace {

constexpr const char* kErrSource = "provide an HTTPS GitHub repository or file URL without query parameters";

// Zero stands for a scheme without a known port. parseAbsoluteURL fills in this value when no port
// is written and Origin::text leaves the port out when it matches, so the two must agree.
int defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// Works byte by byte, so the result has the same length as the input. The package functions rely
// on that when they measure a prefix on the lowered text and cut the original with it.
std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns false on a cut-off or non-hex escape, leaving in out what was decoded so far. A plus
// sign stays a plus sign.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" has
    // size 2 and fails.
    if (i + 2 >= s.size()) return false;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Keeps empty segments, so "a//b" gives "a", "", "b", and an empty text gives one empty segment
// rather than none. Callers that care must drop them or test for empty first.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    parts.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string joinFrom(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

// ---- origins and addresses -------------------------------------------------------------------------

std::string Origin::text() const {
  // A colon in the host means an IPv6 address, stored without brackets; they are put back here so
  // that its colons can't be taken for the port separator.
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (port != defaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

GitHubOrigins GitHubOrigins::parse(std::string_view setting) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The comparison includes the end of the text, so a trailing comma yields one more, empty part.
  // "a,b,c," therefore counts as four parts and then fails on the empty one instead of being read
  // as three.
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    parts.push_back(gostr::trimSpace(
        setting.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) throw Error("GitHub origins must name the web, API, archive and raw origins");
  Origin found[4];
  for (size_t i = 0; i < 4; ++i) {
    ParsedURL u;
    // An origin has no path of its own, so nothing beyond a single slash may follow the host. User
    // names and queries are refused rather than dropped.
    if (!parseAbsoluteURL(parts[i], u) || u.hasUser || u.hasQuery || (u.scheme != "http" && u.scheme != "https") ||
        (u.rawPath != "" && u.rawPath != "/"))
      throw Error("invalid GitHub origin " + quoteGo(parts[i]));
    found[i] = u.origin();
  }
  return GitHubOrigins{found[0], found[1], found[2], found[3]};
}

bool parseAbsoluteURL(std::string_view text, ParsedURL& out) {
  // Clears results of an earlier call. After a false return the fields may be partly filled and
  // must not be used.
  out = ParsedURL();
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || (i > 0 && (c == '+' || c == '-' || c == '.')))) return false;
  }
  out.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  // The fragment goes first, so that a slash, question mark or at sign inside it can't be mistaken
  // for part of the address.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // A bracketed host has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return false;
  std::string decodedHost;
  // The host is decoded before it is lowered, so an escaped spelling compares equal to the plain
  // one: "%47ithub.com" becomes "github.com".
  if (!percentDecode(host, decodedHost)) return false;
  out.host = lower(decodedHost);
  if (port.empty()) {
    out.port = defaultPort(out.scheme);
  } else {
    // At most five digits and nothing else, so std::stoi can neither throw nor overflow: the
    // largest value it sees is 99999, which the range check below then refuses.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    out.port = std::stoi(std::string(port));
    if (out.port > 65535) return false;
  }
  const size_t q = tail.find('?');
  out.rawPath = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    out.query = std::string(tail.substr(q + 1));
    out.hasQuery = !out.query.empty();
  }
  return percentDecode(out.rawPath, out.path);
}

// An absolute reference comes back unchanged, and so does one whose base can't be parsed. The
// result isn't checked against the allowed origins here; that is left to the caller.
std::string resolveReference(const std::string& base, const std::string& ref) {
  ParsedURL probe;
  if (parseAbsoluteURL(ref, probe)) return ref;
  ParsedURL b;
  if (!parseAbsoluteURL(base, b)) return ref;
  const std::string origin = b.scheme + "://" + Origin{b.scheme, b.host, b.port}.text().substr(b.scheme.size() + 3);
  // This test must come before the single slash one, which "//host/x" would also satisfy; here the
  // reference brings its own host and takes just the scheme from the base.
  if (ref.rfind("//", 0) == 0) return b.scheme + ":" + ref;
  if (!ref.empty() && ref.front() == '/') return origin + ref;
  // Keeps the base path up to and including its last slash: base path "/a/b" with reference "c"
  // gives "/a/c". Without any slash, rfind returns npos, adding 1 wraps to 0 and dir is empty,
  // which the next line turns into "/".
  std::string dir = b.rawPath.substr(0, b.rawPath.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + ref;
}

// ---- sources and paths ------------------------------------------------------------------------------

GitHubRepositorySource parseGitHubRepositorySource(std::string_view url, const GitHubOrigins& origins) {
  const std::string text = gostr::trimSpace(url);
  ParsedURL u;
  const bool schemeOK = [&] {
    if (!parseAbsoluteURL(text, u)) return false;
    // The public hosts are HTTPS; a configured origin may name another scheme (loopback tests).
    for (const Origin* o : {&origins.web, &origins.api, &origins.archive, &origins.raw})
      if (o->scheme == u.scheme) return true;
    return false;
  }();
  if (!schemeOK || u.hasUser || u.host.empty() || u.hasQuery) throw Error(kErrSource);
  // The decoded path is split, so an escaped slash separates segments like a plain one.
  std::string trimmed = u.path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::vector<std::string> parts = trimmed.empty() ? std::vector<std::string>() : splitSlash(trimmed);
  if (parts.size() < 2) throw Error("GitHub URL must include an owner and repository");
  GitHubRepositorySource s;
  s.owner = parts[0];
  s.repo = parts[1];
  // The clone suffix is cut before the name is matched, so "tool.git" and "tool" name the same
  // repository and the pattern judges what is left.
  if (s.repo.size() >= 4 && s.repo.compare(s.repo.size() - 4, 4, ".git") == 0) s.repo.resize(s.repo.size() - 4);
  if (!RE2::FullMatch(s.owner, repoSourcePattern()) || !RE2::FullMatch(s.repo, repoSourcePattern()))
    throw Error("invalid GitHub owner or repository");
  // Scheme, host and port must all match, so a known host on another port isn't accepted.
  const Origin at = u.origin();
  if (at == origins.web && parts.size() == 2) return s;
  // Example: "/o/r/blob/main/docs/a.md" splits into six parts, giving ref "main" and path
  // "docs/a.md". The ref is exactly one segment, and at least one path segment must follow it.
  if (at == origins.web && parts.size() >= 5 && (parts[2] == "blob" || parts[2] == "tree")) {
    s.ref = parts[3];
    s.path = normalizeGitHubPath(joinFrom(parts, 4));
    return s;
  }
  if (at == origins.raw && parts.size() >= 4) {
    s.ref = parts[2];
    s.path = normalizeGitHubPath(joinFrom(parts, 3));
    return s;
  }
  throw Error("only GitHub repository, blob, tree, and raw URLs are supported");
}

std::string normalizeGitHubPath(std::string_view path) {
  std::string p(path);
  // Must come before the split, or a parent step written with backslashes, as in "a\..\b", would
  // stay inside one segment and pass the check for "..".
  std::replace(p.begin(), p.end(), '\\', '/');
  p = gostr::trimSpace(p);
  if (p.empty()) return {};
  std::vector<std::string> kept;
  for (std::string& seg : splitSlash(p)) {
    if (seg == "..") throw Error("repository path cannot contain parent traversal");
    if (seg.empty() || seg == ".") continue;
    kept.push_back(std::move(seg));
  }
  // The whole path was trimmed, so its ends carry no white space: a first or last segment that was
  // white space only, or comes to "." or ".." without it, goes the same way here. Otherwise a second
  // normalisation would trim what the first kept, and "a/.. /" would pass the parent check.
  const auto trimmedEnd = [](const std::string& seg, bool front) {
    // A letter on the other side keeps trimSpace to this one end.
    const std::string t = gostr::trimSpace(front ? seg + "x" : "x" + seg);
    return front ? t.substr(0, t.size() - 1) : t.substr(1);
  };
  // First the back, then the front. Dropping a segment exposes the next one, which needs the same
  // treatment, hence the inner loop. "docs/ /" keeps "docs" and " ", the second trims to nothing
  // and goes, and "docs" remains. Segments in between keep their white space.
  for (bool front : {false, true}) {
    while (!kept.empty()) {
      std::string& seg = front ? kept.front() : kept.back();
      seg = trimmedEnd(seg, front);
      if (seg == "..") throw Error("repository path cannot contain parent traversal");
      if (!seg.empty() && seg != ".") break;
      if (front)
        kept.erase(kept.begin());
      else
        kept.pop_back();
    }
  }
  std::string out;
  for (const std::string& seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

void checkPackagePathLimits(std::string_view normalized) {
  // Counts the file itself as a level: "a/b/c.md" has two slashes and depth 3. Both limits are
  // inclusive.
  const size_t depth = static_cast<size_t>(std::count(normalized.begin(), normalized.end(), '/')) + 1;
  if (normalized.size() > kSkillPackagePathBytes || depth > kSkillPackagePathDepth)
    throw Error("技能包中的文件路径过深或过长（最多 " + std::to_string(kSkillPackagePathDepth) + " 层、" +
                std::to_string(kSkillPackagePathBytes) + " 字节），无法安装");
}

std::filesystem::path safePackagePath(const std::filesystem::path& base, std::string_view relative) {
  std::string rel;
  try {
    rel = normalizeGitHubPath(relative);
  } catch (const Error&) {
    throw Error("invalid package path " + quoteGo(relative));
  }
  // A NUL would cut the name short at the system call.
  if (rel.empty() || rel.find('\0') != std::string::npos) throw Error("invalid package path " + quoteGo(relative));
  // Both sides are compared as normalised absolute text, so neither path has to exist yet.
  const std::filesystem::path absBase = std::filesystem::absolute(base).lexically_normal();
  // rel has no leading slash after normalisation. That matters because operator/ would let an
  // absolute right side replace the base.
  const std::filesystem::path joined = (absBase / rel).lexically_normal();
  std::string b = absBase.string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  const std::string j = joined.string();
  // The added slash makes the comparison end at a segment border: "/srv/ab/x" isn't inside
  // "/srv/a". A base of "/" already ends in one, and "//" would match nothing.
  if (j != b && j.rfind(b == "/" ? b : b + "/", 0) != 0)
    throw Error("package path escapes the managed skill directory");
  return joined;
}

// ---- replies -------------------------------------------------------------------------------------------

nlohmann::ordered_json toJson(const GitHubRepositoryInspection& v) {
  nlohmann::ordered_json j;
  j["repository"] = v.Repository;
  j["ref"] = v.Ref;
  j["path"] = v.Path;
  j["type"] = v.Type;
  // An empty file therefore shows as type "file" without a content field; readers must take a
  // missing field as empty.
  if (!v.Content.empty()) j["content"] = v.Content;
  if (!v.Entries.empty()) {
    auto& list = j["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : v.Entries)
      list.push_back({{"name", e.Name}, {"path", e.Path}, {"type", e.Type}, {"size", e.Size}});
  }
  return j;
}

namespace {

// One contents item; fields of the wrong kind read as a decode error, absent ones as empty.
struct ContentItem {
  std::string name, path, type, content, encoding;
  int64_t size = 0;
};

// A null field counts as absent and leaves the default in place. Whether a field is required is
// for the caller to decide.
ContentItem decodeItem(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("expected an object");
  ContentItem item;
  auto text = [&](const char* key, std::string& dst) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(std::string("field ") + key + " is not a string");
    dst = it->get<std::string>();
  };
  text("name", item.name);
  text("path", item.path);
  text("type", item.type);
  text("content", item.content);
  text("encoding", item.encoding);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      item.size = it->get<int64_t>();
    } else if (it->is_number_unsigned()) {
      throw Error("field size is out of range");
    } else {
      throw Error("field size is not an integer");
    }
  }
  return item;
}

nlohmann::json parseReply(std::string_view body) {
  // Depth bounded: a reply is a list of flat objects or one flat object.
  int depth = 0;
  auto cb = [&depth](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The count is of containers currently open, so siblings don't add up: a list of thousands of
    // objects stays at depth 2. The exception thrown at the seventeenth level ends the parse at
    // once, before deeper nesting is followed.
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      if (++depth > 16) throw Error("nesting too deep");
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  return nlohmann::json::parse(body.begin(), body.end(), cb);
}

std::string failText(const std::exception& e) {
  std::string t = e.what();
  // The JSON library starts its messages with a tag such as "[json.exception.parse_error.101] ";
  // it is cut off so that the text reads as one sentence after the caller's prefix.
  if (t.rfind("[json.exception.", 0) == 0) {
    const size_t close = t.find("] ");
    if (close != std::string::npos) t = t.substr(close + 2);
  }
  return t;
}

}  // namespace

GitHubRepositoryInspection decodeGitHubContentsReply(std::string_view body, const std::string& path) {
  GitHubRepositoryInspection out;
  out.Path = path;
  const std::string trimmed = gostr::trimSpace(body);
  // The first character decides the kind of reply: a list is a directory, anything else has to be
  // a single file object.
  if (!trimmed.empty() && trimmed.front() == '[') {
    std::vector<ContentItem> items;
    try {
      nlohmann::json j = parseReply(trimmed);
      if (!j.is_array()) throw Error("expected a list");
      for (const auto& e : j) items.push_back(decodeItem(e));
    } catch (const std::exception& e) {
      throw Error("decode GitHub directory: " + failText(e));
    }
    // Exactly the limit still passes; one more refuses the listing as a whole instead of cutting
    // it short.
    if (items.size() > kGitHubDirectoryEntries) throw Error("GitHub directory has too many entries");
    out.Type = "directory";
    for (const auto& it : items) out.Entries.push_back({it.name, it.path, it.type, it.size});
    return out;
  }
  ContentItem item;
  try {
    item = decodeItem(parseReply(trimmed));
  } catch (const std::exception& e) {
    throw Error("decode GitHub file: " + failText(e));
  }
  if (item.type != "file" || item.encoding != "base64")
    throw Error("GitHub path " + quoteGo(path) + " is not a readable file");
  std::string packed;
  // GitHub breaks the base64 text into lines, and the line feeds have to go before decoding.
  for (char c : item.content)
    if (c != '\n') packed += c;
  std::string decoded;
  try {
    decoded = base64::decode(packed);
  } catch (const std::exception& e) {
    throw Error(std::string("decode GitHub file content: ") + e.what());
  }
  // The limit applies to the decoded bytes, as it does in inspectZipArchive, so both ways of
  // reading a file have the same bound.
  if (decoded.size() > kGitHubInspectFileBytes) throw Error("GitHub file is too large to inspect");
  if (decoded.find('\0') != std::string::npos) throw Error("binary GitHub files cannot be inspected as text");
  out.Type = "file";
  // A file takes the path GitHub reports, whereas a directory keeps the one that was asked for.
  out.Path = item.path;
  out.Content = std::move(decoded);
  return out;
}

bool isGitHubCommitID(std::string_view text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string decodeGitHubCommitReply(std::string_view body) {
  // Trimmed first because the length must be exactly 40; a closing line feed would otherwise make
  // it 41.
  const std::string id = gostr::trimSpace(body);
  if (!isGitHubCommitID(id)) throw Error("GitHub did not name a commit");
  return id;
}

GitHubTree decodeGitHubTreeReply(std::string_view body) {
  GitHubTree out;
  try {
    const nlohmann::json j = parseReply(body);
    if (!j.is_object()) throw Error("expected an object");
    if (auto t = j.find("truncated"); t != j.end() && !t->is_null()) {
      if (!t->is_boolean()) throw Error("field truncated is not a boolean");
      out.Truncated = t->get<bool>();
    }
    const auto tree = j.find("tree");
    if (tree == j.end() || !tree->is_array()) throw Error("field tree is not a list");
    for (const auto& e : *tree) {
      const ContentItem item = decodeItem(e);
      if (item.path.empty()) throw Error("a tree entry without a path");
      // Tested before adding, so a tree of exactly the limit isn't marked as truncated, and the
      // first entry beyond it sets the flag and ends the loop.
      if (out.Entries.size() == kGitHubTreeEntries) {
        out.Truncated = true;
        break;
      }
      out.Entries.push_back({item.path, item.type, item.size});
    }
  } catch (const std::exception& e) {
    throw Error("decode GitHub tree: " + failText(e));
  }
  return out;
}

// Has to choose the same entries as collectSkillPackage, so a change to the selection in one
// belongs in the other too. The difference is that this one lists a bad path and the other throws
// on it.
std::vector<std::string> skillPackageFiles(const GitHubTree& tree, const std::string& skillPath) {
  const size_t slash = skillPath.rfind('/');
  if (slash == std::string::npos) return {};  // a skill at the root brings nothing along
  // The closing slash limits matches to whole folder names. For "skills/A/SKILL.md" the prefix is
  // "skills/a/", and "Skills/a/ref/x.md" yields "ref/x.md".
  const std::string prefix = lower(skillPath.substr(0, slash)) + "/";
  std::vector<std::string> out;
  for (const auto& e : tree.Entries) {
    // Leaves out the skill file by its full path, whatever its name. The later test for "SKILL.md"
    // covers another spelling in the same folder.
    if (e.Type != "blob" || equalFold(e.Path, skillPath)) continue;
    if (lower(e.Path).compare(0, prefix.size(), prefix) != 0) continue;
    // Named as the installation names it; a path it would refuse is shown as it stands.
    const std::string below = e.Path.substr(prefix.size());
    std::string packagePath;
    try {
      packagePath = normalizeGitHubPath(below);
    } catch (const Error&) {
      packagePath = below;
    }
    if (packagePath.empty() || equalFold(packagePath, "SKILL.md")) continue;
    out.push_back(std::move(packagePath));
  }
  std::sort(out.begin(), out.end());
  // Folders that differ just in letter case, or paths that normalise alike, can give the same
  // package path twice. std::unique removes neighbours, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

nlohmann::ordered_json toJson(const GitHubSkillPackageListing& v) {
  nlohmann::ordered_json j;
  j["repository"] = v.Repository;
  j["ref"] = v.Ref;
  j["commit"] = v.Commit;
  j["skillPath"] = v.SkillPath;
  // Written even when empty, unlike refusal, so a reader can tell a package without further files
  // by its empty list.
  j["files"] = v.Files;
  j["complete"] = v.Complete;
  if (!v.Refusal.empty()) j["refusal"] = v.Refusal;
  return j;
}

// ---- archives ------------------------------------------------------------------------------------------

std::string archiveRelativePath(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // GitHub wraps an archive's content in one folder: "repo-main/docs/a.md" becomes "docs/a.md".
  // The trimming above makes "repo-main/" come out without a slash and so empty.
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {};
  return std::string(name.substr(slash + 1));
}

namespace {

std::string limitText(size_t limit) { return "archive file exceeds the " + std::to_string(limit) + " byte limit"; }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// libarchive reads straight from data, so it must stay unchanged during the walk. The reader
// refers to local state of the current step and must not be kept after the visitor returns. An
// entry that isn't read is skipped by the next header call.
void walkZipArchive(const std::string& data, const std::function<bool(const ZipEntry&, const ZipReadFn&)>& visit) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw Error("out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    throw Error(msg ? msg : "not a zip archive", ErrArchiveOpen);
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so a warning still leaves a usable entry, while a
    // failed or fatal result ends the walk.
    if (r < ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      throw Error(msg ? msg : "broken zip archive", ErrArchiveOpen);
    }
    const mode_t type = archive_entry_filetype(entry);
    const char* pathname = archive_entry_pathname(entry);
    // Links (symbolic or hard) and special files never become files of ours.
    if (!pathname || archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
        (type != AE_IFREG && type != AE_IFDIR))
      continue;
    ZipEntry e;
    e.name = pathname;
    e.isDir = type == AE_IFDIR;
    e.sizeKnown = archive_entry_size_is_set(entry) != 0;
    e.size = e.sizeKnown ? archive_entry_size(entry) : 0;
    bool used = false;
    ZipReadFn read = [&](size_t limit) -> std::string {
      // Reading consumes the entry's stream; a second call would find it at its end and return an
      // empty text that looks like an empty file.
      if (used) throw Error("archive entry already read");
      used = true;
      // Refuses by the declared size before anything is unpacked. An unknown size passes here and
      // is caught by the count in the loop.
      if (e.sizeKnown && e.size > 0 && static_cast<uint64_t>(e.size) > limit) throw Error(limitText(limit));
      std::string out;
      char buf[65536];
      while (true) {
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0) {
          const char* msg = archive_error_string(a.get());
          throw Error(msg ? msg : "read error");
        }
        if (n == 0) break;
        // The bytes that actually come out count, whatever the entry declared.
        if (out.size() + static_cast<size_t>(n) > limit) throw Error(limitText(limit));
        out.append(buf, static_cast<size_t>(n));
      }
      return out;
    };
    if (!visit(e, read)) break;
  }
}

GitHubRepositoryInspection inspectZipArchive(const std::string& data, const std::string& path) {
  GitHubRepositoryInspection out;
  out.Path = path;
  bool answered = false;
  std::string base = path;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // At the root the prefix is empty and each entry lies below it. Otherwise the slash keeps
  // "docs2/a" out of a listing of "docs".
  const std::string prefix = base.empty() ? "" : base + "/";
  std::map<std::string, GitHubRepositoryEntry> entries;
  walkZipArchive(data, [&](const ZipEntry& e, const ZipReadFn& read) {
    const std::string rel = archiveRelativePath(e.name);
    if (rel.empty()) return true;
    if (rel == path && !e.isDir) {
      // A file at exactly this path settles the answer, so the walk stops and any entries
      // collected so far are dropped.
      std::string text = read(kGitHubInspectFileBytes);
      if (text.find('\0') != std::string::npos) throw Error("binary GitHub files cannot be inspected as text");
      out.Type = "file";
      out.Content = std::move(text);
      answered = true;
      return false;
    }
    if (rel.compare(0, prefix.size(), prefix) != 0) return true;
    const std::string below = rel.substr(prefix.size());
    if (below.empty()) return true;
    const size_t slash = below.find('/');
    const std::string name = below.substr(0, slash);
    // A folder may have no entry of its own, so it is also inferred from what lies in it: listing
    // "docs", the file "docs/img/a.png" contributes the folder "img".
    const bool dir = slash != std::string::npos || e.isDir;
    GitHubRepositoryEntry entry{name, base.empty() ? name : base + "/" + name, dir ? "dir" : "file", dir ? 0 : e.size};
    auto it = entries.find(entry.Path);
    if (it == entries.end()) {
      // Many files below one folder lead to the same key, so the first adds it and later ones
      // change nothing, except that a folder replaces a file of the same name.
      entries.emplace(entry.Path, entry);
    } else if (dir && it->second.Type == "file") {
      it->second = entry;
    }
    return true;
  });
  if (answered) return out;
  // An empty archive is a valid answer for the root, but for a named path finding nothing means it
  // isn't there.
  if (entries.empty() && !path.empty()) throw Error("GitHub repository path " + quoteGo(path) + " does not exist");
  if (entries.size() > kGitHubDirectoryEntries) throw Error("GitHub directory has too many entries");
  out.Type = "directory";
  for (auto& [p, e] : entries) out.Entries.push_back(e);  // std::map: byte order
  return out;
}

// Builds the whole package or throws; a partial one isn't returned. skillPath must contain a
// folder, since without one the prefix would be just "/" rather than the root.
std::map<std::string, std::string> collectSkillPackage(const std::string& data, const std::string& skillPath,
                                                       size_t usedBytes) {
  const size_t slash = skillPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : skillPath.substr(0, slash);
  const std::string prefix = lower(folder) + "/";
  std::map<std::string, std::string> files;
  size_t total = usedBytes;
  size_t count = 1;  // the skill file
  walkZipArchive(data, [&](const ZipEntry& e, const ZipReadFn& read) {
    if (e.isDir) return true;
    const std::string rel = archiveRelativePath(e.name);
    if (rel.empty() || equalFold(rel, skillPath)) return true;
    // Whole segments: "skills/ab/x" is not under "skills/a".
    if (lower(rel).compare(0, prefix.size(), prefix) != 0) return true;
    if (count >= kSkillPackageFiles)
      throw Error("skill package has more than " + std::to_string(kSkillPackageFiles) + " files");
    // Checked on declared sizes first, so an oversized package is refused before the entry is
    // unpacked. An unknown size counts as 0 here and is settled by the check after reading.
    if ((e.sizeKnown && static_cast<uint64_t>(e.size) > kSkillPackageFileBytes) ||
        total + static_cast<size_t>(std::max<int64_t>(e.size, 0)) > kSkillPackageBytes)
      throw Error("skill package exceeds the managed size limit");
    const std::string below = rel.substr(prefix.size());
    std::string packagePath;
    try {
      packagePath = normalizeGitHubPath(below);
    } catch (const Error& err) {
      throw Error("invalid package resource " + quoteGo(below) + ": " + err.message());
    }
    if (packagePath.empty() || equalFold(packagePath, "SKILL.md")) return true;
    checkPackagePathLimits(packagePath);
    std::string bytes;
    try {
      bytes = read(kSkillPackageFileBytes);
    } catch (const std::exception& err) {
      throw Error("read skill resource " + quoteGo(below) + ": " + err.what());
    }
    // Counted as read: an entry that declared less than it holds cannot slip past the total.
    total += bytes.size();
    if (total > kSkillPackageBytes) throw Error("skill package exceeds the managed size limit");
    // When two entries give the same package path the first one stays and the file count doesn't
    // rise, though the bytes of both have been added to the total.
    if (files.emplace(packagePath, std::move(bytes)).second) ++count;
    return true;
  });
  return files;
}

}  // namespace tarvio
