// The resource manager: catalogue, local status, where each kind of package goes and the install
// of a verified download. Its download queue is in resource_queue.cpp, its recovery in
// resource_recovery.cpp.
#include "resources/resource_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/http_client.h"
#include "platform/url.h"
#include "resources/archive_extract.h"
#include "resources/os_text.h"
#include "resources/ota_service.h"
#include "resources/resource_manager_internal.h"
#include "resources/resumable_download.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr auto kCatalogueTimeout = seconds(120);
// The folder sits inside each install root, so a package's record lives beside the files it
// describes.
constexpr const char* kMetadataFolder = ".resource-metadata";

// stat follows symbolic links, so a link to a filled file passes. A zero-length file counts as
// absent, as does a folder of that name.
bool nonEmptyFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// The generic files check: a file passes, a folder passes when it holds payload.
bool markerPresent(const fs::path& marker) {
  // An empty marker is what an invalid extractTo turns into; it must read as absent.
  if (marker.empty()) return false;
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  return resourceDirectoryHasPayload(marker);
}

// Puts hand-entered values into one form, so that " EXE " compares equal to "exe".
std::string lowerTrim(const std::string& s) { return gostr::toLower(gostr::trimSpace(s)); }

}  // namespace

ResourceManager::ResourceManager(std::string baseURL, LogFunc logFn, ResourceProgressFunc progressFn,
                                 ResourceManagerOptions options)
    : logFn_(logFn ? std::move(logFn) : noLog()), progressFn_(std::move(progressFn)), options_(std::move(options)) {
  // The other folders derive from this one, so a caller that passes its own exeDir moves the whole
  // installation there.
  exeDir_ = options_.exeDir.empty() ? applicationFolder() : options_.exeDir;
  dlenvDir_ = exeDir_ / "dlenv";
  cacheDir_ = exeDir_ / "resource-cache";
  // Folder creation is best effort here and its error is dropped. RememberDownload and
  // writeInstalledResource make the folders they need again before writing.
  std::error_code ec;
  makeFolders(dlenvDir_, ec);
  makeFolders(cacheDir_, ec);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  // With the trailing slashes gone, the base joins "/resource/list" through exactly one slash.
  baseURL_ = std::move(baseURL);
}

ResourceManager::~ResourceManager() {
  // Workers end at their next check of the stop signal; their download records stay.
  workers_.stopAndJoin();
}

std::shared_ptr<ResourceManager> NewResourceManager(std::string baseURL, LogFunc logFn, ResourceProgressFunc progressFn,
                                                    ResourceManagerOptions options) {
  return std::make_shared<ResourceManager>(std::move(baseURL), std::move(logFn), std::move(progressFn),
                                           std::move(options));
}

void ResourceManager::logf(const std::string& message) const {
  try {
    // The constructor puts noLog() in place of a missing log function, so this call needs no check
    // for an empty one.
    logFn_(message);
  } catch (const std::exception&) {
    // A log line that cannot be written changes nothing about the install.
  }
}

void ResourceManager::SetInstallGuard(std::function<void()> guard) {
  // enqueueDownload copies the guard under the shared side of this lock and calls the copy later,
  // so replacing it here cannot disturb a call that is already running.
  std::unique_lock lock(mu_);
  installGuard_ = std::move(guard);
}

// This is the path extractPackage installs the runtime-7zip program to. installDownloadedPackage
// asks here before it accepts a 7z archive.
bool ResourceManager::SevenZipReady() const { return nonEmptyFile(exeDir_ / "7zz"); }

// ---- Catalogue ----

std::vector<ResourcePackageInfo> ResourceManager::FetchRemoteResourceList(const Context& ctx, std::string platform,
                                                                          std::string arch) {
  // An explicit argument wins, then the manager's option, then the value of this machine. The same
  // order holds for arch below.
  if (platform.empty()) platform = options_.platform.empty() ? runtimeOS() : options_.platform;
  if (arch.empty()) arch = options_.arch.empty() ? runtimeArch() : options_.arch;
  // Without a backend there is nobody to ask: no request at all.
  if (gostr::trimSpace(baseURL_).empty()) throw Error("remoteServiceUrl 未配置");
  const std::string url = baseURL_ + "/resource/list?arch=" + queryEscape(arch) + "&platform=" + queryEscape(platform);
  HttpTextResponse reply;
  try {
    // A client is made for each request from the current base and encryption options.
    HttpClient client = NewBackendHTTPClient(baseURL_, kCatalogueTimeout, options_.encryption);
    reply = client.get(url, ctx);
  } catch (const std::exception& e) {
    // Failures of the request itself get this prefix. The status check stands outside the try, so
    // an HTTP error keeps its own text with the code and the reply body.
    throw wrap("请求资源列表失败", e);
  }
  if (reply.status >= 300) throw Error("HTTP " + std::to_string(reply.status) + ": " + reply.body);
  return parseResourceList(reply.body, baseURL_);
}

// ---- Paths ----

namespace {
// The package's extractTo joined to exeDir, nullopt when blank; an invalid value gives an empty
// path, which no check passes and nothing is written to.
std::optional<fs::path> extractToOf(const fs::path& exeDir, const ResourcePackageInfo& p) {
  try {
    return resolveExtractTo(exeDir, p);
  } catch (const std::exception&) {
    return fs::path();
  }
}
}  // namespace

// Gives the path whose presence shows that the package is there. It often lies deeper than the
// install root: FFmpeg without extractTo has the root dlenv/ffmpeg but the marker
// dlenv/ffmpeg/bin/ffmpeg. With extractTo set, the FFmpeg root and marker are the same path. The
// digital-human, model and tone branches ignore extractTo.
fs::path ResourceManager::resourceMarkerPath(const ResourcePackageInfo& p) const {
  const auto to = extractToOf(exeDir_, p);
  if (p.Component == "runtime-7zip") return to ? *to : exeDir_ / "7zz";
  if (p.Component == "runtime-ffmpeg") return to ? *to : dlenvDir_ / "ffmpeg" / "bin" / "ffmpeg";
  if (p.Component == "runtime-ai-server") return to ? *to : dlenvDir_;
  if (p.Component == "runtime-digital-human") return exeDir_ / "digital-human";
  if (p.Component == "model") return exeDir_ / "encrypted_models";
  if (p.Component == "tone") return exeDir_ / "tone";
  // A component without its own branch is looked up by name: a package called "foo" with no
  // extractTo must show up as dlenv/foo, while its root stays dlenv.
  return to ? *to : dlenvDir_ / p.Name;
}

// Gives the folder that holds the package's record folder. An empty result means an invalid
// extractTo, and resourceMetadataPath passes that on as an empty path.
fs::path ResourceManager::resourceInstallRoot(const ResourcePackageInfo& p) const {
  const auto to = extractToOf(exeDir_, p);
  if (p.Component == "runtime-7zip") return to ? *to : exeDir_;
  if (p.Component == "runtime-ffmpeg") return to ? *to : dlenvDir_ / "ffmpeg";
  if (p.Component == "model") return exeDir_ / "encrypted_models";
  if (p.Component == "tone") return exeDir_ / "tone";
  return to ? *to : dlenvDir_;
}

// Models share one root, and their key includes the name, so two models keep two record files
// there. For other components the key is the component alone, so a newer version overwrites the
// record of the older one. An empty path makes the reader report "not installed" and the writer
// throw.
fs::path ResourceManager::resourceMetadataPath(const ResourcePackageInfo& p) const {
  const fs::path root = resourceInstallRoot(p);
  if (root.empty()) return {};
  return root / kMetadataFolder / resourceMetadataFileName(resourceKey(p));
}

// Returns the first required file that is absent or empty, or an empty string when both are in
// place. The same call serves as the check in resourceFilesExist and as the file name in the
// install error.
std::string ResourceManager::missingDigitalHumanRuntimeFile() const {
  for (const fs::path& p : {exeDir_ / "digital-human", dlenvDir_ / "digital_human_env" / "python"}) {
    if (!nonEmptyFile(p)) return p.string();
  }
  return {};
}

// Decides whether the files are there, whatever the record says. A model is judged by its recorded
// top-level paths, since the folder is shared and another model's files would satisfy a plain
// folder check. The rest are judged by required files or by the marker.
bool ResourceManager::resourceFilesExist(const std::vector<std::string>& installedPaths,
                                         const ResourcePackageInfo& p) const {
  if (p.Component == "runtime-digital-human") return missingDigitalHumanRuntimeFile().empty();
  if (p.Component == "model" && !installedPaths.empty()) {
    const fs::path models = exeDir_ / "encrypted_models";
    for (const std::string& path : installedPaths) {
      // The names come from a record on disk or from an archive listing, so each is checked before
      // it is joined to the models folder. The record folder is refused as a model path, because
      // it would exist for other models too and prove nothing. One bad or absent path makes the
      // whole model count as not there.
      auto [clean, ok] = safeArchiveTopLevelPath(path);
      if (!ok || clean == kMetadataFolder) return false;
      std::error_code ec;
      if (!fs::exists(models / clean, ec)) return false;
    }
    return true;
  }
  // The AI server goes straight to the payload check, without the shortcut by which markerPresent
  // accepts a plain file. Its default marker is dlenv itself, which the constructor creates, so
  // mere existence of that folder says nothing.
  if (p.Component == "runtime-ai-server") {
    const fs::path marker = resourceMarkerPath(p);
    return !marker.empty() && resourceDirectoryHasPayload(marker);
  }
  return markerPresent(resourceMarkerPath(p));
}

// ---- Installation records ----

ResourceManager::installedRecord ResourceManager::readInstalledResource(const ResourcePackageInfo& p) const {
  // The result starts out not valid, and each early return leaves it so. A missing or unreadable
  // file is silent, since that is the normal state before an install; a record that does not
  // decode or breaks the rules below is logged.
  installedRecord out;
  const fs::path path = resourceMetadataPath(p);
  if (path.empty()) return out;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return out;
  }
  ResourceInstallationMetadata m;
  try {
    fromJson(jsonio::parse(text), m);
  } catch (const std::exception& e) {
    logf("[Resource] Failed to parse directory metadata " + path.string() + ": " + e.what());
    return out;
  }
  // The record must name the same key as the package asked for, which also catches a file that was
  // copied or renamed. The package id is not compared, so a new catalogue id for the same
  // component still finds the installed version. A model record without paths is refused, as
  // nothing could then tell its files from those of other models.
  const bool valid = m.SchemaVersion == 1 && resourceKey(m.Component, m.Name) == resourceKey(p) && !m.Version.empty() &&
                     (p.Component != "model" || !m.InstalledPaths.empty());
  if (!valid) {
    logf("[Resource] Ignoring invalid directory metadata: " + path.string());
    return out;
  }
  out.version = m.Version;
  out.buildNumber = m.BuildNumber;
  out.installedAt = m.InstalledAt;
  out.installedPaths = m.InstalledPaths;
  out.valid = true;
  return out;
}

void ResourceManager::writeInstalledResource(const std::string& version, std::int64_t buildNumber,
                                             const std::string& installedAt,
                                             const std::vector<std::string>& installedPaths,
                                             const ResourcePackageInfo& p) const {
  // An install is complete once this record is on disk, so callers write it after the files have
  // been checked.
  const fs::path path = resourceMetadataPath(p);
  if (path.empty()) throw Error("资源包 extractTo 无效（必须位于程序目录内）: " + p.ExtractTo);
  std::error_code ec;
  makeFolders(path.parent_path(), ec);
  if (ec) throw Error("mkdir " + path.parent_path().string() + ": " + ec.message());
  // SchemaVersion keeps its default of 1, the one value readInstalledResource accepts; changing
  // either side alone makes existing records unreadable.
  ResourceInstallationMetadata m;
  m.PackageID = p.ID;
  m.Component = p.Component;
  m.Name = p.Name;
  m.Version = version;
  m.BuildNumber = buildNumber;
  m.InstalledAt = installedAt;
  m.InstalledPaths = installedPaths;
  writeJsonFile(path, toJson(m), 0644);
}

// ---- Status ----

std::vector<LocalResourceStatus> ResourceManager::CheckLocalResources(
    const std::vector<ResourcePackageInfo>& packages) {
  std::vector<LocalResourceStatus> out;
  out.reserve(packages.size());
  for (const ResourcePackageInfo& p : packages) {
    const installedRecord rec = readInstalledResource(p);
    // Paths are taken only from a valid record. Without one a model falls back to the shared
    // folder's marker, but that result cannot make it installed, as the test below needs both.
    const bool files = resourceFilesExist(rec.valid ? rec.installedPaths : std::vector<std::string>{}, p);
    const fs::path marker = resourceMarkerPath(p);
    logf("[Resource] Local check component=" + p.Component + " name=" + p.Name + " metadata=" +
         (rec.valid ? "true" : "false") + " files=" + (files ? "true" : "false") + " marker=" + marker.string());
    LocalResourceStatus s;
    s.Component = p.Component;
    s.Name = p.Name;
    s.Remote = p;
    // Files without a record may be left from an install that was cut off, and a record without
    // files describes something deleted. Both cases count as not installed and set NeedUpdate.
    if (rec.valid && files) {
      s.Installed = true;
      s.Version = rec.version;
      s.BuildNumber = rec.buildNumber;
      // The build number decides first, and the version text matters only when the builds are
      // equal. Installed build 5 against 7 in the catalogue needs an update; 8 against 7 does not,
      // even if the versions differ; 7 against 7 does when "1.2" meets "1.3". An empty catalogue
      // version asks for no update.
      if (rec.buildNumber < p.BuildNumber) {
        s.NeedUpdate = true;
      } else if (rec.buildNumber > p.BuildNumber) {
        s.NeedUpdate = false;
      } else {
        s.NeedUpdate = !p.Version.empty() && rec.version != p.Version;
      }
    } else {
      s.NeedUpdate = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool ResourceManager::IsResourceInstalled(const std::string& component, const std::string& name) {
  // The probe carries no extractTo, so the record and the files are looked up in the component's
  // default places.
  ResourcePackageInfo p;
  p.Component = component;
  p.Name = name;
  const installedRecord rec = readInstalledResource(p);
  return rec.valid && !rec.version.empty() && resourceFilesExist(rec.installedPaths, p);
}

// ---- Install ----

void installRuntimeExecutable(const fs::path& source, const fs::path& target) {
  // The source is opened first, so a missing download fails before a folder is made. Close-on-exec
  // keeps the descriptor out of child processes.
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw Error("open " + source.string() + ": " + std::strerror(errno));
  std::error_code ec;
  makeFolders(target.parent_path(), ec);
  if (ec) throw Error("mkdir " + target.parent_path().string() + ": " + ec.message());
  // Renamed over the program in one step: an older one stays until the new one is whole.
  WriteFolder(target.parent_path())
      .replaceWithWrites(
          target.filename().string(),
          [&](int out) {
            char buf[1 << 16];
            for (;;) {
              const ssize_t n = ::read(in.get(), buf, sizeof buf);
              if (n < 0) {
                // A signal interrupted the read before it got data; the same read is tried again.
                if (errno == EINTR) continue;
                throw Error("read " + source.string() + ": " + std::strerror(errno));
              }
              if (n == 0) break;
              // write may take less than it was given. If it takes 40000 of 65536 bytes, the next
              // round starts at offset 40000 with the remaining 25536.
              for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
                if (w < 0) {
                  if (errno == EINTR) continue;
                  throw Error("write " + target.string() + ": " + std::strerror(errno));
                }
                off += w;
              }
            }
          },
          FileMode{0755, false});
}

void ResourceManager::extractPackage(const Context& ctx, const fs::path& archive,
                                     const std::function<void(std::int64_t, std::int64_t)>& progress,
                                     const ResourcePackageInfo& p) const {
  // This package is the program itself and not an archive, so it is copied into place and the
  // progress callback is not called.
  if (p.Component == "runtime-7zip") {
    const std::string format = lowerTrim(p.FileFormat);
    // installDownloadedPackage skips format detection for this component, so the declared format
    // is checked here.
    if (format != "exe") throw Error("7-Zip 前置组件必须使用 exe 格式，实际为 " + p.FileFormat);
    installRuntimeExecutable(archive, exeDir_ / "7zz");
    return;
  }
  fs::path target;
  std::string root;
  // For a model and a tone package root stays empty: ExtractRoot and ExtractTo have no effect on
  // where their files go.
  if (p.Component == "model") {
    target = exeDir_ / "encrypted_models";
  } else if (p.Component == "tone") {
    // The marker for a tone package is exeDir/tone while the unpacking starts one level higher, so
    // the archive brings the tone folder itself.
    target = exeDir_;
  } else if (auto to = resolveExtractTo(exeDir_, p)) {
    // resolveExtractTo is called directly here, so an invalid value throws and does not turn into
    // an empty target.
    target = *to;
    root = p.ExtractRoot;
  } else {
    target = dlenvDir_;
    root = p.ExtractRoot;
  }
  std::error_code ec;
  // A folder that was already there (the executable's own, say) keeps the mode it has.
  makeFolders(target, ec);
  if (ec) throw Error("mkdir " + target.string() + ": " + ec.message());
  extractArchiveWithProgress(ctx, archive, target, p.FileFormat, progress, root);
}

void ResourceManager::installDownloadedPackage(const Context& ctx, const fs::path& archive, std::int64_t downloaded,
                                               std::int64_t total, const ResourcePackageInfo& given) {
  // A copy, because the detected format may replace the declared one below, and extractPackage
  // reads the format from this package.
  ResourcePackageInfo p = given;
  // Each failure path reports through this and returns. None of them deletes the download files;
  // the cleanup at the end runs after success alone.
  auto fail = [&](const std::string& text) { failDownload(downloaded, text, p); };
  // An install folder outside the executable's folder is refused before anything is touched.
  try {
    (void)resolveExtractTo(exeDir_, p);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  if (p.Component != "runtime-7zip") {
    const std::string declared = lowerTrim(p.FileFormat);
    std::string actual = detectArchiveFormat(archive);
    // Detection looks at the file and wins over the catalogue; the declared format is used when
    // detection finds nothing. A package declared as "zip" but detected as "7z" is unpacked as 7z
    // and therefore needs the 7-Zip program.
    if (actual.empty()) actual = declared;
    if (actual != declared) {
      logf("[Resource] Archive format mismatch: package=" + p.ID + " declared=" + declared + " detected=" + actual +
           "; using detected format");
    }
    p.FileFormat = actual;
    if (actual == "7z" && !SevenZipReady()) {
      fail(
          "资源包实际为 7z，但 7-Zip 解压组件尚未安装；请安装 runtime-7zip 后重试，已下载的资源包已保留。后台 "
          "fileFormat 应设置为 7z");
      return;
    }
  }
  setTaskStatus(p.ID, "extracting", downloaded);
  // The zero extraction total gives a report at 0 percent, so listeners see the new stage before
  // the first bytes are unpacked.
  emitExtractionProgress(downloaded, total, 0, 0, p);
  logf("[Resource] Extracting package " + p.Name + " (" + p.ID + "), archive=" + archive.string() +
       ", format=" + p.FileFormat + ", extractTo=" + p.ExtractTo + ", extractRoot=" + p.ExtractRoot);

  // These names become the InstalledPaths of the record and the list checked after unpacking. They
  // are read before the old record is removed, so an unreadable or empty archive leaves the
  // present install as it was.
  std::vector<std::string> modelPaths;
  if (p.Component == "model") {
    try {
      modelPaths = archiveTopLevelPaths(archive, p.FileFormat);
    } catch (const std::exception& e) {
      fail(wrap("读取模型包目录失败", e).what());
      return;
    }
    if (modelPaths.empty()) {
      fail("模型压缩包内没有可安装的文件");
      return;
    }
  }

  // The old record goes before any file is replaced: an install cut off halfway reads as not
  // installed, never as the old version.
  if (const fs::path record = resourceMetadataPath(p); !record.empty()) {
    std::error_code ec;
    removeMadeFile(record, ec);
    if (ec) {
      fail("清除旧安装信息失败: " + record.string() + ": " + ec.message());
      return;
    }
  }

  // Reports and log lines are limited separately: reports by elapsed time, log lines by steps of
  // ten percent.
  auto lastEmit = steady_clock::now();
  // Starting at -10 lets the first call at 0 percent be logged, since 0 - (-10) reaches the step
  // of 10.
  double lastLogged = -10;
  bool logged100 = false;
  auto progress = [&](std::int64_t done, std::int64_t all) {
    double percent = 0;
    if (all > 0) percent = std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(all), 0.0, 100.0);
    const auto now = steady_clock::now();
    // The final call passes regardless of the interval, so a quick extraction still reports its
    // end.
    if (now - lastEmit >= extractionProgressInterval || (all > 0 && done >= all)) {
      lastEmit = now;
      emitExtractionProgress(downloaded, total, done, all, p);
    }
    const double whole = std::floor(percent);
    // The flag covers an ending closer than ten points to the last line: after 95 the step to 100
    // is just 5, yet 100 is logged, and once only.
    if (whole - lastLogged >= 10 || (whole >= 100 && !logged100)) {
      lastLogged = whole;
      if (whole >= 100) logged100 = true;
      logf("[Resource] Extracting package " + p.Name + " (" + p.ID + "): " + percentText(percent) + "% (" +
           std::to_string(done) + "/" + std::to_string(all) + " bytes)");
    }
  };
  try {
    extractPackage(ctx, archive, progress, p);
  } catch (const std::exception& e) {
    fail(wrap("解压失败", e).what());
    return;
  }
  logf("[Resource] Extraction completed for " + p.Name + " (" + p.ID + ")");

  // Unpacking without an error does not prove that the component is inside. This check stands
  // before the record is written, so an archive with the wrong contents is not recorded as
  // installed.
  if (!resourceFilesExist(modelPaths, p)) {
    std::string missing = resourceMarkerPath(p).string();
    if (p.Component == "runtime-digital-human") missing = missingDigitalHumanRuntimeFile();
    fail("解压完成，但目标目录中未找到组件文件: " + missing);
    return;
  }
  try {
    writeInstalledResource(p.Version, p.BuildNumber, timeutil::rfc3339(), modelPaths, p);
  } catch (const std::exception& e) {
    fail(wrap("保存安装信息失败", e).what());
    return;
  }
  // The download files go after the installation record is saved. A stop between the two leaves a
  // finished install with leftover download files, and no state in which both are gone.
  cleanupDownloadFiles(p.ID, p.Name);
  setTaskStatus(p.ID, "completed", downloaded);
  emitProgress("completed", downloaded, total, 0, "", p);
  logf("[Resource] Package " + p.Name + " (" + p.ID + ") installed successfully");
}

}  // namespace tarvio
