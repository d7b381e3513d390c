/*
 * Builds and checks the private folder from which HTML scenes are rendered: a Node.js binary, npm
 * packages and a browser, described by a runtime.json. Status only reads that manifest and the
 * disk, while Ensure holds a mutex, returns early when Status says ready, and otherwise fills a
 * staging folder step by step. Node is copied from the existing runtime when present or else
 * downloaded, checked and unpacked; npm then adds the packages, and the installed CLI fetches the
 * browser. Each step runs what the previous one left in staging, so their order is fixed. The
 * manifest is written last, just before staging replaces the root.
 */
#include "generation/hyperframes_runtime_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/generation_process.h"
#include "generation/generation_renderer_selection.h"
#include "platform/crypto.h"
#include "platform/file_checks.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/safe_extract.h"
#include "platform/user_dirs.h"
#include "projects/project_file_service.h"
#include "util/go_strings.h"
#include "util/hex.h"
#include "util/json_io.h"

// POSIX leaves the declaration of environ to the program; environmentWith walks it.
extern char** environ;

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// 2 MiB, the limit handed to readAll for the checksum list, which is held in memory as one string.
constexpr size_t kChecksumListLimit = 2097152;
// Limit on how much of a failed command's output goes into the error message.
constexpr size_t kInstallOutputLimit = 1200;

// Used both as the last part of the download URL and as the name looked up in the checksum list,
// so it must match the published file name exactly, here node-v22.14.0-linux-x64.tar.gz.
std::string nodeArchiveName() { return std::string("node-v") + kHyperframesNodeVersion + "-linux-x64.tar.gz"; }
// The single folder that the archive unpacks to: the archive's name without .tar.gz.
std::string nodeArchiveTop() { return std::string("node-v") + kHyperframesNodeVersion + "-linux-x64"; }

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// True for whatever exists and is not a folder, after following links; a failed lookup gives
// false.
bool isFile(const std::string& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

void report(const RendererInstallProgress& progress, int percent, const std::string& message) {
  if (progress) progress(percent, message);
}

// This and the next three paths are relative to whichever root is passed, so the same layout is
// checked in staging during an install and in the final folder afterwards.
std::string cliPathIn(const std::string& root) { return join(root, "node_modules/hyperframes/bin/hyperframes.mjs"); }
std::string gsapPathIn(const std::string& root) { return join(root, "node_modules/gsap/dist/gsap.min.js"); }
std::string threePathIn(const std::string& root) { return join(root, "node_modules/three/build/three.min.js"); }
std::string npmPathIn(const std::string& root) { return join(root, "node_modules/npm/bin/npm-cli.js"); }

// The status line as Go prints it ("404 Not Found"), the reason phrase taken from the standard
// list since the transport does not keep the server's; an unknown code has none.
std::string statusText(int code) {
  switch (code) {
    case 100:
      return "100 Continue";
    case 101:
      return "101 Switching Protocols";
    case 102:
      return "102 Processing";
    case 103:
      return "103 Early Hints";
    case 200:
      return "200 OK";
    case 201:
      return "201 Created";
    case 202:
      return "202 Accepted";
    case 203:
      return "203 Non-Authoritative Information";
    case 204:
      return "204 No Content";
    case 205:
      return "205 Reset Content";
    case 206:
      return "206 Partial Content";
    case 207:
      return "207 Multi-Status";
    case 208:
      return "208 Already Reported";
    case 226:
      return "226 IM Used";
    case 300:
      return "300 Multiple Choices";
    case 301:
      return "301 Moved Permanently";
    case 302:
      return "302 Found";
    case 303:
      return "303 See Other";
    case 304:
      return "304 Not Modified";
    case 305:
      return "305 Use Proxy";
    case 307:
      return "307 Temporary Redirect";
    case 308:
      return "308 Permanent Redirect";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 402:
      return "402 Payment Required";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 406:
      return "406 Not Acceptable";
    case 407:
      return "407 Proxy Authentication Required";
    case 408:
      return "408 Request Timeout";
    case 409:
      return "409 Conflict";
    case 410:
      return "410 Gone";
    case 411:
      return "411 Length Required";
    case 412:
      return "412 Precondition Failed";
    case 413:
      return "413 Request Entity Too Large";
    case 414:
      return "414 Request URI Too Long";
    case 415:
      return "415 Unsupported Media Type";
    case 416:
      return "416 Requested Range Not Satisfiable";
    case 417:
      return "417 Expectation Failed";
    case 418:
      return "418 I'm a teapot";
    case 421:
      return "421 Misdirected Request";
    case 422:
      return "422 Unprocessable Entity";
    case 423:
      return "423 Locked";
    case 424:
      return "424 Failed Dependency";
    case 425:
      return "425 Too Early";
    case 426:
      return "426 Upgrade Required";
    case 428:
      return "428 Precondition Required";
    case 429:
      return "429 Too Many Requests";
    case 431:
      return "431 Request Header Fields Too Large";
    case 451:
      return "451 Unavailable For Legal Reasons";
    case 500:
      return "500 Internal Server Error";
    case 501:
      return "501 Not Implemented";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    case 505:
      return "505 HTTP Version Not Supported";
    case 506:
      return "506 Variant Also Negotiates";
    case 507:
      return "507 Insufficient Storage";
    case 508:
      return "508 Loop Detected";
    case 510:
      return "510 Not Extended";
    case 511:
      return "511 Network Authentication Required";
    default:
      // A code outside the list still gives a readable text: 299 becomes "299 status code 299".
      return std::to_string(code) + " status code " + std::to_string(code);
  }
}

// Sends a GET and accepts status 200 alone; other 2xx codes such as 204 or 206 throw too, because
// callers need the complete body.
HttpResponse get(const HttpClient& client, const Context& ctx, const std::string& url) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  HttpResponse resp = client.send(std::move(req));
  if (resp.status != 200) throw Error("download failed: " + statusText(resp.status));
  return resp;
}

// Downloads url into path (created or truncated), reporting (bytes so far, total or -1) after
// every read that brought data.
void download(const HttpClient& client, const Context& ctx, const std::string& url, const std::string& path,
              const std::function<void(int64_t, int64_t)>& onRead) {
  // The status is checked before the file is opened, so a refused download does not truncate a
  // file already at path.
  HttpResponse resp = get(client, ctx, url);
  const int64_t total = resp.contentLength();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("open " + path + ": " + std::strerror(errno));
  int64_t downloaded = 0;
  std::string failure;
  try {
    std::vector<char> buf(1 << 16);
    while (true) {
      size_t n = resp.body.read(buf.data(), buf.size());
      if (n == 0) break;
      size_t off = 0;
      // write may take fewer bytes than it was offered, so the loop goes on from off until the
      // whole chunk is on its way; a call interrupted by a signal is simply repeated.
      while (off < n) {
        ssize_t w = ::write(fd, buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw Error("write " + path + ": " + std::strerror(errno));
        off += static_cast<size_t>(w);
      }
      // Counted only after the chunk is fully written, so the progress figure never runs ahead of
      // the file.
      downloaded += static_cast<int64_t>(n);
      if (onRead) onRead(downloaded, total);
    }
  } catch (...) {
    ::close(fd);
    // The descriptor is a plain int with no owner, so it is closed by hand before the error goes
    // on. The partial file stays where it is.
    throw;
  }
  // Some file systems report a failed write only at close, so on the success path its result
  // decides whether the download counts.
  if (::close(fd) != 0) throw Error("close " + path + ": " + std::strerror(errno));
}

std::string fetch(const HttpClient& client, const Context& ctx, const std::string& url, size_t limit) {
  HttpResponse resp = get(client, ctx, url);
  return resp.body.readAll(limit);
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("open " + path + ": " + std::strerror(errno));
  crypto::SHA256Stream md;
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the fail state, yet gcount still holds the tail,
  // which is hashed before the condition is tested again. A file of 100000 bytes is hashed as
  // 65536 and then 34464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) md.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends on an ordinary end of file; only bad() marks a real read error, without
  // which a truncated read would yield a digest of part of the file.
  if (in.bad()) throw Error("read " + path + ": " + std::strerror(errno));
  const std::string digest = md.finish();
  return hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The casts keep bytes above 127 from reaching tolower as negative values, which is undefined
// behaviour.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Go's strings.Fields over ASCII white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    // After trailing white space i and j both stand at the end, and this test keeps an empty field
    // from being added. "ab12  name\r" gives exactly two fields, so a list with CRLF line ends
    // still matches.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The regular file `name` in the folder open as dirFd, opened without following a link; an empty
// descriptor for anything else (a link, a fifo, a socket), which a copy skips.
FileDescriptor openRegularSource(int dirFd, const std::string& name, const std::string& shown, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a fifo that has no writer; O_NOFOLLOW makes a link
  // fail with ELOOP, which is turned into the empty result below.
  FileDescriptor in(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    if (errno == ELOOP) return in;
    throw Error("open " + shown + ": " + std::strerror(errno));
  }
  // The type and mode are taken from the open descriptor, so they belong to the very file that
  // will be read even if the name is replaced meanwhile. The caller's st is overwritten.
  if (::fstat(in.get(), &st) != 0) throw Error("stat " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) in.reset();
  return in;
}

// A copy keeps the source's mode, less the umask, so a program stays runnable and a private file
// private. Flushed with the whole runtime, not one file at a time.
FileMode copiedMode(const struct stat& st) { return FileMode{static_cast<unsigned>(st.st_mode & 0777), false, false}; }

// Single-file copy through the writer, parents made; the source's link is never followed.
void copyFile(const std::string& source, const std::string& dest) {
  const fs::path from(source);
  // A bare file name has an empty parent, so the current folder is opened instead. Links in the
  // parent path are followed; only the last component is opened without following.
  const FileDescriptor folder(
      ::open(from.parent_path().empty() ? "." : from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw Error("open " + source + ": " + std::strerror(errno));
  struct stat st {};
  const FileDescriptor in = openRegularSource(folder.get(), from.filename().string(), source, st);
  // A tree copy skips such an entry, but here the caller asked for this one file, so its absence
  // has to be an error.
  if (!in) throw Error("open " + source + ": not a regular file");
  std::error_code ec;
  makeFolders(fs::path(dest).parent_path(), ec);
  if (ec) throw Error("mkdir " + fs::path(dest).parent_path().string() + ": " + ec.message());
  copyFileFrom(dest, in.get(), copiedMode(st));
}

// Copies what the folder open as fromFd holds into `to`, in lexical order, depth first. Folders
// are made as the writer makes its own; a link or anything but a file or folder is not copied:
// the runtime's folders (npm, the browser) hold none it needs, and one would lead the copy out.
void copyTreeAt(int fromFd, const fs::path& shown, const WriteFolder& to) {
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and fromFd
    // stays usable for the openat calls below. Both share one read position, hence the rewind
    // before reading.
    const int own = ::dup(fromFd);
    DIR* d = own < 0 ? nullptr : ::fdopendir(own);
    if (!d) {
      // Saved before close, which may change errno.
      const int err = errno;
      if (own >= 0) ::close(own);
      throw Error("walk " + shown.string() + ": " + std::strerror(err));
    }
    ::rewinddir(d);
    // All names are gathered and the listing closed before descending, so recursion does not keep
    // a directory stream open per level, and the names can be sorted.
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = (shown / name).string();
    struct stat st {};
    // The entry itself is examined, not what it points to, so a link matches neither branch below
    // and is left out.
    if (::fstatat(fromFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw Error("stat " + entry + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW again, because the entry may have become a link since the stat; that makes the
      // open fail instead of leading the walk elsewhere.
      const FileDescriptor sub(::openat(fromFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) throw Error("open " + entry + ": " + std::strerror(errno));
      copyTreeAt(sub.get(), shown / name, to.ownSubfolder(name));
    } else if (S_ISREG(st.st_mode)) {
      // st is refreshed here from the opened file, so the copied mode is that of the content
      // actually read. An entry that stopped being a regular file in between is skipped.
      const FileDescriptor in = openRegularSource(fromFd, name, entry, st);
      if (in) to.copyFrom(name, in.get(), copiedMode(st));
    }
  }
}

void makeDir(const std::string& dir) {
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("mkdir " + dir + ": " + ec.message());
}

// Renaming works only within one file system, which holds for the callers here since both paths
// lie under staging.
void renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw Error("rename " + from + " " + to + ": " + ec.message());
}

// Moves every entry of `from` into `to` by renaming.
void moveDirectoryContents(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    renamePath(e.path().string(), join(to, e.path().filename().string()));
  }
  // ec is set only by opening the folder: on failure the loop body never runs and the error
  // surfaces here. A failure while stepping through the entries throws from the loop itself.
  if (ec) throw Error("read " + from + ": " + ec.message());
}

// Standard output alone of a short command, ended with its whole tree like every renderer child.
std::string runForStdout(const Context& ctx, const std::vector<std::string>& argv) {
  // Only standard output is returned, so the caller can parse it without warnings from standard
  // error mixed in. A nonzero exit code throws even if something was printed.
  ProcessOptions opts;
  opts.argv = argv;
  opts.captureStdout = true;
  opts.newProcessGroup = true;
  opts.containTree = true;
  Process p(std::move(opts));
  ProcessResult r = p.wait(ctx);
  if (r.exitCode != 0) throw Error(generationExitText(r.exitCode, r.termSignal));
  return r.stdoutText;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Drops each inherited entry of that name, so the child sees only the value appended below.
    // The name is compared up to the first '=', so a longer variable name sharing the prefix is
    // kept.
    if (kv.substr(0, kv.find('=')) == name) continue;
    env.emplace_back(kv);
  }
  env.push_back(name + "=" + value);
  return env;
}

// A folder holds this runtime when its runtime.json reads as our manifest (of any versions, so an
// older runtime is still replaced).
bool holdsManifest(const std::string& root) {
  // Missing, undecodable or wrongly typed manifests all answer false, as does one without a
  // hyperframesVersion. The folder helper receives this as its test, so loosening it widens what
  // may be removed.
  try {
    return !readHyperframesRuntimeManifest(root).hyperframesVersion.empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ready, installing and runtimeDir are written unconditionally, so a reader can rely on these
// keys; the other strings appear only when set.
nlohmann::ordered_json toJson(const HyperframesRuntimeStatus& s) {
  nlohmann::ordered_json j;
  j["ready"] = s.ready;
  j["installing"] = s.installing;
  j["runtimeDir"] = s.runtimeDir;
  if (!s.nodePath.empty()) j["nodePath"] = s.nodePath;
  if (!s.cliPath.empty()) j["cliPath"] = s.cliPath;
  if (!s.browserPath.empty()) j["browserPath"] = s.browserPath;
  if (!s.message.empty()) j["message"] = s.message;
  return j;
}

hyperframesRuntimeManifest readHyperframesRuntimeManifest(const std::string& root) {
  nlohmann::ordered_json j = jsonio::readFile(join(root, "runtime.json"));
  if (!j.is_object()) throw Error("runtime.json is not an object");
  hyperframesRuntimeManifest m;
  // A missing or null key becomes an empty string, which cannot equal a pinned version, so Status
  // reports an incomplete runtime that can be repaired. A value of another type throws.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(std::string("runtime.json: ") + key + " is not a string");
    return it->get<std::string>();
  };
  m.nodeVersion = text("nodeVersion");
  m.hyperframesVersion = text("hyperframesVersion");
  m.gsapVersion = text("gsapVersion");
  m.threeVersion = text("threeVersion");
  m.browserPath = text("browserPath");
  return m;
}

std::string ManagedHyperframesRuntimeDir() {
  return managedRuntimeDir("HYPERFRAMES_RUNTIME_DIR", fs::path("kestrivo-tool") / "hyperframes" / "linux-amd64" / "v1");
}

std::string defaultHyperframesNodeDistBase() {
  const char* env = std::getenv("HYPERFRAMES_NODE_DIST_BASE");
  // Trailing slashes are removed because installNode appends "/dist/v...". A value made only of
  // spaces or slashes ends up empty and falls back to the default. A distBase passed straight to
  // the constructor does not go through this trimming.
  std::string configured = gostr::trimSpace(env ? env : "");
  while (!configured.empty() && configured.back() == '/') configured.pop_back();
  return configured.empty() ? kDefaultNodeDistBase : configured;
}

HyperframesRuntimeManager::HyperframesRuntimeManager(std::string root, std::shared_ptr<HttpClient> client,
                                                     std::string distBase)
    : folder_{std::move(root), ".hyperframes-runtime-staging", "hyperframes\n",
              "refusing to remove unmanaged runtime path", holdsManifest},
      client_(std::move(client)),
      distBase_(std::move(distBase)) {
  // The install steps dereference client_ without a check, so it must not stay null.
  if (!client_) client_ = std::make_shared<HttpClient>();
}

HyperframesRuntimeManager::~HyperframesRuntimeManager() = default;

HyperframesRuntimeStatus HyperframesRuntimeManager::Status() const {
  const std::string& root = folder_.root;
  HyperframesRuntimeStatus st;
  st.runtimeDir = root;
  st.installing = installing_.load();
  hyperframesRuntimeManifest m;
  try {
    m = readHyperframesRuntimeManifest(root);
  } catch (const std::exception&) {
    // Without a readable manifest the paths stay empty, so toJson leaves them out; the message
    // says the components will be downloaded on first use.
    st.message = "首次使用时将下载 HyperFrames 渲染组件";
    return st;
  }
  st.nodePath = join(root, "node");
  st.cliPath = cliPathIn(root);
  st.browserPath = m.browserPath;
  // Versions must equal the pinned constants, so raising one makes an installed runtime unready
  // and the next Ensure rebuilds it. The manifest's browser path is absolute, so a runtime folder
  // moved elsewhere fails the pathInside test and is rebuilt as well.
  st.ready = m.nodeVersion == kHyperframesNodeVersion && m.hyperframesVersion == kHyperframesVersion &&
             m.gsapVersion == kHyperframesGsapVersion && m.threeVersion == kHyperframesThreeVersion &&
             exists(st.nodePath) && exists(st.cliPath) && exists(gsapPathIn(root)) && exists(threePathIn(root)) &&
             !m.browserPath.empty() && pathInside(m.browserPath, root) && exists(m.browserPath);
  st.message = st.ready ? "HyperFrames 渲染环境已准备完成" : "检测到渲染环境不完整，将自动修复缺失组件";
  return st;
}

// Answers false before copying anything, so installNode then starts on an untouched staging
// folder. The files are copied, not moved, because the old runtime must stay whole until the swap.
bool HyperframesRuntimeManager::reuseNodeRuntime(const std::string& staging) {
  const std::string node = join(folder_.root, "node");
  if (!isFile(node) || !isFile(npmPathIn(folder_.root))) return false;
  copyFile(node, join(staging, "node"));
  copyDirectory(join(folder_.root, "node_modules/npm"), join(staging, "node_modules/npm"));
  return true;
}

HyperframesRuntimeStatus HyperframesRuntimeManager::Ensure(const Context& ctx,
                                                           const RendererInstallProgress& progress) {
  std::lock_guard lock(mu_);
  // Checked under the lock, so a caller that waited for another install finds its result and does
  // not repeat the work.
  HyperframesRuntimeStatus current = Status();
  if (current.ready) return current;

  InstallingFlag installing(installing_);
  report(progress, 2, "正在检查 HyperFrames 渲染环境");
  RuntimeStaging stage(folder_);
  const std::string& staging = stage.path();
  makeDir(staging);
  // The marker goes in before any other content, because a staging folder that has content but no
  // marker is refused by the removal rules, and a broken-off install would then block later ones.
  stage.mark();

  if (reuseNodeRuntime(staging)) {
    report(progress, 8, "正在复用已下载的 Node 运行时");
  } else {
    report(progress, 8, "正在下载 Node 运行时");
    installNode(ctx, staging, progress);
  }
  report(progress, 42, "正在安装 HyperFrames 渲染组件");
  installHyperframesPackage(ctx, staging);
  report(progress, 72, "正在下载渲染浏览器");
  const std::string browserName = installHyperframesBrowser(ctx, staging);

  nlohmann::ordered_json manifest;
  manifest["nodeVersion"] = kHyperframesNodeVersion;
  manifest["hyperframesVersion"] = kHyperframesVersion;
  manifest["gsapVersion"] = kHyperframesGsapVersion;
  manifest["threeVersion"] = kHyperframesThreeVersion;
  // Names the final root, not staging, since the folder is swapped into that place; the path
  // becomes valid only after swapIn.
  manifest["browserPath"] = join(join(folder_.root, "browser"), browserName);
  // Written after every install step has succeeded, so a staging folder left by a failed step has
  // no manifest of its own.
  writeJsonFile(join(staging, "runtime.json"), manifest, 0644);
  report(progress, 92, "正在完成渲染环境配置");

  // Last chance to cancel: up to here the old runtime has not been touched.
  ctx.check();
  stage.swapIn();
  report(progress, 100, "HyperFrames 渲染环境已准备完成");
  // Read back from disk, so the caller gets what is really there instead of an assumed success.
  return Status();
}

void HyperframesRuntimeManager::installNode(const Context& ctx, const std::string& staging,
                                            const RendererInstallProgress& progress) {
  const std::string base = distBase_ + "/dist/v" + kHyperframesNodeVersion;
  const std::string archiveName = nodeArchiveName();
  const std::string archivePath = join(staging, archiveName);
  // Maps the download onto 8 to 32 percent: half of the bytes gives 12 + 8 = 20. Multiplying
  // before dividing keeps the integer result from dropping to 0. With an unknown total (-1) or 0
  // nothing is reported, which also avoids a division by zero.
  download(*client_, ctx, base + "/" + archiveName, archivePath, [&](int64_t done, int64_t total) {
    if (total > 0) report(progress, static_cast<int>(done * 24 / total + 8), "正在下载 Node 运行时");
  });
  std::string list;
  try {
    // Fetched from the same release folder as the archive, so a mirror set as distBase has to
    // carry both.
    list = fetch(*client_, ctx, base + "/SHASUMS256.txt", kChecksumListLimit);
  } catch (const std::exception& e) {
    throw wrap("download Node checksum list", e);
  }
  // Must come before unpacking, so an archive that does not match its digest is never extracted.
  verifyNodeArchive(list, archiveName, archivePath);
  try {
    extractHyperframesZip(archivePath, staging, ctx);
  } catch (const std::exception& e) {
    throw wrap("extract Node runtime", e);
  }
  const std::string top = join(staging, nodeArchiveTop());
  if (!isFile(join(top, "bin/node"))) throw Error("Node runtime is incomplete");
  // The archive's layout (bin/node, lib/node_modules/npm) becomes the runtime's: node and
  // node_modules/npm at the top.
  renamePath(join(top, "bin/node"), join(staging, "node"));
  // Absent modules are no error at this point; installHyperframesPackage stops later when it finds
  // no npm.
  if (exists(join(top, "lib/node_modules"))) {
    makeDir(join(staging, "node_modules"));
    moveDirectoryContents(join(top, "lib/node_modules"), join(staging, "node_modules"));
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(top, ec)) {
    const std::string name = e.path().filename().string();
    // What was needed from these two has been moved already; the rest of them is deleted together
    // with top.
    if (name == "bin" || name == "lib") continue;
    renamePath(e.path().string(), join(staging, name));
  }
  if (ec) throw Error("read " + top + ": " + ec.message());
  fs::remove_all(top, ec);
  if (ec) throw Error("remove " + top + ": " + ec.message());
  // staging becomes the runtime as it stands, so the archive would otherwise be kept in it for
  // good.
  fs::remove(archivePath, ec);
  if (ec) throw Error("remove " + archivePath + ": " + ec.message());
}

void HyperframesRuntimeManager::installHyperframesPackage(const Context& ctx, const std::string& staging) {
  const std::string node = join(staging, "node");
  const std::string npm = npmPathIn(staging);
  // Both ways of filling staging, reuse and download, meet here, so the precondition for running
  // npm is tested once for both.
  if (!isFile(node) || !isFile(npm)) throw Error("Node runtime does not contain npm");
  // npm prunes what the prefix's package.json does not list, npm itself included, which would
  // leave no npm for a later repair to reuse; a copy outside node_modules puts it back.
  const std::string npmDir = join(staging, "node_modules/npm");
  // Lies beside node_modules, where npm's pruning does not reach it, and on the same file system,
  // so it can be renamed back.
  const std::string npmKept = join(staging, ".npm-kept");
  copyDirectory(npmDir, npmKept);
  // onnxruntime-node's install script fetches a GPU build from a host of its own; the renderer
  // never uses it.
  GenerationCommandResult r = runGenerationCommand(
      ctx, node,
      {npm, "install", "--prefix", staging, "--omit=dev", "--no-audit", "--no-fund", "--save-exact",
       std::string("hyperframes@") + kHyperframesVersion, std::string("gsap@") + kHyperframesGsapVersion,
       std::string("three@") + kHyperframesThreeVersion},
      "", environmentWith("ONNXRUNTIME_NODE_INSTALL", "skip"));
  // The head of the command's output is added because the error alone seldom tells why npm failed.
  if (r.error) {
    throw wrapText(
        "install HyperFrames: " + r.error->message() + ": " + generationOutputHead(r.output, kInstallOutputLimit),
        *r.error);
  }
  std::error_code ec;
  if (!isFile(npmPathIn(staging))) {
    // Pruning may leave part of the folder, and a rename onto a folder that is not empty fails.
    // The result is not checked here, since renamePath reports a leftover that is in the way.
    fs::remove_all(npmDir, ec);
    renamePath(npmKept, npmDir);
  } else {
    fs::remove_all(npmKept, ec);
    if (ec) throw Error("remove " + npmKept + ": " + ec.message());
  }
  // A successful exit of npm does not prove that the packages have the expected layout, so the
  // files used later are looked up themselves.
  if (!isFile(cliPathIn(staging))) throw Error("HyperFrames CLI installation is incomplete");
  if (!isFile(gsapPathIn(staging)) || !isFile(threePathIn(staging))) {
    throw Error("HyperFrames local animation dependencies are incomplete");
  }
}

std::string HyperframesRuntimeManager::installHyperframesBrowser(const Context& ctx, const std::string& staging) {
  const std::string node = join(staging, "node");
  const std::string cli = cliPathIn(staging);
  GenerationCommandResult r = runGenerationCommand(ctx, node, {cli, "browser", "ensure"}, "", std::nullopt);
  if (r.error) {
    throw wrapText("download HyperFrames browser: " + r.error->message() + ": " +
                       generationOutputHead(r.output, kInstallOutputLimit),
                   *r.error);
  }
  std::string printed;
  try {
    // The ensure command chooses where the browser goes, so its location is asked for in a second
    // call.
    printed = gostr::trimSpace(runForStdout(ctx, {node, cli, "browser", "path"}));
  } catch (const std::exception& e) {
    throw wrap("read HyperFrames browser path", e);
  }
  if (printed.empty() || !exists(printed)) throw Error("HyperFrames browser installation is incomplete");
  const fs::path executable(printed);
  // The whole folder around the executable is taken, since a browser needs the libraries and
  // resources lying next to it.
  copyDirectory(executable.parent_path().string(), join(staging, "browser"));
  const std::string name = executable.filename().string();
  // The copy leaves out links, so an executable that is itself a link would be missing from the
  // result; this catches it before the manifest names it.
  if (!exists(join(join(staging, "browser"), name))) throw Error("copy HyperFrames browser failed");
  return name;
}

void verifyNodeArchive(std::string_view checksumList, const std::string& archiveName, const std::string& archivePath) {
  std::string expected;
  bool found = false;
  size_t start = 0;
  // The bound includes size() so that text after the last newline is handled like a line. For "a
  // b\n" (size 4) start goes 0, 4, 5: the second pass sees an empty line and the third test ends
  // the loop.
  while (start <= checksumList.size() && !found) {
    size_t end = checksumList.find('\n', start);
    if (end == std::string_view::npos) end = checksumList.size();
    auto f = fields(checksumList.substr(start, end - start));
    // The name must match in full, so a line for another platform, or one whose name carries a
    // prefix such as '*', is passed over.
    if (f.size() == 2 && f[1] == archiveName) {
      expected = std::string(f[0]);
      found = true;
    }
    start = end + 1;
  }
  if (!found) throw Error("Node checksum list does not contain " + archiveName);
  if (!equalFold(sha256File(archivePath), expected)) throw Error("Node download checksum verification failed");
}

void extractHyperframesZip(const std::string& archive, const std::string& dest, const Context& ctx) {
  try {
    extractArchiveSafely(archive, dest, ctx);
  } catch (const Error& e) {
    // Only this one kind of error gets the fixed message; others, such as a damaged archive, pass
    // through unchanged.
    if (e.is(ErrUnsafeArchiveEntry)) throw Error("zip contains unsafe path");
    throw;
  }
}

void copyDirectory(const std::string& source, const std::string& dest) {
  makeDir(dest);
  // The source itself may be a link to a folder, since only entries below it are opened without
  // following. dest is made first, so a missing source leaves it behind empty.
  const FileDescriptor from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) throw Error("walk " + source + ": " + std::strerror(errno));
  copyTreeAt(from.get(), source, WriteFolder(dest));
}

}  // namespace tarvio
