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

#include "platform/http_client.h"
#include "platform/url.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

std::string osError(const std::string& op, const fs::path& path, int err) {
  return op + " " + path.string() + ": " + errnoMessage(err);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t modifiedMillis(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw Error(osError("stat", file, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Creates dir and any missing parents with mode 0755; throws the system's text.
void mkdirAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error(osError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) mkdirAll(dir.parent_path());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw Error(osError("mkdir", dir, errno));
}

// Reads a whole file; a link in its place is refused.
std::string readFileNoFollow(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error(osError("open", file, errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error(osError("read", file, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The steps of writing SKILL.md through a temporary file, each failure with its own context.
struct SkillWriteErrors {
  const char* create;
  const char* write;
  const char* chmod;
  const char* close;
  const char* rename;
};

// Writes dir/SKILL.md through SKILL-*.tmp in the same folder and a rename, so a reader sees the
// old file or the whole new one, never a torn one. The temporary file goes on every way out.
void writeSkillFile(const fs::path& dir, const std::string& text, const SkillWriteErrors& e) {
  std::string tmpl = (dir / "SKILL-XXXXXX.tmp").string();
  const int fd = ::mkstemps(tmpl.data(), 4);
  auto fail = [&](const char* context, const std::string& what) {
    if (context && *context) return Error(std::string(context) + what);
    return Error(what);
  };
  if (fd < 0) throw fail(e.create, osError("open", tmpl, errno));
  bool closed = false;
  auto cleanup = [&] {
    if (!closed) ::close(fd);
    ::unlink(tmpl.c_str());
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      cleanup();
      throw fail(e.write, osError("write", tmpl, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) {
    const int err = errno;
    cleanup();
    throw fail(e.chmod, osError("chmod", tmpl, err));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    cleanup();
    throw fail(e.write, osError("sync", tmpl, err));
  }
  closed = true;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw fail(e.close, osError("close", tmpl, err));
  }
  const fs::path target = dir / "SKILL.md";
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    throw fail(e.rename, "rename " + tmpl + " " + target.string() + ": " + errnoMessage(err));
  }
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

bool hasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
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
// neither is a skill, and nothing else would ever remove them.
void AgentSkillManager::removeLeftovers() {
  std::error_code ec;
  if (!isDirNoFollow(root_)) return;
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool dir = isDirNoFollow(it->path());
    if (name.rfind(".install-", 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      continue;
    }
    if (!dir || !isValidSkillID(name)) continue;
    std::error_code inner;
    for (auto f = fs::directory_iterator(it->path(), inner); !inner && f != fs::directory_iterator();
         f.increment(inner)) {
      const std::string file = f->path().filename().string();
      if (file.rfind("SKILL-", 0) == 0 && hasSuffix(file, ".tmp") && !isDirNoFollow(f->path())) {
        std::error_code rm;
        fs::remove(f->path(), rm);
      }
    }
  }
}

void AgentSkillManager::createRoot() {
  try {
    mkdirAll(root_);
  } catch (const Error& e) {
    throw Error("create skill directory: " + e.message());
  }
}

// ---- the store --------------------------------------------------------------------------------------------

AgentSkill AgentSkillManager::readSkillLocked(const std::string& id) {
  if (!isValidSkillID(id)) throw Error("skill id must use lowercase letters, digits, and hyphens");
  const fs::path file = root_ / id / "SKILL.md";
  std::string text;
  try {
    text = readFileNoFollow(file);
  } catch (const Error& e) {
    throw Error("read skill " + quoteGo(id) + ": " + e.message());
  }
  AgentSkill skill;
  try {
    skill = parseSkillFile(id, text);
  } catch (const Error& e) {
    throw Error("invalid skill " + quoteGo(id) + ": " + e.message());
  }
  try {
    skill.UpdatedAt = modifiedMillis(file);
  } catch (const Error&) {
    skill.UpdatedAt = 0;
  }
  return skill;
}

std::vector<AgentSkill> AgentSkillManager::listLocked() {
  createRoot();
  std::vector<std::string> ids;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) throw Error(osError("open", root_, errno));
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (isValidSkillID(name) && isDirNoFollow(root_ / name)) ids.push_back(name);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  std::vector<AgentSkill> out;
  for (const auto& id : ids) out.push_back(readSkillLocked(id));
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentSkill& a, const AgentSkill& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::vector<AgentSkill> AgentSkillManager::List() {
  std::unique_lock lock(mu_);
  return listLocked();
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
  std::shared_lock lock(mu_);
  return readSkillLocked(id);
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
  try {
    mkdirAll(dir);
  } catch (const Error& e) {
    throw Error("create skill " + quoteGo(skill.ID) + ": " + e.message());
  }
  writeSkillFile(
      dir, formatSkillFile(skill),
      {"create skill temp file: ", "write skill: ", "set skill permissions: ", "close skill: ", "save skill: "});
  skill.UpdatedAt = modifiedMillis(dir / "SKILL.md");
  return skill;
}

// Import and enable/disable write through the same temporary file and rename as a save: a torn
// SKILL.md would make every listing fail.
AgentSkill AgentSkillManager::saveLocked(AgentSkill skill) {
  validateAgentSkill(skill);
  const fs::path dir = root_ / skill.ID;
  mkdirAll(dir);
  writeSkillFile(dir, formatSkillFile(skill), {"", "", "", "", ""});
  skill.UpdatedAt = modifiedMillis(dir / "SKILL.md");
  return skill;
}

AgentSkill AgentSkillManager::Import(const std::string& rawPath) {
  const std::string trimmed = gostr::trimSpace(rawPath);
  if (trimmed.empty()) throw Error("skill file path is required");
  fs::path path;
  try {
    path = fs::absolute(trimmed);
  } catch (const std::exception& e) {
    throw Error(std::string("resolve skill path: ") + e.what());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error("read skill file: " + osError("stat", path, errno));
  if (S_ISDIR(st.st_mode) || lowerASCII(path.extension().string()) != ".md")
    throw Error("select a SKILL.md or Markdown skill file");
  if (st.st_size > kSkillFileMaxBytes) throw Error("skill file is too large");
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("read skill file: " + osError("open", path, errno));
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        throw Error("read skill file: " + osError("read", path, err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file grew after the size check: it is still too large.
      if (text.size() > static_cast<size_t>(kSkillFileMaxBytes)) {
        ::close(fd);
        throw Error("skill file is too large");
      }
    }
    ::close(fd);
  }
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

AgentSkill AgentSkillManager::SetEnabled(const std::string& id, bool enabled) {
  std::unique_lock lock(mu_);
  AgentSkill skill = readSkillLocked(id);
  skill.Enabled = enabled;
  return saveLocked(skill);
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
  fs::remove_all(dir, ec);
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

AgentSkill AgentSkillManager::InstallPackageFromGitHub(const std::string& sourceURL, const std::string& skillPathArg) {
  const GitHubRepositorySource source = parseGitHubRepositorySource(sourceURL, origins_);
  std::string chosen = gostr::trimSpace(skillPathArg);
  if (chosen.empty()) chosen = source.path;
  if (chosen.empty()) chosen = "SKILL.md";
  chosen = normalizeGitHubPath(chosen);
  const size_t slash = chosen.rfind('/');
  const std::string last = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  if (lowerASCII(last) != "skill.md") chosen = chosen.empty() ? "SKILL.md" : chosen + "/SKILL.md";

  GitHubRepositoryInspection found;
  try {
    found = inspectGitHubPath(source, chosen);
  } catch (const Error& e) {
    throw Error("inspect GitHub skill " + quoteGo(chosen) + ": " + e.message());
  }
  if (found.Type != "file") throw Error("GitHub skill path " + quoteGo(chosen) + " is not a file");

  std::string id = lowerASCII(source.repo);
  if (const size_t s = chosen.rfind('/'); s != std::string::npos) {
    const std::string folder = chosen.substr(0, s);
    const std::string name =
        lowerASCII(folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1));
    if (isValidSkillID(name)) id = name;
  }
  AgentSkill skill;
  try {
    skill = parseSkillFile(id, found.Content);
  } catch (const Error& e) {
    throw Error("invalid GitHub skill file: " + e.message());
  }
  skill.Enabled = true;
  const auto files = downloadGitHubSkillResources(source, chosen, found.Content);
  return installSkillPackage(skill, files);
}

AgentSkill AgentSkillManager::InstallFromGitHub(const std::string& sourceURL) {
  return InstallPackageFromGitHub(sourceURL, "");
}

AgentSkill AgentSkillManager::installSkillPackage(const AgentSkill& input,
                                                  const std::map<std::string, std::string>& files) {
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
  std::string tmpl = (root_ / ".install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw Error(osError("mkdir", tmpl, errno));
  const fs::path staging = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{staging};
  ::chmod(staging.c_str(), 0755);
  for (const auto& [rel, bytes] : files) {
    const bool isSkillFile = rel == "SKILL.md";
    const std::string& content = isSkillFile ? formatSkillFile(skill) : bytes;
    const fs::path target = safePackagePath(staging, rel);
    mkdirAll(target.parent_path());
    // O_EXCL and O_NOFOLLOW: the staging folder is ours and new, so anything already there is wrong.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(osError("open", target, errno));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        throw Error(osError("write", target, err));
      }
      done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
  }
  const fs::path finalDir = root_ / skill.ID;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, finalDir.c_str(), RENAME_NOREPLACE) != 0)
    throw Error("install skill package: rename " + staging.string() + " " + finalDir.string() + ": " +
                errnoMessage(errno));
  try {
    skill.UpdatedAt = modifiedMillis(finalDir / "SKILL.md");
  } catch (const Error&) {
    skill.UpdatedAt = 0;
  }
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
  std::shared_lock lock(mu_);
  const fs::path base = root_ / id;
  const fs::path target = safePackagePath(base, rel);
  const std::string tooLarge =
      "skill resource must be a text file no larger than " + std::to_string(kSkillResourceReadBytes) + " bytes";
  // Walk down without following links, so a link placed in the skill folder leads nowhere.
  int dirfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirfd < 0) throw Error("read skill resource: " + osError("open", base, errno));
  const fs::path relPath = target.lexically_relative(fs::absolute(base).lexically_normal());
  std::vector<std::string> parts;
  for (const auto& p : relPath) parts.push_back(p.string());
  int fd = -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int next = ::openat(dirfd, parts[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    const int err = errno;
    ::close(dirfd);
    if (next < 0) {
      if (err == ELOOP || err == ENOTDIR) throw Error(tooLarge);
      throw Error("read skill resource: " + osError("open", target, err));
    }
    if (last) {
      fd = next;
    } else {
      dirfd = next;
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw Error("read skill resource: " + osError("stat", target, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSkillResourceReadBytes)) {
    ::close(fd);
    throw Error(tooLarge);
  }
  std::string text;
  char buf[65536];
  while (text.size() <= kSkillResourceReadBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw Error("read skill resource: " + osError("read", target, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kSkillResourceReadBytes) throw Error(tooLarge);
  if (text.find('\0') != std::string::npos) throw Error("binary skill resources cannot be read as instructions");
  return text;
}

}  // namespace tarvio
