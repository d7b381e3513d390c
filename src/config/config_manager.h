#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// The backend's base address when config.json names none: empty in this build (no product backend
// exists for its users, so the application runs as the local user), or TARVIO_BACKEND_URL as the
// process found it at start, for tests against a stand-in. Never written to config.json.
const std::string& builtInBackendBaseURL();

// Settings of the cloud AI path.
struct RemoteServiceConfig {
  bool MockEnabled = false;
  std::vector<std::string> LocalFallbackTypes;
  int PollIntervalSec = 3;
  int TaskTimeoutMin = 30;
  int MaxUploadSizeMB = 500;
};

// The application's configuration. Field order is the key order of config.json; the two addresses
// at the top are derived or built in and never stored (RemoteServiceURL: BackendURL when set, else
// the built-in address).
struct AppConfig {
  std::string AIServiceURL = "http://localhost:11223";
  std::string RemoteServiceURL = builtInBackendBaseURL();
  std::string Theme = "dark";
  std::string Language = "zh";
  std::string DefaultTranslationProvider = "deepseek";
  bool UseMock = false;
  std::string ServiceMode = "local";
  int ServerPort = 11223;
  int DigitalHumanPort = 11224;
  bool HasSetLocalAIChoice = false;
  RemoteServiceConfig RemoteConfig;
  // backendURL: the user's own backend base address (ending in /api/v1), written only when set.
  std::string BackendURL;

  // The local AI server is addressed as "localhost", the digital-human service as 127.0.0.1.
  std::string EffectiveAIServiceURL() const;
  std::string EffectiveRemoteServiceURL() const;
  std::string EffectiveDigitalHumanURL() const;
};

// The stored form (keys in field order, localFallbackTypes always a list).
nlohmann::ordered_json configToJSON(const AppConfig& config);
// Decodes stored text over `config`: present keys replace, absent keys keep, unknown keys are
// ignored. Throws tarvio::Error on invalid JSON or a value of the wrong type; `config` is then
// left untouched.
void decodeConfig(std::string_view text, AppConfig& config);

// Told the two local service addresses after every load and save, while the store's lock is held
// (the GPU guard fills this in). Implementations must never call back into the store.
class ServiceAddressObserver {
 public:
  virtual ~ServiceAddressObserver() = default;
  virtual void configureServiceURLs(const AppConfig& config) = 0;
};

// The process-wide observer handed to stores built by NewConfigManager (none until set).
void setServiceAddressObserver(std::shared_ptr<ServiceAddressObserver> observer);
std::shared_ptr<ServiceAddressObserver> serviceAddressObserver();

// Owner of config.json and of the in-memory record every subsystem reads; readers get copies.
class ConfigManager {
 public:
  // Builds the store with defaults for `configPath`; call LoadConfig() afterwards.
  ConfigManager(std::filesystem::path configPath, std::shared_ptr<ServiceAddressObserver> observer);

  // Reads the file over the defaults; creates it when missing and rewrites it without legacy keys.
  // Throws on read, decode and write failures; the record keeps its defaults on a broken file.
  void LoadConfig();
  // Makes `config` current (with its derived addresses) and writes the file; throws the write
  // error, in which case the new record stays current.
  void SaveConfig(const AppConfig& config);
  // Changes the current record under the store's lock (a fresh read, then the write) and returns
  // what was stored; `change` may throw to leave everything as it was.
  AppConfig UpdateConfig(const std::function<void(AppConfig&)>& change);
  AppConfig GetConfig() const;
  bool IsMockMode() const;
  bool ShouldUseLocalForType(const std::string& taskType) const;
  bool IsRemoteMockEnabled() const;

  const std::filesystem::path& configPath() const { return configPath_; }

 private:
  void writeLocked();
  void notifyLocked();

  std::filesystem::path configPath_;
  AppConfig Config;
  mutable std::shared_mutex mu_;
  std::shared_ptr<ServiceAddressObserver> observer_;
};

// The store for ./config.json in the working directory, already loaded; load errors are not
// reported (defaults are used for the run).
std::shared_ptr<ConfigManager> NewConfigManager();
// The same for another folder (tests, tools).
std::shared_ptr<ConfigManager> NewConfigManagerIn(const std::filesystem::path& dir,
                                                  std::shared_ptr<ServiceAddressObserver> observer);

}  // namespace tarvio
