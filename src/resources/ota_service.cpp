/*
 * Runs updates of the application and of ai-server from the release check to the start of the
 * installer. CheckUpdate asks the backend and remembers the offered release; DownloadAndInstall
 * fetches and verifies a package, then installs ai-server itself or leaves the application's
 * package in ota-cache for LaunchAppInstaller. Each step reports through publishProgress, which
 * merges, stores, logs and hands out one record per component. Jobs are registered per component,
 * so a second one is refused and CancelDownload can reach the first. mu_ guards progress, offers
 * and the install guard, cancelMu_ the jobs, cbMu_ the callbacks.
 */
#include "resources/ota_service.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ai/resource_install_lock.h"
#include "config/config_manager.h"
#include "platform/desktop_open.h"
#include "platform/file_writer.h"
#include "platform/http_client.h"
#include "platform/self_info.h"
#include "platform/url.h"
#include "resources/os_text.h"
#include "resources/ota_self_updater.h"
#include "resources/resumable_download.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Defined in ota_records.cpp; the two signatures must stay alike, or the program does not link.
void decodeCheckReply(const nlohmann::ordered_json& j, OTACheckResponse& out);

namespace {

// 1,800,000 ms, which is 30 minutes.
constexpr milliseconds kReleaseCheckTimeout{1800 * 1000};

// Go's %v of a duration ("5s", "1.5s", "300ms").
std::string durationText(milliseconds d) {
  const auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // Adding 1000 and dropping the first digit keeps leading zeros of the fraction: 1050 ms gives
  // 1050, then "050", so "1.050" and, without the trailing zero, "1.05s". The loop stops before
  // the point because whole seconds have returned above.
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

// Calls release when the scope ends, by return or by exception. It must not be copied, since each
// copy would call release again.
struct releaseUse {
  std::function<void()> release;
  ~releaseUse() {
    if (release) release();
  }
};

// The release file name of a downloaded application package, kept in <package>.meta.
void writeDownloadedPackageMeta(const fs::path& package, const std::string& fileName) {
  std::string name = gostr::trimSpace(fileName);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "\\") throw Error("invalid OTA release filename");
  nlohmann::ordered_json j;
  j["fileName"] = name;
  writeFileAtomic(fs::path(package.string() + ".meta"), jsonio::encode(j), 0600);
}

// Applies the same reduction and checks as the writer, so an edited record cannot bring in a
// folder. A record without a usable name throws, and LaunchAppInstaller then falls back to the
// package's file name.
std::string readDownloadedPackageFileName(const fs::path& package) {
  const nlohmann::ordered_json j = jsonio::readFile(fs::path(package.string() + ".meta"));
  std::string name;
  if (j.is_object() && j.contains("fileName") && j["fileName"].is_string()) name = j["fileName"].get<std::string>();
  name = gostr::trimSpace(name);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "\\") throw Error("invalid OTA package metadata filename");
  return name;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The length test comes first because the subtraction would wrap around for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- platform names ----

std::string runtimeOSName(std::string_view os) {
  if (os == "darwin") return "macos";
  return std::string(os);
}

std::string runtimeArchName(std::string_view arch) {
  if (arch == "amd64") return "x64";
  if (arch == "386") return "x86";
  return std::string(arch);
}

// Decided when the program is built, not when it runs. Targets other than Windows and Apple count
// as "linux".
std::string runtimeOS() {
#if defined(_WIN32)
  return runtimeOSName("windows");
#elif defined(__APPLE__)
  return runtimeOSName("darwin");
#else
  return runtimeOSName("linux");
#endif
}

std::string runtimeArch() {
#if defined(__x86_64__)
  return runtimeArchName("amd64");
#elif defined(__i386__)
  return runtimeArchName("386");
#elif defined(__aarch64__)
  return runtimeArchName("arm64");
#else
  return runtimeArchName("unknown");
#endif
}

// ---- the service ----

OTAService::OTAService(std::shared_ptr<ConfigManager> config, LogFunc logger, std::string version,
                       std::int64_t buildNumber, std::string channel, std::shared_ptr<OTALifecycleHook> hook,
                       OTAServiceOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      version_(version.empty() ? "0.0.0" : std::move(version)),
      buildNumber_(buildNumber),
      channel_(channel.empty() ? "stable" : std::move(channel)),
      hook_(std::move(hook)),
      options_(std::move(options)) {
  // The folder comes from the options, else from the running executable. If neither gives one, it
  // stays empty, ota-cache becomes relative to the working directory, and aiServerFolder looks for
  // the executable again on each call.
  fs::path folder = options_.appFolder;
  if (folder.empty()) {
    if (auto exe = runningExecutablePath()) folder = exe->parent_path();
  }
  aiServerRoot_ = folder;
  downloadDir_ = folder / "ota-cache";
  std::error_code ec;
  // The result in ec is not looked at, so a folder that cannot be created does not stop the
  // service from being constructed; downloads would fail later instead.
  makeFolders(downloadDir_, ec);
}

OTAService::~OTAService() = default;

void OTAService::logf(const std::string& message) const {
  if (logger_) logger_(message);
}

void OTAService::SetInstallGuard(std::function<void()> guard) {
  std::lock_guard lock(mu_);
  installGuard_ = std::move(guard);
}

void OTAService::SetLifecycleHook(std::shared_ptr<OTALifecycleHook> hook) {
  std::lock_guard lock(hookMu_);
  hook_ = std::move(hook);
}

// Callbacks are called in the order they were added, on whichever thread publishes the progress.
void OTAService::AddProgressCallback(OTAProgressCallback callback) {
  std::unique_lock lock(cbMu_);
  callbacks_.push_back(std::move(callback));
}

fs::path OTAService::aiServerFolder() const {
  if (!gostr::trimSpace(aiServerRoot_.string()).empty()) return aiServerRoot_;
  auto exe = runningExecutablePath();
  return exe ? exe->parent_path() : fs::path(".");
}

OTAClientVersion OTAService::CurrentClientVersion() const {
  // Filled by position, so the values must follow the field order of OTAClientVersion.
  return {"app", runtimeOS(), runtimeArch(), channel_, version_, buildNumber_};
}

// Reports 0.0.0 with build 0 unless the binary is present and version.json names "ai-server" as
// its component. A leftover version.json without the binary therefore does not count as an
// installed version.
OTAClientVersion OTAService::CurrentAIServerVersion() const {
  OTAClientVersion v{"ai-server", runtimeOS(), runtimeArch(), channel_, "0.0.0", 0};
  const fs::path folder = aiServerFolder();
  if (locateAIServerBinary(folder).empty()) return v;
  try {
    const nlohmann::ordered_json j = jsonio::readFile(folder / "version.json");
    if (!j.is_object()) return v;
    // A missing or null key reads as "", while a value of another type throws into the catch
    // below, which leaves the defaults.
    auto str = [&](const char* k) -> std::string {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return "";
      if (!it->is_string()) throw Error("bad");
      return it->get<std::string>();
    };
    std::int64_t build = 0;
    auto it = j.find("buildNumber");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return v;
      build = it->get<std::int64_t>();
    }
    // Both strings are read before v is changed, so a wrong type in either one cannot leave a new
    // build number beside the default version.
    const std::string component = str("component");
    const std::string version = str("version");
    if (component != "ai-server") return v;
    v.BuildNumber = build;
    if (!version.empty()) v.Version = version;
  } catch (const std::exception&) {
    // A missing or unreadable record leaves the defaults.
  }
  return v;
}

fs::path OTAService::AIServerBinaryPath() const { return locateAIServerBinary(aiServerFolder()); }

bool OTAService::HasAIServerBinary() const { return !AIServerBinaryPath().empty(); }

// An unknown component throws. CheckUpdate calls this first, so such a name never gets a progress
// record there.
OTAClientVersion OTAService::currentVersionForComponent(const std::string& component) const {
  if (component == "app") return CurrentClientVersion();
  if (component == "ai-server") return CurrentAIServerVersion();
  throw Error("未知 component: " + component);
}

OTAProgress OTAService::GetProgress(const std::string& component) const {
  std::lock_guard lock(mu_);
  auto it = progress_.find(component);
  if (it != progress_.end()) return it->second;
  // The idle record is made for the caller and not stored, so GetAllProgress lists only components
  // that have published something.
  OTAProgress p;
  p.Component = component;
  p.Status = "idle";
  return p;
}

std::map<std::string, OTAProgress> OTAService::GetAllProgress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

// Stores the component's newest record and passes it on. In most fields a zero or empty value
// means "not stated" and is filled from the previous record, so callers set only what they know.
void OTAService::publishProgress(const std::string& component, OTAProgress record) {
  record.Component = component;
  record.UpdatedAt = unixSeconds();
  bool shouldLog = false;
  {
    std::lock_guard lock(mu_);
    auto it = progress_.find(component);
    if (it == progress_.end()) {
      shouldLog = true;
    } else {
      const OTAProgress& old = it->second;
      // A failure record with Percent 0 after one with 42 is stored as 42, so the display does not
      // jump back. SpeedBps, Message and Error are not carried over and describe the current
      // record only.
      if (record.Total == 0) record.Total = old.Total;
      if (record.Version.empty()) record.Version = old.Version;
      if (record.Percent == 0 && old.Percent > 0) record.Percent = old.Percent;
      if (record.Downloaded == 0 && old.Downloaded > 0) record.Downloaded = old.Downloaded;
      // Logged on a change of status or when the percentage enters another band of ten: 49.9 to 50
      // goes from band 4 to 5 and is logged, 50 to 58 is not. This keeps frequent download reports
      // from flooding the log.
      shouldLog = old.Status != record.Status ||
                  static_cast<std::int64_t>(old.Percent) / 10 != static_cast<std::int64_t>(record.Percent) / 10;
    }
    if (!record.Error.empty()) shouldLog = true;
    progress_[component] = record;
  }
  if (shouldLog) {
    logf("[OTA] Progress: component=" + component + " status=" + record.Status +
         " percent=" + percentText(record.Percent) + " downloaded=" + std::to_string(record.Downloaded) +
         " total=" + std::to_string(record.Total) + " speed=" + std::to_string(record.SpeedBps) +
         " message=" + quoteGo(record.Message) + " error=" + quoteGo(record.Error));
  }
  // The list is copied and the callbacks run with neither lock held, so a callback may call
  // GetProgress or AddProgressCallback without a deadlock.
  std::vector<OTAProgressCallback> listeners;
  {
    std::shared_lock lock(cbMu_);
    listeners = callbacks_;
  }
  for (const auto& cb : listeners) {
    try {
      cb(record);
    } catch (...) {
      // A failing listener is skipped; the next one still hears the record.
    }
  }
}

// Tells whether a release handed back by a caller is the one CheckUpdate last found for the
// component. Five fields must match: link, file name, digest, version and build. The stored copy
// is returned, so the remaining fields, such as FileSize, come from the backend's reply and not
// from the caller.
std::optional<OTAReleaseInfo> OTAService::OfferedRelease(const std::string& component,
                                                         const OTAReleaseInfo& release) const {
  std::lock_guard lock(mu_);
  const auto it = offered_.find(component);
  if (it == offered_.end()) return std::nullopt;
  const OTAReleaseInfo& o = it->second;
  if (release.DownloadURL != o.DownloadURL || release.FileName != o.FileName || release.SHA256 != o.SHA256 ||
      release.Version != o.Version || release.BuildNumber != o.BuildNumber) {
    return std::nullopt;
  }
  return o;
}

OTACheckResponse OTAService::CheckUpdate(const Context& ctx, const std::string& component) {
  // The version is taken before the request and later put into the result, so Current describes
  // this installation and not something the backend sent.
  const OTAClientVersion current = currentVersionForComponent(component);
  publishProgress(component, {.Status = "checking", .Message = "正在检查更新..."});

  const std::string base = config_ ? config_->GetConfig().RemoteServiceURL : std::string();
  // Only publishes the failure; each caller throws afterwards, so the interface and the calling
  // code both learn of it.
  auto fail = [&](const std::string& text) {
    OTAProgress p;
    p.Status = "failed";
    p.Error = text;
    publishProgress(component, p);
  };
  if (gostr::trimSpace(base).empty()) {
    fail("remoteServiceUrl 未配置");
    throw Error("remoteServiceUrl 未配置");
  }
  // Keys in sorted order, as the backend's signature of the query expects them.
  const std::string query = "arch=" + queryEscape(current.Arch) + "&channel=" + queryEscape(current.Channel) +
                            "&component=" + queryEscape(current.Component) +
                            "&currentBuild=" + queryEscape(std::to_string(current.BuildNumber)) +
                            "&currentVersion=" + queryEscape(current.Version) +
                            "&platform=" + queryEscape(current.Platform);
  // Trailing slashes are dropped so that a base ending in "/" does not lead to "//release/check".
  // The client below still gets the base as configured.
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string url = trimmed + "/release/check?" + query;

  HttpTextResponse reply;
  try {
    HttpClient client = NewBackendHTTPClient(base, kReleaseCheckTimeout, options_.encryption);
    reply = client.get(url, ctx);
  } catch (const std::exception& e) {
    fail(std::string("请求云端失败: ") + e.what());
    throw;
  }
  // From 300 upwards a status counts as a failure, redirects that reach this point included. The
  // reply's text goes into the message.
  if (reply.status >= 300) {
    const std::string text = "HTTP " + std::to_string(reply.status) + ": " + reply.body;
    fail(text);
    throw Error(text);
  }

  OTACheckResponse result;
  try {
    nlohmann::ordered_json record;
    // The record may come bare or wrapped: {"data":{"hasUpdate":true}} and {"hasUpdate":true}
    // decode alike. A missing or null "data" means that the body itself is the record.
    bool enveloped = false;
    try {
      const nlohmann::ordered_json envelope = jsonio::parse(reply.body);
      if (envelope.is_object()) {
        auto it = envelope.find("data");
        if (it != envelope.end() && !it->is_null()) {
          record = *it;
          enveloped = true;
        }
      }
    } catch (const std::exception&) {
    }
    // A body that is no JSON was passed over in silence above; parsing it again here raises the
    // error inside the outer try, where it is published.
    if (!enveloped) record = jsonio::parse(reply.body);
    decodeCheckReply(record, result);
  } catch (const std::exception& e) {
    const std::string text = std::string("解析响应失败: ") + e.what();
    fail(text);
    throw Error(text);
  }
  result.Current = current;

  {
    // The offer is replaced or erased on each successful check, so OfferedRelease stops matching a
    // release that the backend no longer offers. A failed check throws earlier and leaves the
    // previous offer in place.
    std::lock_guard lock(mu_);
    if (result.HasUpdate && result.Latest) {
      offered_[component] = *result.Latest;
    } else {
      offered_.erase(component);
    }
  }
  if (result.HasUpdate && result.Latest) {
    OTAProgress p;
    p.Status = "available";
    p.Message = "发现新版本 " + result.Latest->Version;
    p.Version = result.Latest->Version;
    p.Total = result.Latest->FileSize;
    publishProgress(component, p);
  } else {
    OTAProgress p;
    p.Status = "up-to-date";
    p.Message = "已是最新版本";
    p.Version = current.Version;
    publishProgress(component, p);
  }
  return result;
}

void OTAService::DownloadAndInstall(const Context& ctx, const std::string& component, const OTAReleaseInfo& release) {
  // Declared before the job's end guard, so it is destroyed after it: the use of the folder lasts
  // until the job has been taken off the list.
  releaseUse use{AcquireResourceUse(aiServerRoot_)};
  if (component == "ai-server") {
    std::function<void()> guard;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called without it, so a guard may take its time or call back
      // into the service. An exception from it ends the installation before a job is registered.
      guard = installGuard_;
    }
    if (guard) guard();
  }
  if (release.DownloadURL.empty()) throw Error("缺少下载链接");
  if (release.SHA256.empty()) throw Error("缺少 SHA-256 校验值");

  auto [jobCtx, cancel] = ctx.withCancel();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(cancelMu_);
    // One job per component at a time; jobs for different components may run side by side. The
    // context just made is cancelled before the refusal, as no job will use it.
    if (jobs_.count(component)) {
      cancel();
      throw Error("该组件正在下载或安装，请等待完成或先取消");
    }
    id = ++nextJob_;
    jobs_[component] = {id, cancel};
  }
  // Ends the job however the function is left. The number makes sure that only this job's own
  // entry is erased, not one registered later for the same component.
  struct jobEnd {
    OTAService& s;
    std::string component;
    std::uint64_t id;
    std::function<void()> cancel;
    ~jobEnd() {
      cancel();
      std::lock_guard lock(s.cancelMu_);
      auto it = s.jobs_.find(component);
      if (it != s.jobs_.end() && it->second.id == id) s.jobs_.erase(it);
    }
  } end{*this, component, id, cancel};

  const fs::path package = downloadFile(jobCtx, component, release);
  // Notices a cancellation that arrived after the last byte, before anything is recorded or
  // installed.
  jobCtx.check();

  // For the application the work stops at "ready": the package stays on disk and
  // LaunchAppInstaller starts it in a separate call. A package whose name record cannot be written
  // counts as a failure, although the download itself succeeded.
  if (component == "app") {
    try {
      writeDownloadedPackageMeta(package, release.FileName);
    } catch (const std::exception& e) {
      OTAProgress p;
      p.Status = "failed";
      p.Version = release.Version;
      p.Error = std::string("保存更新包元数据失败: ") + e.what();
      publishProgress(component, p);
      throw;
    }
    OTAProgress p;
    p.Status = "ready";
    p.Message = "安装包已下载，准备开始安装";
    p.Version = release.Version;
    p.Total = release.FileSize;
    publishProgress(component, p);
    return;
  }
  if (component == "ai-server") {
    OTAProgress p;
    p.Status = "installing";
    p.Message = "正在安装 ai-server...";
    p.Version = release.Version;
    publishProgress(component, p);
    try {
      // Given the job's context, so CancelDownload still reaches the job during the installation.
      installAIServer(jobCtx, package, release);
    } catch (const std::exception& e) {
      OTAProgress f;
      f.Status = "failed";
      f.Version = release.Version;
      f.Error = e.what();
      publishProgress(component, f);
      throw;
    }
    OTAProgress done;
    done.Status = "installed";
    done.Message = "ai-server 已升级到 " + release.Version;
    done.Version = release.Version;
    publishProgress(component, done);
    return;
  }
  const std::string text = "未知组件类型: " + component;
  OTAProgress f;
  f.Status = "failed";
  f.Error = text;
  publishProgress(component, f);
  throw Error(text);
}

// Fetches the package into ota-cache and returns its final path. With parts that sanitize leaves
// alone, app, 2.1.0 and setup.exe give "app-2.1.0-setup.exe", downloaded as the same name plus
// ".part". LaunchAppInstaller relies on the component and hyphen in front.
fs::path OTAService::downloadFile(const Context& ctx, const std::string& component, const OTAReleaseInfo& release) {
  // The version is made safe like the file name: a release must not name a path outside ota-cache.
  const std::string name = component + "-" + sanitize(release.Version) + "-" + sanitize(release.FileName);
  const fs::path target = downloadDir_ / name;
  const fs::path part = fs::path(target.string() + ".part");

  struct stat st {};
  // A finished file is used again only if its digest matches. The cheap size test comes first and
  // saves hashing a file of the wrong length; a release without a size goes straight to the
  // digest. A mismatch is no error, it just leads to a new download.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (release.FileSize <= 0 || st.st_size == release.FileSize)) {
    bool matches = false;
    try {
      verifySHA256(target, release.SHA256);
      matches = true;
    } catch (const std::exception&) {
    }
    if (matches) {
      OTAProgress p;
      p.Status = "downloading";
      p.Message = "已复用本地缓存";
      p.Version = release.Version;
      p.Percent = 100;
      p.Downloaded = st.st_size;
      p.Total = st.st_size;
      publishProgress(component, p);
      return target;
    }
  }

  std::int64_t downloaded = 0;
  std::int64_t expected = 0;
  auto percentOf = [&]() {
    // An unknown total gives 0 instead of a division by zero; 150 of 600 bytes give 25. The clamp
    // covers a count that runs past the announced total.
    if (expected <= 0) return 0.0;
    return std::clamp(static_cast<double>(downloaded) * 100.0 / static_cast<double>(expected), 0.0, 100.0);
  };

  resumableDownload dl;
  dl.url = release.DownloadURL;
  dl.path = part;
  // Names the release that the partial file belongs to, for example "app:2.1.0:210".
  dl.identity = component + ":" + release.Version + ":" + std::to_string(release.BuildNumber);
  dl.sha256 = release.SHA256;
  dl.size = release.FileSize;
  dl.stallTimeout = options_.stallTimeout;
  dl.retryDelay = options_.retryDelay;
  // The callbacks capture locals by reference, so they may run only while dl.run does. This one
  // also keeps the latest counts for the retry, verify and final records.
  dl.onProgress = [&](std::int64_t got, std::int64_t total, std::int64_t speed) {
    downloaded = got;
    expected = total;
    // After a cancellation no further "downloading" record goes out, which would otherwise cover
    // the "canceled" one. The counts are updated before this test.
    if (ctx.done()) return;
    OTAProgress p;
    p.Status = "downloading";
    p.Message = "下载中（支持断点续传）...";
    p.Version = release.Version;
    p.Percent = percentOf();
    p.Downloaded = downloaded;
    p.Total = expected;
    p.SpeedBps = speed;
    publishProgress(component, p);
  };
  dl.onRetry = [&](int attempt, milliseconds pause, const std::exception& last) {
    logf("[OTA] Retry " + std::to_string(attempt) + "/3 component=" + component + " in " + durationText(pause) + ": " +
         last.what());
    OTAProgress p;
    p.Status = "downloading";
    // The message shows whole seconds, rounded down, while the log keeps the exact pause: 1500 ms
    // appears as 1 here and as "1.5s" there.
    p.Message =
        "网络异常，" + std::to_string(pause.count() / 1000) + "秒后断点重连 (" + std::to_string(attempt) + "/3)";
    p.Version = release.Version;
    p.Percent = percentOf();
    p.Downloaded = downloaded;
    p.Total = expected;
    publishProgress(component, p);
  };
  dl.onVerify = [&]() {
    OTAProgress p;
    p.Status = "verifying";
    p.Message = "校验文件完整性...";
    p.Version = release.Version;
    p.Downloaded = downloaded;
    p.Total = expected;
    publishProgress(component, p);
  };

  HttpClient client = options_.downloadTransport ? HttpClient(options_.downloadTransport) : newPackageDownloadClient();
  try {
    dl.run(ctx, &client);
  } catch (const std::exception& e) {
    OTAProgress p;
    // The context is asked as well as the error, because a cancelled transfer may surface as an
    // ordinary network error.
    p.Status = (ctx.cancelled() || isError(e, ErrCanceled)) ? "canceled" : "failed";
    p.Version = release.Version;
    // Taken from the partial file and not from the last report, so the record shows what is really
    // on disk.
    p.Downloaded = downloadFileSize(part);
    p.Total = release.FileSize;
    p.Message = "已保留下载断点";
    p.Error = e.what();
    publishProgress(component, p);
    throw;
  }

  fs::path result = target;
  // Three attempts to give the file its final name: directly, after removing whatever occupies the
  // target, and under a name with a time stamp. The last name still starts with the component, so
  // LaunchAppInstaller finds it too. Only when all three fail is the download reported as failed.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (::rename(part.c_str(), target.c_str()) != 0) {
      result = downloadDir_ / (component + "-" + sanitize(release.Version) + "-" + std::to_string(unixNanos()) + "-" +
                               sanitize(release.FileName));
      if (::rename(part.c_str(), result.c_str()) != 0) {
        const std::string text =
            "保存下载文件失败: rename " + part.string() + " " + result.string() + ": " + std::strerror(errno);
        OTAProgress p;
        p.Status = "failed";
        p.Error = text;
        publishProgress(component, p);
        throw Error(text);
      }
    }
  }
  std::error_code ignored;
  // Removed only once the package has its final name; until then the checkpoint still belongs to
  // the partial file. A failure to remove it does not spoil the download.
  fs::remove(downloadCheckpointPath(part), ignored);
  OTAProgress p;
  p.Status = "downloading";
  p.Message = "下载完成";
  p.Version = release.Version;
  p.Percent = 100;
  p.Downloaded = downloaded;
  p.Total = expected;
  publishProgress(component, p);
  return result;
}

void OTAService::LaunchAppInstaller(const std::string& component) {
  releaseUse use{AcquireResourceUse(aiServerRoot_)};

  // The newest finished package of the component: partial downloads, their checkpoints and the
  // package records are never started.
  fs::path package;
  fs::file_time_type newest{};
  std::vector<fs::path> names;
  std::error_code ec;
  // If the folder cannot be opened, the loop has no entries and the search ends in the "no
  // package" error below.
  for (const auto& entry : fs::directory_iterator(downloadDir_, ec)) names.push_back(entry.path());
  // Sorted because a directory is listed in no fixed order: only a strictly newer file replaces
  // the choice, so of two with equal times the first by name wins.
  std::sort(names.begin(), names.end());
  for (const fs::path& p : names) {
    const std::string n = p.filename().string();
    if (n.rfind(component + "-", 0) != 0 || endsWith(n, ".part") || endsWith(n, ".meta") ||
        endsWith(n, ".resume.json")) {
      continue;
    }
    // An entry that cannot be examined, for example because it has just been deleted, is skipped
    // and does not end the search.
    std::error_code statErr;
    if (fs::is_directory(p, statErr) || statErr) continue;
    const auto t = fs::last_write_time(p, statErr);
    if (statErr) continue;
    if (package.empty() || t > newest) {
      package = p;
      newest = t;
    }
  }
  if (package.empty()) {
    const std::string text = "未找到已下载的安装包，请先下载更新";
    OTAProgress p;
    p.Status = "failed";
    p.Error = text;
    publishProgress(component, p);
    throw Error(text);
  }
  std::string releaseFileName;
  try {
    releaseFileName = readDownloadedPackageFileName(package);
  } catch (const std::exception& e) {
    logf("[OTA] Download package metadata unavailable for " + package.string() + ": " + e.what());
    // The package's own name serves as a substitute: it ends with the sanitized release name, and
    // the self-updater needs the name only for its ".exe" check.
    releaseFileName = package.filename().string();
  }

  {
    OTAProgress p;
    p.Status = "installing";
    p.Message = "正在启动安装程序...";
    publishProgress(component, p);
  }
  logf("[OTA] Launching app installer: " + package.string());

  try {
    const std::string os = runtimeOS();
    if (os == "windows") {
      const std::string ext = package.extension().string();
      // An executable goes through the self-updater, which returns once its script is ready or
      // throws. Other package types are started as they are, without waiting for a sign that they
      // work.
      if (gostr::toLower(ext) == ".exe") {
        launchWindowsSelfUpdater(package, releaseFileName);
      } else {
        spawnDetached({package.string()});
      }
    } else if (os == "linux") {
      // The installer must outlive this process, which quits right after: its own session, no
      // death signal, its output in a log beside the package.
      makeRunnableByOwner(package);
      const fs::path launcherLog = downloadDir_ / ("update-" + std::to_string(unixNanos()) + ".launcher.log");
      spawnDetached({package.string()}, launcherLog);
    } else if (os == "macos") {
      // "open" is the macOS command that hands a file to the application registered for its type.
      spawnDetached({"open", package.string()});
    } else {
      throw Error("当前平台 " + os + " 暂不支持自动启动安装程序");
    }
  } catch (const std::exception& e) {
    OTAProgress p;
    p.Status = "failed";
    p.Error = std::string("启动安装程序失败: ") + e.what();
    publishProgress(component, p);
    throw;
  }
}

// Does nothing when the component has no job. Otherwise it only asks the job to stop: the entry
// stays in jobs_ until DownloadAndInstall leaves its scope, so a new job may be refused for a
// moment.
void OTAService::CancelDownload(const std::string& component) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancelMu_);
    auto it = jobs_.find(component);
    if (it == jobs_.end()) return;
    // Copied so that publishing and cancelling happen without cancelMu_, which the ending job
    // needs in order to take itself off the list.
    cancel = it->second.cancel;
  }
  // Announced before the job is stopped, so the job's own last word ("已保留下载断点" with what
  // stays on disk) is the record that remains.
  OTAProgress p;
  p.Status = "canceled";
  p.Message = "已取消";
  publishProgress(component, p);
  cancel();
}

// Returns at once, without a request, when the binary is there. Otherwise it checks, downloads and
// installs in the calling thread, so the caller waits for the whole run.
void OTAService::EnsureAIServerInstalled(const Context& ctx) {
  if (HasAIServerBinary()) return;
  OTACheckResponse result;
  try {
    result = CheckUpdate(ctx, "ai-server");
  } catch (const std::exception& e) {
    throw wrap("检查 AI 本地服务失败", e);
  }
  // Looks at Latest and not at HasUpdate: with no binary in place, any release in the reply is
  // worth installing.
  if (!result.Latest) throw Error("未找到可安装的 AI 本地服务 OTA 版本");
  try {
    DownloadAndInstall(ctx, "ai-server", *result.Latest);
  } catch (const std::exception& e) {
    throw wrap("安装 AI 本地服务失败", e);
  }
  // Looks for the binary again, since an installation that finishes without an error may still not
  // have put it where locateAIServerBinary finds it.
  if (!HasAIServerBinary()) {
    throw Error("AI 本地服务安装完成，但程序根目录仍缺少 RurizAvividediviZurezu.exe: " + aiServerFolder().string());
  }
}

// Moves an installation running under one of two older executable names to TarvioAI.exe. The
// running executable is its own update package, so the plan's log, state and cancel files land
// beside it. True means the updater is ready and waits for this process to end; false means there
// is nothing to do. A failed start throws.
bool MigrateLegacyWindowsAppExecutable() {
  if (runtimeOS() != "windows") return false;
  const auto exe = runningExecutablePath();
  if (!exe) throw Error("cannot locate the running executable");
  // Compared in lower case because Windows file names ignore case.
  const std::string name = gostr::toLower(exe->filename().string());
  if (name != "kestrivo-tool.exe" && name != "tarvio-ai.exe") return false;
  launchWindowsSelfUpdater(*exe, "TarvioAI.exe");
  return true;
}

}  // namespace tarvio
