#pragma once
// Updates of the application ("app") and of the local AI server ("ai-server"): the installed
// versions, the backend's release check, verified resumable downloads into ota-cache beside the
// executable, the AI server's install in place (with backup and rollback) and the launch of the
// application's installer. Every step is published as an OTAProgress record to the listeners.
#include <chrono>
#include <cstdint>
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

namespace tarvio {

class ConfigManager;
class Transport;

// The platform and processor names of version records, release checks and catalogue queries.
std::string runtimeOS();
std::string runtimeArch();
// The mapping behind them, from the names a build target carries ("windows", "amd64", …).
std::string runtimeOSName(std::string_view os);
std::string runtimeArchName(std::string_view arch);

// The installed version of one component.
struct OTAClientVersion {
  std::string Component;
  std::string Platform;
  std::string Arch;
  std::string Channel;
  std::string Version;
  std::int64_t BuildNumber = 0;
};

// One release as the backend offers it; the interface hands it back unchanged to download it.
struct OTAReleaseInfo {
  std::string ID;
  std::string Component;
  std::string Platform;
  std::string Arch;
  std::string Channel;
  std::string Version;
  std::int64_t BuildNumber = 0;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string FileFormat;
  std::string SHA256;
  std::string ExtractRoot;
  bool Forced = false;
  std::string MinSupportedVersion;
  std::string ReleaseNotes;
  std::string PublishedAt;
  std::string DownloadURL;
  std::int64_t DownloadURLExpiresIn = 0;
};

struct OTACheckResponse {
  bool HasUpdate = false;
  bool MustUpdate = false;
  std::optional<OTAReleaseInfo> Latest;
  OTAClientVersion Current;
};

// The latest state of one component.
struct OTAProgress {
  std::string Component;
  std::string Status;
  std::string Version;
  double Percent = 0;
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  std::int64_t SpeedBps = 0;
  std::string Message;
  std::string Error;
  std::int64_t UpdatedAt = 0;
};

nlohmann::ordered_json toJson(const OTAClientVersion& v);
nlohmann::ordered_json toJson(const OTAReleaseInfo& r);
nlohmann::ordered_json toJson(const OTACheckResponse& r);
nlohmann::ordered_json toJson(const OTAProgress& p);
nlohmann::ordered_json toJson(const std::map<std::string, OTACheckResponse>& m);
nlohmann::ordered_json toJson(const std::map<std::string, OTAProgress>& m);
// As Go decodes them: unknown keys ignored, null leaves the zero value, a value of the wrong kind
// throws "json: cannot unmarshal …".
void fromJson(const nlohmann::ordered_json& j, OTAReleaseInfo& r);

using OTAProgressCallback = std::function<void(const OTAProgress&)>;

// How the update service stops the running local AI server before replacing its files.
class OTALifecycleHook {
 public:
  virtual ~OTALifecycleHook() = default;
  virtual void StopAIServer() = 0;
};

struct OTAServiceOptions {
  // The application's folder (empty: the executable's): ota-cache lives in it, and it is the AI
  // server's folder.
  std::filesystem::path appFolder;
  // The sealing of release checks (from the version record).
  APIEncryptionConfig encryption;
  // Download timings (zero: the product's 60 s stall limit and 5 s retry base).
  std::chrono::milliseconds stallTimeout{0};
  std::chrono::milliseconds retryDelay{0};
  // The pause after the AI server was asked to stop, before its files are replaced.
  std::chrono::milliseconds stopSettle{1500};
  // The package download client's transport (none: the package download client).
  std::shared_ptr<Transport> downloadTransport;
};

class OTAService {
 public:
  OTAService(std::shared_ptr<ConfigManager> config, LogFunc logger, std::string version, std::int64_t buildNumber,
             std::string channel, std::shared_ptr<OTALifecycleHook> hook, OTAServiceOptions options = {});
  ~OTAService();
  OTAService(const OTAService&) = delete;
  OTAService& operator=(const OTAService&) = delete;

  // The guard runs before an "ai-server" download and install; it throws when local runtimes may
  // not be installed on this machine.
  void SetInstallGuard(std::function<void()> guard);
  void SetLifecycleHook(std::shared_ptr<OTALifecycleHook> hook);
  // Listeners are called in order, outside every lock, for every published record.
  void AddProgressCallback(OTAProgressCallback callback);

  OTAClientVersion CurrentClientVersion() const;
  OTAClientVersion CurrentAIServerVersion() const;
  std::filesystem::path AIServerBinaryPath() const;
  bool HasAIServerBinary() const;
  // Installs the AI server from its latest release when its program is missing.
  void EnsureAIServerInstalled(const Context& ctx);

  OTACheckResponse CheckUpdate(const Context& ctx, const std::string& component);
  // The release an update check of this run offered for the component, when `release` names it
  // (address, name, checksum, version): the page only picks what a check gave it, and the download,
  // which installs and later runs the package, takes the check's own copy, never fields the page
  // wrote. Empty when nothing the page names was offered.
  std::optional<OTAReleaseInfo> OfferedRelease(const std::string& component, const OTAReleaseInfo& release) const;
  // Downloads (or reuses) the release's package; "app" keeps it for LaunchAppInstaller,
  // "ai-server" is installed in place. One job per component at a time.
  void DownloadAndInstall(const Context& ctx, const std::string& component, const OTAReleaseInfo& release);
  // Starts the newest downloaded package of the component as the installer. On success the caller
  // quits the application.
  void LaunchAppInstaller(const std::string& component);
  void CancelDownload(const std::string& component);
  OTAProgress GetProgress(const std::string& component) const;
  std::map<std::string, OTAProgress> GetAllProgress() const;

  const std::filesystem::path& downloadDir() const { return downloadDir_; }
  const std::filesystem::path& aiServerRoot() const { return aiServerRoot_; }

  // The pieces of the jobs above, for their callers' tests.
  std::filesystem::path downloadFile(const Context& ctx, const std::string& component, const OTAReleaseInfo& release);
  void installAIServer(const Context& ctx, const std::filesystem::path& package, const OTAReleaseInfo& release);
  void publishProgress(const std::string& component, OTAProgress record);

 private:
  OTAClientVersion currentVersionForComponent(const std::string& component) const;
  std::filesystem::path aiServerFolder() const;
  void logf(const std::string& message) const;

  std::shared_ptr<ConfigManager> config_;
  LogFunc logger_;
  std::string version_;
  std::int64_t buildNumber_ = 0;
  std::string channel_;
  std::shared_ptr<OTALifecycleHook> hook_;
  OTAServiceOptions options_;
  std::filesystem::path downloadDir_;
  std::filesystem::path aiServerRoot_;

  mutable std::mutex mu_;  // progress table and install guard
  std::function<void()> installGuard_;
  std::map<std::string, OTAProgress> progress_;
  std::map<std::string, OTAReleaseInfo> offered_;  // component -> the release its last check offered

  std::mutex cancelMu_;  // job table
  struct job {
    std::uint64_t id = 0;
    std::function<void()> cancel;
  };
  std::map<std::string, job> jobs_;
  std::uint64_t nextJob_ = 0;

  mutable std::shared_mutex cbMu_;  // listeners
  std::vector<OTAProgressCallback> callbacks_;
  std::mutex hookMu_;
};

// ---- The AI server's install in place ----

// The AI server program in folder: the first of RurizAvividediviZurezu.exe, RurizAvividediviZurezu,
// server.exe, server, ai-server, ai-server.exe that exists and is not a folder; empty otherwise.
std::filesystem::path locateAIServerBinary(const std::filesystem::path& folder);
// The staging folder when it holds the program, else its one folder when that holds it, else itself.
std::filesystem::path resolveAIServerPayloadDir(const std::filesystem::path& staging);
// Copies source over target; whatever an entry replaces is first moved to the same relative path
// under backup. ".profile" is never overwritten; the running executable (runningExe, empty: this
// program's) is refused. The first failing entry stops the merge.
void mergeDirectoryWithBackup(const std::filesystem::path& source, const std::filesystem::path& target,
                              const std::filesystem::path& backup, const std::filesystem::path& runningExe = {});
void copyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& destination,
                        const std::filesystem::path& backupPath, unsigned mode);
void copySymlinkWithBackup(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::filesystem::path& backupPath);
void backupExistingPath(const std::filesystem::path& path, const std::filesystem::path& backupPath);
// Puts every backed-up entry back, first removing what the install left at its path, and goes on
// past an entry that cannot be restored. Returns "<path>: <reason>" for each entry left unrestored.
std::vector<std::string> restoreBackupFiles(const std::filesystem::path& backup, const std::filesystem::path& target);
// Keeps only the newest ".ai-server-root-bak-<number>" folder in root.
void cleanupOldBackups(const std::filesystem::path& root);

// Renames a legacy executable name through the self-updater; only on Windows (false elsewhere).
bool MigrateLegacyWindowsAppExecutable();

}  // namespace tarvio
