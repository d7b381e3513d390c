#pragma once
// GitHub repository sources, replies and archives as the skill packages read them. Everything
// here parses outside data (user URLs, GitHub's replies, repository archives) and touches no
// network or disk, so each piece can be tested and fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/errors.h"

namespace tarvio {

// Limits of repository access and skill packages.
inline constexpr size_t kGitHubContentsReplyBytes = 512 * 1024;
// A recursive tree reply: GitHub stops at 100,000 entries or about 7 MB and says it truncated.
inline constexpr size_t kGitHubTreeReplyBytes = 8 * 1024 * 1024;
inline constexpr size_t kGitHubTreeEntries = 100000;
// Trees held in memory, by total path bytes; the least recently used go first.
inline constexpr size_t kGitHubTreeCacheBytes = 32 * 1024 * 1024;
inline constexpr size_t kGitHubDirectoryEntries = 500;
inline constexpr size_t kGitHubInspectFileBytes = 256 * 1024;
inline constexpr size_t kGitHubArchiveBytes = 50 * 1024 * 1024;
inline constexpr size_t kSkillPackageFiles = 250;
inline constexpr size_t kSkillPackageFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kSkillPackageBytes = 10 * 1024 * 1024;
// How deep (folders plus the file) and how long a package path may be; one entry nested
// thousands of folders deep would otherwise cost every folder creation a walk down the whole path.
inline constexpr size_t kSkillPackagePathDepth = 32;
inline constexpr size_t kSkillPackagePathBytes = 1024;
inline constexpr size_t kSkillResourcesListed = 250;
inline constexpr size_t kSkillResourceReadBytes = 256 * 1024;
inline constexpr int64_t kGitHubRequestTimeoutMs = 20000;
inline constexpr size_t kGitHubArchiveCacheBytes = 200 * 1024 * 1024;
inline constexpr int kGitHubMaxRedirects = 10;

// A zip archive that cannot be opened or walked (as opposed to one entry that fails to read).
inline const Sentinel ErrArchiveOpen{"cannot open archive"};

// One origin: scheme, lower-cased host and port (the scheme's default when the address has none).
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
  std::string text() const;
};

// The four GitHub services, each an origin. User URLs and every address a request reaches must
// be one of them. The default is GitHub's public HTTPS hosts.
struct GitHubOrigins {
  Origin web{"https", "github.com", 443};
  Origin api{"https", "api.github.com", 443};
  Origin archive{"https", "codeload.github.com", 443};
  Origin raw{"https", "raw.githubusercontent.com", 443};

  // "web,api,archive,raw" origins separated by commas (as TARVIO_GITHUB_ORIGINS holds them);
  // throws tarvio::Error on anything else.
  static GitHubOrigins parse(std::string_view setting);
  bool allowed(const Origin& o) const { return o == web || o == api || o == archive || o == raw; }
};

// An absolute address split up; false when it is not of the form scheme://[user@]host[:port]/...
struct ParsedURL {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string host;  // lower case, without port and brackets
  int port = 0;      // the scheme's default when none is written (0 for an unknown scheme)
  std::string rawPath;
  std::string path;  // percent-decoded
  bool hasQuery = false;
  std::string query;
  Origin origin() const { return {scheme, host, port}; }
};
bool parseAbsoluteURL(std::string_view text, ParsedURL& out);
// A Location value resolved against the address that sent it.
std::string resolveReference(const std::string& base, const std::string& ref);

struct GitHubRepositorySource {
  std::string owner;
  std::string repo;
  std::string ref;   // empty: the default branch
  std::string path;  // repository-relative, empty for the root
};
GitHubRepositorySource parseGitHubRepositorySource(std::string_view url, const GitHubOrigins& origins);

// Backslashes become slashes, white space is trimmed, "." and empty segments go; a ".." segment
// is refused. The result has no leading slash; empty means the root.
std::string normalizeGitHubPath(std::string_view path);

// Refuses the package (a plain message for the user) when a normalised package path is nested
// deeper than kSkillPackagePathDepth or longer than kSkillPackagePathBytes.
void checkPackagePathLimits(std::string_view normalized);

// base joined with a package-relative path, refused unless it stays inside base (whole segments).
std::filesystem::path safePackagePath(const std::filesystem::path& base, std::string_view relative);

struct GitHubRepositoryEntry {
  std::string Name;  // name
  std::string Path;  // path
  std::string Type;  // type
  int64_t Size = 0;  // size
};

struct GitHubRepositoryInspection {
  std::string Repository;                      // repository
  std::string Ref;                             // ref
  std::string Path;                            // path
  std::string Type;                            // type: "file" or "directory"
  std::string Content;                         // content, left out when empty
  std::vector<GitHubRepositoryEntry> Entries;  // entries, left out when empty
};
nlohmann::ordered_json toJson(const GitHubRepositoryInspection& v);

// The contents API's reply for one path: a directory listing or one base64 file. `path` is the
// path asked for; the inspection's repository and ref are left to the caller.
GitHubRepositoryInspection decodeGitHubContentsReply(std::string_view body, const std::string& path);

// A full commit id as the commits API gives it: 40 lower-case hex digits.
bool isGitHubCommitID(std::string_view text);

// The commits API's reply for a ref under "Accept: application/vnd.github.sha": the commit id alone.
std::string decodeGitHubCommitReply(std::string_view body);

// One entry of a repository tree: a file ("blob"), a folder ("tree") or a submodule ("commit").
struct GitHubTreeEntry {
  std::string Path;
  std::string Type;
  int64_t Size = 0;
};

// A repository's files at one commit, from one recursive tree reply (or the commit's archive).
// Truncated when GitHub left entries out, or when more came than are kept.
struct GitHubTree {
  std::vector<GitHubTreeEntry> Entries;
  bool Truncated = false;
};

// The git trees API's reply for `GET /repos/{o}/{r}/git/trees/{sha}?recursive=1`.
GitHubTree decodeGitHubTreeReply(std::string_view body);

// The files a skill package brings besides its skill file, as the installation chooses them from
// the folder of `skillPath` (whole segments, letter case ignored): package paths, sorted.
std::vector<std::string> skillPackageFiles(const GitHubTree& tree, const std::string& skillPath);

// What the installation of a skill would take: the repository, the commit its ref resolved to
// (empty when it could not be resolved), the skill file and the other files of its package.
struct GitHubSkillPackageListing {
  std::string Repository;          // repository
  std::string Ref;                 // ref, as the address names it (empty: the default branch)
  std::string Commit;              // commit
  std::string SkillPath;           // skillPath
  std::vector<std::string> Files;  // files, relative to the skill's folder
  bool Complete = true;            // complete: false when the repository's listing was cut short
  std::string Refusal;             // refusal: why the installation would refuse the skill file; left out when empty
};
nlohmann::ordered_json toJson(const GitHubSkillPackageListing& v);

// An archive entry's name without its top folder; empty for the top folder itself.
std::string archiveRelativePath(std::string_view name);

// One entry of a zip archive held in memory. Only folders and regular files are reported: links
// and other kinds are never offered to a reader.
struct ZipEntry {
  std::string name;  // as stored
  bool isDir = false;
  bool sizeKnown = false;
  int64_t size = 0;  // declared uncompressed size
};

// Walks a zip archive in memory. The visitor sees each entry in archive order and may call
// read(limit) once to get its bytes: an entry declaring more than `limit`, or yielding more when
// read (bytes actually read are counted), throws "archive file exceeds the %d byte limit". The
// visitor returns false to stop. Opening failures throw with libarchive's text.
using ZipReadFn = std::function<std::string(size_t limit)>;
void walkZipArchive(const std::string& data, const std::function<bool(const ZipEntry&, const ZipReadFn&)>& visit);

// The archive's answer for a path (a file's text or a directory listing), as inspectGitHubArchive
// gives it without the repository and ref.
GitHubRepositoryInspection inspectZipArchive(const std::string& data, const std::string& path);

// The resources of the skill file at skillPath (not at the root) from the archive: package path ->
// bytes, skill file excluded, within the package limits (usedBytes counts the skill file).
std::map<std::string, std::string> collectSkillPackage(const std::string& data, const std::string& skillPath,
                                                       size_t usedBytes);

}  // namespace tarvio
