#pragma once
// The resource packages that the local AI work needs beside the executable (7-Zip, FFmpeg, the AI
// server's runtime, the digital-human service, models, voice tones): the backend's catalogue, the
// local install status, where each kind of package goes, the install of a verified download, and
// the download queue (two at a time) with pause, resume, cancel and recovery after a restart.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/backend_encryption.h"
#include "util/context.h"
#include "util/log_func.h"
#include "util/task_group.h"

namespace tarvio {

class Transport;

// One catalogue entry as the backend lists it; every field is optional on the wire.
struct ResourcePackageInfo {
  std::string ID;
  std::string Component;
  std::string Name;
  std::string Platform;
  std::string Arch;
  std::string Version;
  std::int64_t BuildNumber = 0;
  std::int64_t FileSize = 0;
  std::string FileFormat;
  std::string SHA256;
  std::string ExtractTo;
  std::string ExtractRoot;
  bool Required = false;
  std::string Description;
  std::string DownloadURL;
};

// The install status of one catalogue package.
struct LocalResourceStatus {
  std::string Component;
  std::string Name;
  bool Installed = false;
  std::string Version;
  std::int64_t BuildNumber = 0;
  bool NeedUpdate = false;
  std::optional<ResourcePackageInfo> Remote;
};

// One progress report of a package (the payload of resource:progress).
struct ResourceDownloadProgress {
  std::string PackageID;
  std::string Name;
  std::string Component;
  std::string Status;
  double Percent = 0;
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  std::int64_t SpeedBps = 0;
  std::string Error;
};

// The installation record of one package in its install root's .resource-metadata folder.
struct ResourceInstallationMetadata {
  int SchemaVersion = 1;
  std::string PackageID;
  std::string Component;
  std::string Name;
  std::string Version;
  std::int64_t BuildNumber = 0;
  std::string InstalledAt;
  std::vector<std::string> InstalledPaths;
};

// The download record <cache>/<package id>.download.
struct DownloadMeta {
  std::string PackageID;
  std::string Name;
  std::string Component;
  std::string FileName;
  std::int64_t TotalSize = 0;
  std::int64_t Downloaded = 0;
  std::string SHA256;
  std::string DownloadURL;
  std::string TempFile;
  std::string ExtractTo;
  std::string ExtractRoot;
  std::string FileFormat;
  std::string Version;
  std::int64_t BuildNumber = 0;
  bool Paused = false;
};

nlohmann::ordered_json toJson(const ResourcePackageInfo& p);
nlohmann::ordered_json toJson(const LocalResourceStatus& s);
nlohmann::ordered_json toJson(const ResourceDownloadProgress& p);
nlohmann::ordered_json toJson(const ResourceInstallationMetadata& m);
nlohmann::ordered_json toJson(const DownloadMeta& m);
nlohmann::ordered_json toJson(const std::vector<LocalResourceStatus>& rows);
nlohmann::ordered_json toJson(const std::vector<ResourceDownloadProgress>& rows);
// As Go decodes them: unknown keys ignored, null keeps the zero value, a value of the wrong kind
// throws "json: cannot unmarshal …".
void fromJson(const nlohmann::ordered_json& j, ResourcePackageInfo& p);
void fromJson(const nlohmann::ordered_json& j, ResourceInstallationMetadata& m);
void fromJson(const nlohmann::ordered_json& j, DownloadMeta& m);

// The catalogue reply in any of its forms (a bare list, {"success", "data": list},
// {"data": {"items": list}}, {"items": list}); entries without an address but with an id get
// <base>/resource/<id>/download. Throws "解析资源列表失败: …".
std::vector<ResourcePackageInfo> parseResourceList(std::string_view body, const std::string& baseURL);
// A download record's text; throws when it does not decode.
DownloadMeta parseDownloadMeta(std::string_view text);

// "model:<name>" for a model, the component otherwise: what a package installs, across versions.
std::string resourceKey(const ResourcePackageInfo& p);
std::string resourceKey(const std::string& component, const std::string& name);
// The record file name: the key escaped as a URL query component, then ".json".
std::string resourceMetadataFileName(const std::string& key);
// Whether a package id can name files in the download cache: not empty, not "." or "..", and no
// path separator or NUL.
bool isPlainPackageID(std::string_view id);
// The package's extractTo under exeDir, cleaned. Throws "资源包 extractTo 无效: <value>" when the
// value is absolute, names a volume or leaves exeDir; nullopt when it is blank.
std::optional<std::filesystem::path> resolveExtractTo(const std::filesystem::path& exeDir,
                                                      const ResourcePackageInfo& p);
// 0: 7-Zip, 1: other runtimes, 2: the mini_models model, 3: everything else.
int resourceInstallPriority(const ResourcePackageInfo& p);

using ResourceProgressFunc = std::function<void(const ResourceDownloadProgress&)>;

struct ResourceManagerOptions {
  // The executable's folder (empty: the running program's).
  std::filesystem::path exeDir;
  // The sealing of catalogue requests (from the version record).
  APIEncryptionConfig encryption;
  // Download timings (zero: the product's 60 s stall limit and 5 s retry base).
  std::chrono::milliseconds stallTimeout{0};
  std::chrono::milliseconds retryDelay{0};
  // The package download client's transport (none: the package download client).
  std::shared_ptr<Transport> downloadTransport;
  // The platform and processor names of catalogue queries (empty: this machine's).
  std::string platform;
  std::string arch;
};

class ResourceManager {
 public:
  ResourceManager(std::string baseURL, LogFunc logFn, ResourceProgressFunc progressFn,
                  ResourceManagerOptions options = {});
  // Cancels every running download and waits for its worker; download records stay for recovery.
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  // The same as the destructor's stop, earlier: no worker runs or starts afterwards.
  void Stop() { workers_.stopAndJoin(); }
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Runs before every enqueue; throws when local runtimes may not be installed here.
  void SetInstallGuard(std::function<void()> guard);
  const std::filesystem::path& DlenvDir() const { return dlenvDir_; }
  const std::filesystem::path& ExeDir() const { return exeDir_; }
  const std::filesystem::path& CacheDir() const { return cacheDir_; }
  // exeDir/7zz is a non-empty file.
  bool SevenZipReady() const;

  // ---- Catalogue and status ----
  std::vector<ResourcePackageInfo> FetchRemoteResourceList(const Context& ctx, std::string platform = {},
                                                           std::string arch = {});
  std::vector<LocalResourceStatus> CheckLocalResources(const std::vector<ResourcePackageInfo>& packages);
  bool IsResourceInstalled(const std::string& component, const std::string& name);

  // ---- Queue ----
  void StartDownload(const ResourcePackageInfo& p);
  void ResumeDownload(const ResourcePackageInfo& p);
  void PauseDownload(const std::string& id);
  // Returns after the package's worker has ended and its files are deleted.
  void CancelDownload(const std::string& id);
  std::vector<ResourceDownloadProgress> GetAllProgress();
  void RememberDownload(const ResourcePackageInfo& p);

  // ---- Recovery ----
  std::vector<DownloadMeta> RecoverPendingDownloads();
  void PrepareRecoveredDownload(bool paused, const ResourcePackageInfo& p);
  void RestorePausedDownload(const ResourcePackageInfo& p);

  // ---- Paths and records (for the install step and its tests) ----
  std::filesystem::path resourceMarkerPath(const ResourcePackageInfo& p) const;
  std::filesystem::path resourceInstallRoot(const ResourcePackageInfo& p) const;
  std::filesystem::path resourceMetadataPath(const ResourcePackageInfo& p) const;
  std::filesystem::path partPath(const ResourcePackageInfo& p) const;
  std::filesystem::path metaPath(const std::string& id) const;
  bool resourceFilesExist(const std::vector<std::string>& installedPaths, const ResourcePackageInfo& p) const;
  std::string missingDigitalHumanRuntimeFile() const;
  struct installedRecord {
    std::string version;
    std::int64_t buildNumber = 0;
    std::string installedAt;
    std::vector<std::string> installedPaths;
    bool valid = false;
  };
  installedRecord readInstalledResource(const ResourcePackageInfo& p) const;
  void writeInstalledResource(const std::string& version, std::int64_t buildNumber, const std::string& installedAt,
                              const std::vector<std::string>& installedPaths, const ResourcePackageInfo& p) const;
  void extractPackage(const Context& ctx, const std::filesystem::path& archive,
                      const std::function<void(std::int64_t, std::int64_t)>& progress,
                      const ResourcePackageInfo& p) const;
  // The install step after a verified download; reports through the task table and progressFn.
  void installDownloadedPackage(const Context& ctx, const std::filesystem::path& archive, std::int64_t downloaded,
                                std::int64_t total, const ResourcePackageInfo& p);
  std::optional<DownloadMeta> readDownloadMeta(const std::string& id) const;
  void writeDownloadMeta(const DownloadMeta& m) const;
  void cleanupDownloadFiles(const std::string& id, const std::string& name) const;

  // Extraction progress interval (the product's 250 ms; tests may change it).
  std::chrono::milliseconds extractionProgressInterval{250};

 private:
  struct doneSignal;
  struct downloadTask;
  struct pendingDownload {
    ResourcePackageInfo pkg;
    bool resume = false;
  };

  void logf(const std::string& message) const;
  void enqueueDownload(bool resume, const ResourcePackageInfo& p);
  void runDownload(std::stop_token stop, bool resume, const ResourcePackageInfo& p);
  int countActiveLocked() const;
  void processQueueLocked();
  void startWorkerLocked(bool resume, const ResourcePackageInfo& p);
  void doDownload(const Context& ctx, bool resume, const ResourcePackageInfo& p,
                  const std::shared_ptr<downloadTask>& task);
  void markRecordPaused(const std::shared_ptr<downloadTask>& task, std::optional<std::int64_t> bytes);
  void handleCancel(const Context& ctx, const ResourcePackageInfo& p, const std::shared_ptr<downloadTask>& task);
  void failDownload(std::int64_t downloaded, const std::string& error, const ResourcePackageInfo& p);
  void setTaskStatus(const std::string& id, const std::string& status, std::int64_t bytes);
  void emitProgress(const std::string& status, std::int64_t downloaded, std::int64_t total, std::int64_t speed,
                    const std::string& error, const ResourcePackageInfo& p) const;
  void emitExtractionProgress(std::int64_t downloaded, std::int64_t total, std::int64_t done, std::int64_t extractTotal,
                              const ResourcePackageInfo& p) const;
  // Names the report after the package and hands it to the progress listener.
  void deliverProgress(ResourceDownloadProgress r, const ResourcePackageInfo& p) const;
  DownloadMeta metaFor(const ResourcePackageInfo& p) const;
  std::shared_ptr<downloadTask> taskOf(const std::string& id);

  std::string baseURL_;
  std::filesystem::path exeDir_;
  std::filesystem::path dlenvDir_;
  std::filesystem::path cacheDir_;
  LogFunc logFn_;
  ResourceProgressFunc progressFn_;
  ResourceManagerOptions options_;

  std::map<std::string, std::shared_ptr<downloadTask>> downloads_;
  std::deque<pendingDownload> pendingQueue_;
  mutable std::shared_mutex mu_;  // downloads_, pendingQueue_, installGuard_
  int maxConcurrent_ = 2;
  std::function<void()> installGuard_;
  // The workers; declared last so they are joined before anything they use goes away.
  TaskGroup workers_;
};

std::shared_ptr<ResourceManager> NewResourceManager(std::string baseURL, LogFunc logFn, ResourceProgressFunc progressFn,
                                                    ResourceManagerOptions options = {});

// The catalogue packages to recover, in status order, and each one's paused flag by package id.
struct RecoveryResult {
  std::vector<ResourcePackageInfo> packages;
  std::map<std::string, bool> paused;
};
RecoveryResult RecoveryResourcePackages(const std::vector<DownloadMeta>& records,
                                        const std::vector<LocalResourceStatus>& statuses);

// Copies the 7-Zip program into place through a temporary file beside the target (mode 0755).
void installRuntimeExecutable(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarvio
