#include "agent/agent_skill_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/http_client.h"
#include "platform/made_files.h"
#include "platform/url.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// The installer's staging folders: "<store>/.install-XXXXXX", working folders of platform's
// (HeldWorkFolder) until placed under the skill's id.
constexpr const char* kStagingPrefix = ".install-";

std::string osError(const std::string& op, const fs::path& path, int err) {
  return op + " " + path.string() + ": " + errnoMessage(err);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder `name` inside the open folder `at`, created (0755) first when asked. A link or a file
// of another kind in its place is refused, never followed: writes stay inside the store.
FileDescriptor openFolderAt(int at, const std::string& name, bool create, const fs::path& shown) {
  if (create && ::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) throw Error(osError("mkdir", shown, errno));
  FileDescriptor fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Error(osError("open", shown, errno));
  return fd;
}

int64_t modifiedMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Reads what is left of an open file; a read error names the file.
std::string readAllFrom(int fd, const fs::path& shown, size_t limit = std::string::npos) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(osError("read", shown, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes SKILL.md in the open skill folder through the writer: a reader sees the old file or the
// whole new one, a link in its place is replaced, never written through; a new file gets 0644
// less the umask, and one already there keeps the mode the user gave it.
// `context` goes before a failure's text.
void writeSkillFile(int dirfd, const fs::path& dir, const std::string& text, const std::string& context) {
  try {
    WriteFolder::at(dirfd, dir).writeFile("SKILL.md", text);
  } catch (const Error& err) {
    if (context.empty()) throw;
    throw Error(context + err.what());
  }
}

// The modification time of SKILL.md in an open skill folder.
int64_t skillFileMillis(int dirfd, const fs::path& dir) {
  struct stat st {};
  if (::fstatat(dirfd, "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw Error(osError("stat", dir / "SKILL.md", errno));
  return modifiedMillis(st);
}

bool isDirNoFollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Is there anything at p? Throws on errors other than "not there".
bool pathExists(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw Error(osError("lstat", p, errno));
}

}  // namespace

// ---- archive cache ------------------------------------------------------------------------------------

std::shared_ptr<const std::string> GitHubArchiveCache::get(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.data;
}

void GitHubArchiveCache::put(const std::string& key, std::shared_ptr<const std::string> data) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.data->size();
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  if (!data || data->size() > maxBytes_) return;
  order_.push_front(key);
  bytes_ += data->size();
  entries_[key] = Entry{std::move(data), order_.begin()};
  while (bytes_ > maxBytes_ && !order_.empty()) {
    auto victim = entries_.find(order_.back());
    bytes_ -= victim->second.data->size();
    entries_.erase(victim);
    order_.pop_back();
  }
}

std::shared_ptr<const GitHubTree> GitHubTreeCache::get(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.tree;
}

void GitHubTreeCache::put(const std::string& key, std::shared_ptr<const GitHubTree> tree) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  if (!tree) return;
  size_t size = key.size();
  for (const auto& e : tree->Entries) size += sizeof(GitHubTreeEntry) + e.Path.size() + e.Type.size();
  if (size > maxBytes_) return;
  order_.push_front(key);
  bytes_ += size;
  entries_[key] = Entry{std::move(tree), size, order_.begin()};
  while (bytes_ > maxBytes_ && !order_.empty()) {
    auto victim = entries_.find(order_.back());
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
    order_.pop_back();
  }
}

// ---- construction ---------------------------------------------------------------------------------------

std::shared_ptr<AgentSkillManager> AgentSkillManager::NewAgentSkillManager(const fs::path& root,
                                                                           GitHubOrigins origins) {
  return std::make_shared<AgentSkillManager>(root, std::move(origins));
}

AgentSkillManager::AgentSkillManager(const fs::path& root, GitHubOrigins origins)
    : root_(root.empty() ? fs::current_path() / "agent_skills" : root),
      origins_(std::move(origins)),
      transport_(std::make_shared<CurlTransport>()) {
  removeLeftovers();
}

// A process that died mid-install or mid-save leaves a staging folder or a temporary skill file;
// neither is a skill, and nothing else would ever remove them. Each is told by the mark the
// platform's writer gives it (a folder or file of that shape of name without it stays).
void AgentSkillManager::removeLeftovers() {
  std::error_code ec;
  if (!isDirNoFollow(root_)) return;
  removeUnheldWorkFolders(root_, kStagingPrefix);
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool dir = isDirNoFollow(it->path());
    if (!dir || !isValidSkillID(name)) continue;
    // SKILL.md is written through the writer: what a killed save left carries its mark.
    removeStaleTemporaries(it->path());
  }
}

void AgentSkillManager::createRoot() {
  try {
    makeFolders(root_);
  } catch (const Error& e) {
    throw Error("create skill directory: " + e.message());
  }
}

// ---- the store --------------------------------------------------------------------------------------------

// Readers open SKILL.md under the lock and read it after: the descriptor keeps the file that was in
// place, whatever a writer renames over it meanwhile, and no read of a slow file holds the store.
// The file is opened without blocking and must be a regular file, so a FIFO answers at once; the
// skill folder is opened without following a link.
AgentSkillManager::OpenedSkillFile AgentSkillManager::openSkillLocked(const std::string& id) {
  if (!isValidSkillID(id)) throw Error("skill id must use lowercase letters, digits, and hyphens");
  const fs::path dir = root_ / id;
  const fs::path file = dir / "SKILL.md";
  auto fail = [&](const std::string& what) { return Error("read skill " + quoteGo(id) + ": " + what); };
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw fail(osError("open", root_, errno));
  FileDescriptor folder(::openat(root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw fail(osError("open", dir, errno));
  OpenedSkillFile out;
  out.fd = ::openat(folder.get(), "SKILL.md", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (out.fd < 0) throw fail(osError("open", file, errno));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) throw fail(osError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) throw fail(file.string() + " is not a regular file");
  out.updatedAt = modifiedMillis(st);
  out.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  return out;
}

AgentSkillManager::OpenedSkillFile::~OpenedSkillFile() {
  if (fd >= 0) ::close(fd);
}

AgentSkillManager::OpenedSkillFile& AgentSkillManager::OpenedSkillFile::operator=(OpenedSkillFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    updatedAt = o.updatedAt;
    identity = o.identity;
  }
  return *this;
}

AgentSkill AgentSkillManager::readOpenedSkill(const std::string& id, const OpenedSkillFile& file) const {
  std::string text;
  try {
    text = readAllFrom(file.fd, root_ / id / "SKILL.md");
  } catch (const Error& e) {
    throw Error("read skill " + quoteGo(id) + ": " + e.message());
  }
  AgentSkill skill;
  try {
    skill = parseSkillFile(id, text);
  } catch (const Error& e) {
    throw Error("invalid skill " + quoteGo(id) + ": " + e.message());
  }
  skill.UpdatedAt = file.updatedAt;
  return skill;
}

std::vector<AgentSkill> AgentSkillManager::List() {
  std::vector<std::string> ids;
  {
    std::unique_lock lock(mu_);
    createRoot();
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) throw Error(osError("open", root_, errno));
    while (dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (isValidSkillID(name) && isDirNoFollow(root_ / name)) ids.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<AgentSkill> out;
  for (const auto& id : ids) {
    OpenedSkillFile file;
    {
      std::shared_lock lock(mu_);
      // Deleted since the folder was listed: no longer a skill.
      if (!isDirNoFollow(root_ / id)) continue;
      file = openSkillLocked(id);
    }
    out.push_back(readOpenedSkill(id, file));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentSkill& a, const AgentSkill& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::vector<AgentSkill> AgentSkillManager::ListEnabled() {
  std::vector<AgentSkill> all = List();
  std::vector<AgentSkill> out;
  for (auto& s : all)
    if (s.Enabled) out.push_back(std::move(s));
  return out;
}

AgentSkill AgentSkillManager::Get(const std::string& id) {
  if (!isValidSkillID(id)) throw Error("skill id must use lowercase letters, digits, and hyphens");
  OpenedSkillFile file;
  {
    std::shared_lock lock(mu_);
    file = openSkillLocked(id);
  }
  return readOpenedSkill(id, file);
}

AgentSkill AgentSkillManager::GetEnabled(const std::string& id) {
  AgentSkill skill = Get(id);
  if (!skill.Enabled) throw Error("skill " + quoteGo(id) + " is disabled");
  return skill;
}

AgentSkill AgentSkillManager::Save(AgentSkill skill) {
  validateAgentSkill(skill);
  std::unique_lock lock(mu_);
  createRoot();
  const fs::path dir = root_ / skill.ID;
  FileDescriptor folder;
  try {
    FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw Error(osError("open", root_, errno));
    folder = openFolderAt(root.get(), skill.ID, true, dir);
  } catch (const Error& e) {
    throw Error("create skill " + quoteGo(skill.ID) + ": " + e.message());
  }
  writeSkillFile(folder.get(), dir, formatSkillFile(skill), "save skill: ");
  skill.UpdatedAt = skillFileMillis(folder.get(), dir);
  return skill;
}

// Import and enable/disable write through the same temporary file and rename as a save: a torn
// SKILL.md would make the whole listing fail.
AgentSkill AgentSkillManager::saveLocked(AgentSkill skill) {
  validateAgentSkill(skill);
  const fs::path dir = root_ / skill.ID;
  FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw Error(osError("open", root_, errno));
  FileDescriptor folder = openFolderAt(root.get(), skill.ID, true, dir);
  writeSkillFile(folder.get(), dir, formatSkillFile(skill), "");
  skill.UpdatedAt = skillFileMillis(folder.get(), dir);
  return skill;
}

AgentSkill AgentSkillManager::Import(const SourceFile& file) {
  const fs::path path = fs::path(file.path()).lexically_normal();
  if (lowerASCII(path.extension().string()) != ".md") throw Error("select a SKILL.md or Markdown skill file");
  if (file.size() > static_cast<uint64_t>(kSkillFileMaxBytes)) throw Error("skill file is too large");
  // A descriptor of its own, read from the start whatever was read of the file before.
  FileDescriptor fd(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd || ::lseek(fd.get(), 0, SEEK_SET) != 0) throw Error("read skill file: " + osError("read", path, errno));
  std::string text;
  try {
    text = readAllFrom(fd.get(), path, static_cast<size_t>(kSkillFileMaxBytes));
  } catch (const Error& e) {
    throw Error("read skill file: " + e.message());
  }
  if (text.size() > static_cast<size_t>(kSkillFileMaxBytes)) throw Error("skill file is too large");
  return importText(path, text);
}

AgentSkill AgentSkillManager::importText(const fs::path& path, const std::string& text) {
  const std::string folder = path.parent_path().filename().string();
  const std::string id = isValidSkillID(folder) ? folder : "skill-" + std::to_string(nowMillis());
  AgentSkill skill;
  try {
    skill = parseSkillFile(id, text);
  } catch (const Error& e) {
    throw Error("invalid skill file: " + e.message());
  }
  skill.Enabled = false;

  std::unique_lock lock(mu_);
  createRoot();
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? id : id + "-" + std::to_string(n);
    if (candidate.size() > 64) candidate = "skill-" + std::to_string(nowMillis()) + "-" + std::to_string(n);
    if (!pathExists(root_ / candidate)) {
      skill.ID = candidate;
      break;
    }
  }
  return saveLocked(skill);
}

// A read-modify-write whose read happens outside the lock: the change is written only while the
// file read is still the one in place (every write of the store replaces it by a rename, and an
// edit in place changes its times), else the read is done again.
AgentSkill AgentSkillManager::SetEnabled(const std::string& id, bool enabled) {
  for (int attempt = 1;; ++attempt) {
    OpenedSkillFile read;
    {
      std::shared_lock lock(mu_);
      read = openSkillLocked(id);
    }
    AgentSkill skill = readOpenedSkill(id, read);
    skill.Enabled = enabled;
    std::unique_lock lock(mu_);
    if (openSkillLocked(id).identity == read.identity) return saveLocked(skill);
    if (attempt >= kFreshReadAttempts) throw Error("技能 " + quoteGo(id) + " 正在被同时修改，请稍后重试");
  }
}

void AgentSkillManager::Delete(const std::string& id) {
  if (!isValidSkillID(id)) throw Error("skill id must use lowercase letters, digits, and hyphens");
  std::unique_lock lock(mu_);
  const fs::path dir = root_ / id;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) throw Error("skill " + quoteGo(id) + " does not exist");
    throw Error(osError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("invalid skill path");
  std::error_code ec;
  removeTree(dir, ec);
  if (ec) throw Error("remove " + dir.string() + ": " + errnoMessage(ec.value()));
}

// ---- repository packages ------------------------------------------------------------------------------------

namespace {

std::string statusLine(int code) {
  static const std::map<int, const char*> reasons = {
      {200, "OK"},          {301, "Moved Permanently"},   {302, "Found"},
      {303, "See Other"},   {307, "Temporary Redirect"},  {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"},        {403, "Forbidden"},
      {404, "Not Found"},   {429, "Too Many Requests"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = reasons.find(code);
  return std::to_string(code) + (it != reasons.end() ? std::string(" ") + it->second : std::string());
}

}  // namespace

std::string AgentSkillManager::githubGET(const std::string& url, size_t limit, const std::string& accept) {
  const Context ctx = Context().withTimeout(githubTimeout_);
  std::string current = url;
  HttpResponse resp;
  for (int hop = 0;; ++hop) {
    // Checked before the request goes out: an unlisted host or plain HTTP never sees it.
    ParsedURL u;
    if (!parseAbsoluteURL(current, u) || u.hasUser || !origins_.allowed(u.origin()))
      throw Error("GitHub request redirected to an unsupported host");
    HttpRequest req;
    req.method = "GET";
    req.url = current;
    req.headers.set("Accept", accept);
    req.headers.set("User-Agent", "kestrivo-tool-agent");
    req.followRedirects = false;
    req.ctx = ctx;
    try {
      resp = transport_->roundTrip(std::move(req));
    } catch (const std::exception& e) {
      throw Error(std::string("GitHub request failed: ") + e.what());
    }
    const bool redirect =
        resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 || resp.status == 308;
    if (!redirect || !resp.headers.has("Location")) break;
    if (hop + 1 > kGitHubMaxRedirects) throw Error("GitHub request failed: stopped after 10 redirects");
    current = resolveReference(current, resp.headers.get("Location"));
    resp.body.close();
  }
  if (resp.status != 200)
    throw Error("GitHub path request returned " + statusLine(resp.status) +
                "; the repository may exist but this path may not");
  std::string body;
  try {
    body = resp.body.readAll(limit + 1);
  } catch (const std::exception& e) {
    throw Error(std::string("GitHub request failed: ") + e.what());
  }
  resp.body.close();
  if (body.size() > limit) throw Error("GitHub response exceeds the " + std::to_string(limit) + " byte limit");
  return body;
}

GitHubRepositoryInspection AgentSkillManager::InspectGitHubRepository(const std::string& sourceURL,
                                                                      const std::string& path) {
  GitHubRepositorySource source = parseGitHubRepositorySource(sourceURL, origins_);
  if (!gostr::trimSpace(path).empty()) source.path = normalizeGitHubPath(path);
  return inspectGitHubPath(source, source.path);
}

GitHubRepositoryInspection AgentSkillManager::inspectGitHubPath(const GitHubRepositorySource& source,
                                                                const std::string& path) {
  std::string url = origins_.api.text() + "/repos/" + source.owner + "/" + source.repo + "/contents";
  if (!path.empty()) {
    size_t start = 0;
    while (true) {
      const size_t slash = path.find('/', start);
      url += "/" + pathEscape(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (!source.ref.empty()) url += "?ref=" + queryEscape(source.ref);
  std::string body;
  try {
    body = githubGET(url, kGitHubContentsReplyBytes, "application/vnd.github+json");
  } catch (const Error&) {
    // Rate limits and API outages are common; the archive answers the same question.
    return inspectGitHubArchive(source, path);
  }
  GitHubRepositoryInspection out = decodeGitHubContentsReply(body, path);
  out.Repository = source.owner + "/" + source.repo;
  out.Ref = source.ref;
  return out;
}

std::shared_ptr<const std::string> AgentSkillManager::loadGitHubArchive(const GitHubRepositorySource& source) {
  std::lock_guard lock(githubArchiveMu_);
  const std::string ref = source.ref.empty() ? "HEAD" : source.ref;
  const std::string key = source.owner + "/" + source.repo + "@" + ref;
  if (auto hit = githubArchiveCache_.get(key)) return hit;
  std::string data;
  try {
    data =
        githubGET(origins_.web.text() + "/" + source.owner + "/" + source.repo + "/archive/" + pathEscape(ref) + ".zip",
                  kGitHubArchiveBytes, "application/zip");
  } catch (const Error& e) {
    throw Error("download GitHub repository archive: " + e.message());
  }
  auto shared = std::make_shared<const std::string>(std::move(data));
  githubArchiveCache_.put(key, shared);
  return shared;
}

GitHubRepositoryInspection AgentSkillManager::inspectGitHubArchive(const GitHubRepositorySource& source,
                                                                   const std::string& path) {
  auto data = loadGitHubArchive(source);
  GitHubRepositoryInspection out;
  try {
    out = inspectZipArchive(*data, path);
  } catch (const Error& e) {
    if (e.is(ErrArchiveOpen)) throw Error("open GitHub repository archive: " + e.message());
    throw;
  }
  out.Repository = source.owner + "/" + source.repo;
  out.Ref = source.ref;
  return out;
}

std::map<std::string, std::string> AgentSkillManager::downloadGitHubSkillResources(const GitHubRepositorySource& source,
                                                                                   const std::string& skillPath,
                                                                                   const std::string& skillText) {
  std::map<std::string, std::string> files;
  if (skillPath.find('/') != std::string::npos) {
    std::shared_ptr<const std::string> data;
    try {
      data = loadGitHubArchive(source);
    } catch (const Error& e) {
      throw Error("download GitHub skill package: " + e.message());
    }
    try {
      files = collectSkillPackage(*data, skillPath, skillText.size());
    } catch (const Error& e) {
      if (e.is(ErrArchiveOpen)) throw Error("open GitHub skill package: " + e.message());
      throw;
    }
  }
  files["SKILL.md"] = skillText;
  return files;
}

namespace {

// The skill file an installation takes: the path given, else the one the address names; a folder
// means its SKILL.md.
std::string chosenSkillPath(const GitHubRepositorySource& source, const std::string& skillPathArg) {
  std::string chosen = gostr::trimSpace(skillPathArg);
  if (chosen.empty()) chosen = source.path;
  if (chosen.empty()) chosen = "SKILL.md";
  chosen = normalizeGitHubPath(chosen);
  const size_t slash = chosen.rfind('/');
  const std::string last = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  if (lowerASCII(last) != "skill.md") chosen = chosen.empty() ? "SKILL.md" : chosen + "/SKILL.md";
  return chosen;
}

void checkCommitID(const std::string& commit) {
  if (!isGitHubCommitID(commit)) throw Error("invalid GitHub commit " + quoteGo(commit));
}

}  // namespace

AgentSkill skillFromGitHubFile(const GitHubRepositorySource& source, const std::string& skillPath,
                               std::string_view text) {
  std::string id = lowerASCII(source.repo);
  if (const size_t s = skillPath.rfind('/'); s != std::string::npos) {
    const std::string folder = skillPath.substr(0, s);
    const std::string name =
        lowerASCII(folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1));
    if (isValidSkillID(name)) id = name;
  }
  try {
    return parseSkillFile(id, text);
  } catch (const Error& e) {
    throw Error("invalid GitHub skill file: " + e.message());
  }
}

std::string AgentSkillManager::resolveGitHubCommit(const GitHubRepositorySource& source) {
  if (isGitHubCommitID(source.ref)) return source.ref;
  const std::string url = origins_.api.text() + "/repos/" + source.owner + "/" + source.repo + "/commits/" +
                          pathEscape(source.ref.empty() ? "HEAD" : source.ref);
  try {
    return decodeGitHubCommitReply(githubGET(url, 1024, "application/vnd.github.sha"));
  } catch (const Error& e) {
    throw Error("resolve GitHub commit: " + e.message());
  }
}

// The repository's files at the source's ref (a commit id when it is to be cached): one recursive
// tree request, or, when the API refuses (rate limits are common), the archive the installation
// downloads anyway.
std::shared_ptr<const GitHubTree> AgentSkillManager::loadGitHubTree(const GitHubRepositorySource& source) {
  const bool pinned = isGitHubCommitID(source.ref);
  const std::string key = source.owner + "/" + source.repo + "@" + source.ref;
  std::lock_guard lock(githubTreeMu_);
  std::shared_ptr<const GitHubTree> tree;
  if (pinned) {
    if (auto hit = githubTreeCache_.get(key)) return hit;
    const std::string url = origins_.api.text() + "/repos/" + source.owner + "/" + source.repo + "/git/trees/" +
                            source.ref + "?recursive=1";
    try {
      tree = std::make_shared<const GitHubTree>(
          decodeGitHubTreeReply(githubGET(url, kGitHubTreeReplyBytes, "application/vnd.github+json")));
    } catch (const Error&) {
      // Answered from the archive below.
    }
  }
  if (!tree) {
    auto data = loadGitHubArchive(source);
    GitHubTree fromArchive;
    try {
      walkZipArchive(*data, [&](const ZipEntry& e, const ZipReadFn&) {
        const std::string rel = archiveRelativePath(e.name);
        if (rel.empty()) return true;
        if (fromArchive.Entries.size() == kGitHubTreeEntries) {
          fromArchive.Truncated = true;
          return false;
        }
        fromArchive.Entries.push_back({rel, e.isDir ? "tree" : "blob", e.isDir ? 0 : e.size});
        return true;
      });
    } catch (const Error& e) {
      throw Error("open GitHub repository archive: " + e.message());
    }
    tree = std::make_shared<const GitHubTree>(std::move(fromArchive));
  }
  if (pinned) githubTreeCache_.put(key, tree);
  return tree;
}

GitHubSkillPackageListing AgentSkillManager::ListGitHubSkillPackage(const std::string& sourceURL,
                                                                    const std::string& skillPath,
                                                                    const std::string& commit) {
  const GitHubRepositorySource source = parseGitHubRepositorySource(sourceURL, origins_);
  GitHubSkillPackageListing out;
  out.Repository = source.owner + "/" + source.repo;
  out.Ref = source.ref;
  out.SkillPath = chosenSkillPath(source, skillPath);
  GitHubRepositorySource at = source;
  if (!commit.empty()) {
    checkCommitID(commit);
    at.ref = out.Commit = commit;
  } else {
    try {
      at.ref = out.Commit = resolveGitHubCommit(source);
    } catch (const Error&) {
      // Without the API the archive of the ref still lists the package; the installation then
      // takes the ref as it is, as it does when nothing was shown.
    }
  }
  const auto tree = loadGitHubTree(at);
  const bool found = std::any_of(tree->Entries.begin(), tree->Entries.end(),
                                 [&](const GitHubTreeEntry& e) { return e.Type == "blob" && e.Path == out.SkillPath; });
  if (!found && !tree->Truncated) throw Error("GitHub repository path " + quoteGo(out.SkillPath) + " does not exist");
  out.Files = skillPackageFiles(*tree, out.SkillPath);
  out.Complete = !tree->Truncated;
  // The installer's own check of the header, so the question never offers what it would refuse.
  GitHubRepositoryInspection file;
  try {
    file = inspectGitHubPath(at, out.SkillPath);
  } catch (const Error& e) {
    throw Error("read GitHub skill " + quoteGo(out.SkillPath) + ": " + e.message());
  }
  if (file.Type != "file") throw Error("GitHub skill path " + quoteGo(out.SkillPath) + " is not a file");
  try {
    skillFromGitHubFile(source, out.SkillPath, file.Content);
  } catch (const Error& e) {
    out.Refusal = e.message();
  }
  return out;
}

AgentSkill AgentSkillManager::InstallPackageFromGitHub(const std::string& sourceURL, const std::string& skillPathArg,
                                                       const std::string& commit) {
  GitHubRepositorySource source = parseGitHubRepositorySource(sourceURL, origins_);
  const std::string chosen = chosenSkillPath(source, skillPathArg);
  if (!commit.empty()) {
    checkCommitID(commit);
    source.ref = commit;
  }

  GitHubRepositoryInspection found;
  try {
    // A skill in a folder brings its folder's files, so the archive is downloaded anyway and has
    // the skill file too; only a skill at the root is read on its own.
    found = chosen.find('/') != std::string::npos ? inspectGitHubArchive(source, chosen)
                                                  : inspectGitHubPath(source, chosen);
  } catch (const Error& e) {
    throw Error("inspect GitHub skill " + quoteGo(chosen) + ": " + e.message());
  }
  if (found.Type != "file") throw Error("GitHub skill path " + quoteGo(chosen) + " is not a file");

  AgentSkill skill = skillFromGitHubFile(source, chosen, found.Content);
  skill.Enabled = true;
  const auto files = downloadGitHubSkillResources(source, chosen, found.Content);
  return installSkillPackage(skill, files);
}

AgentSkill AgentSkillManager::InstallFromGitHub(const std::string& sourceURL) {
  return InstallPackageFromGitHub(sourceURL, "");
}

AgentSkill AgentSkillManager::installSkillPackage(const AgentSkill& input,
                                                  const std::map<std::string, std::string>& files) {
  // Every path checked before anything is written: the package goes in whole or not at all.
  std::vector<std::pair<std::vector<std::string>, const std::string*>> entries;
  for (const auto& [rel, bytes] : files) {
    safePackagePath(root_, rel);  // the same refusal as at the write, before the store is touched
    const std::string clean = normalizeGitHubPath(rel);
    checkPackagePathLimits(clean);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t slash = clean.find('/', start);
      parts.push_back(clean.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    entries.emplace_back(std::move(parts), rel == "SKILL.md" ? nullptr : &bytes);
  }
  AgentSkill skill = input;
  skill.Enabled = true;
  std::unique_lock lock(mu_);
  createRoot();
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? input.ID : input.ID + "-" + std::to_string(n);
    if (candidate.size() > 64) candidate = "skill-" + std::to_string(n);
    if (!pathExists(root_ / candidate)) {
      skill.ID = candidate;
      break;
    }
  }
  validateAgentSkill(skill);
  const std::string skillText = formatSkillFile(skill);
  // Staged in a working folder of the installer's own, marked as such until it is placed, so a
  // sweep tells one a killed install left by its mark, never by its name.
  HeldWorkFolder held(root_, kStagingPrefix);
  const fs::path staging = held.path();
  struct Cleanup {
    fs::path dir;
    bool placed = false;
    ~Cleanup() {
      if (placed) return;
      std::error_code ec;
      removeTree(dir, ec);
    }
  } cleanup{staging};
  ::fchmod(held.fd(), 0755);
  FileDescriptor stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stagingFd) throw Error(osError("open", staging, errno));
  for (const auto& [parts, bytes] : entries) {
    const std::string& content = bytes ? *bytes : skillText;
    // Folders one step at a time from the one opened last: linear in the depth, and never through
    // a link (the staging folder is new and ours, so anything unexpected in it is refused).
    fs::path target = staging;
    FileDescriptor folder;
    int at = stagingFd.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      target /= parts[i];
      folder = openFolderAt(at, parts[i], true, target);
      at = folder.get();
    }
    target /= parts.back();
    FileDescriptor fd(::openat(at, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw Error(osError("open", target, errno));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(osError("write", target, errno));
      done += static_cast<size_t>(n);
    }
  }
  stagingFd.reset();
  const fs::path finalDir = root_ / skill.ID;
  try {
    held.placeAs(skill.ID);
  } catch (const Error& e) {
    throw Error("install skill package: " + e.message());
  }
  cleanup.placed = true;
  struct stat st {};
  skill.UpdatedAt = ::lstat((finalDir / "SKILL.md").c_str(), &st) == 0 ? modifiedMillis(st) : 0;
  return skill;
}

// ---- skill resources --------------------------------------------------------------------------------------------

std::vector<std::string> AgentSkillManager::ListSkillResources(const std::string& id) {
  GetEnabled(id);
  std::shared_lock lock(mu_);
  const fs::path dir = root_ / id;
  std::vector<std::string> out;
  std::error_code ec;
  // Links are not followed and not listed: only regular files are resources.
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) throw Error(osError("open", dir, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(osError("read", dir, ec.value()));
    const fs::file_status st = it->symlink_status();
    if (!fs::is_regular_file(st)) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (lowerASCII(rel) == "skill.md") continue;
    out.push_back(rel);
    if (out.size() > kSkillResourcesListed) throw Error("skill " + quoteGo(id) + " has too many resources");
  }
  if (ec) throw Error(osError("read", dir, ec.value()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string AgentSkillManager::ReadSkillResource(const std::string& id, const std::string& path) {
  GetEnabled(id);
  std::string rel;
  try {
    rel = normalizeGitHubPath(path);
  } catch (const Error&) {
    throw Error("invalid skill resource path");
  }
  if (rel.empty() || lowerASCII(rel) == "skill.md") throw Error("invalid skill resource path");
  const std::string tooLarge =
      "skill resource must be a text file no larger than " + std::to_string(kSkillResourceReadBytes) + " bytes";
  fs::path target;
  FileDescriptor file;
  {
    // Only the open happens under the lock; the read comes after it.
    std::shared_lock lock(mu_);
    const fs::path base = root_ / id;
    target = safePackagePath(base, rel);
    // Walk down without following links, so a link placed in the skill folder leads nowhere.
    FileDescriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) throw Error("read skill resource: " + osError("open", base, errno));
    const fs::path relPath = target.lexically_relative(fs::absolute(base).lexically_normal());
    std::vector<std::string> parts;
    for (const auto& p : relPath) parts.push_back(p.string());
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // Without blocking: a FIFO answers at once (and is then refused as no regular file).
      FileDescriptor next(::openat(dir.get(), parts[i].c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY)));
      if (!next) {
        if (errno == ELOOP || errno == ENOTDIR) throw Error(tooLarge);
        throw Error("read skill resource: " + osError("open", target, errno));
      }
      (last ? file : dir) = std::move(next);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw Error("read skill resource: " + osError("stat", target, errno));
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSkillResourceReadBytes)) throw Error(tooLarge);
  }
  std::string text;
  try {
    text = readAllFrom(file.get(), target, kSkillResourceReadBytes);
  } catch (const Error& e) {
    throw Error("read skill resource: " + e.message());
  }
  if (text.size() > kSkillResourceReadBytes) throw Error(tooLarge);
  if (text.find('\0') != std::string::npos) throw Error("binary skill resources cannot be read as instructions");
  return text;
}

}  // namespace tarvio
