/*
 * Keeps one configuration record in memory and in a JSON file. Stored text is decoded over the
 * record, the service addresses are derived from the port and backend settings, and an observer is
 * told the result. Loads and changes hold the store's lock exclusively, while queries share it and
 * hand out copies or plain answers. The helpers ending in Locked take no lock themselves, so their
 * caller must already hold it. The process-wide observer slot has a mutex of its own and is read
 * when a store is built.
 */
#include "config/config_manager.h"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// Finding one of these in a loaded file triggers a rewrite. None is decoded, so their values are
// dropped, not carried over.
constexpr std::array<const char*, 5> kLegacyKeys = {"agentLLM", "autoLaunchServer", "hasSetAutoLaunchChoice",
                                                    "aiServiceUrl", "remoteServiceUrl"};

std::mutex& observerMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<ServiceAddressObserver>& observerSlot() {
  static std::shared_ptr<ServiceAddressObserver> slot;
  return slot;
}

using OJ = nlohmann::ordered_json;

[[noreturn]] void typeError(const std::string& key, const char* want) {
  throw Error("config.json: cannot decode " + key + " as " + want);
}

// An absent or null key leaves the output as it was, which is how defaults survive a partial file.
// Another type throws.
void readString(const OJ& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) typeError(key, "text");
  out = it->get<std::string>();
}

void readBool(const OJ& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) typeError(key, "boolean");
  out = it->get<bool>();
}

void readInt(const OJ& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // is_number_integer() is also true for unsigned values, hence the second test. A signed -1 is
  // checked here against both int limits, an unsigned 11223 in the branch below. 3000000000
  // exceeds INT_MAX and falls through to the error, as does a fraction such as 2.5.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    auto v = it->get<int64_t>();
    if (v >= INT_MIN && v <= INT_MAX) {
      out = static_cast<int>(v);
      return;
    }
  } else if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT_MAX)) {
      out = static_cast<int>(v);
      return;
    }
  }
  typeError(key, "integer");
}

}  // namespace

const std::string& builtInBackendBaseURL() {
  // The environment is read on the first call only; a later change to the variable has no effect.
  // An unset variable gives an empty address.
  static const std::string url = [] {
    const char* v = std::getenv("TARVIO_BACKEND_URL");
    return std::string(v ? v : "");
  }();
  return url;
}

std::string AppConfig::EffectiveRemoteServiceURL() const {
  return BackendURL.empty() ? builtInBackendBaseURL() : BackendURL;
}

std::string AppConfig::EffectiveAIServiceURL() const {
  if (ServerPort > 0) return "http://localhost:" + std::to_string(ServerPort);
  if (!AIServiceURL.empty()) return AIServiceURL;
  return "http://localhost:11223";
}

std::string AppConfig::EffectiveDigitalHumanURL() const {
  return "http://127.0.0.1:" + std::to_string(DigitalHumanPort > 0 ? DigitalHumanPort : 11224);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file. A new setting needs a line here and one in decodeConfig, or it is lost at the next write.
nlohmann::ordered_json configToJSON(const AppConfig& c) {
  OJ remote;
  remote["mockEnabled"] = c.RemoteConfig.MockEnabled;
  // Set up as an array first, so an empty list is stored as [] and not as null.
  remote["localFallbackTypes"] = OJ::array();
  for (const auto& t : c.RemoteConfig.LocalFallbackTypes) remote["localFallbackTypes"].push_back(t);
  remote["pollIntervalSec"] = c.RemoteConfig.PollIntervalSec;
  remote["taskTimeoutMin"] = c.RemoteConfig.TaskTimeoutMin;
  remote["maxUploadSizeMB"] = c.RemoteConfig.MaxUploadSizeMB;

  OJ out;
  out["theme"] = c.Theme;
  out["language"] = c.Language;
  out["defaultTranslationProvider"] = c.DefaultTranslationProvider;
  out["useMock"] = c.UseMock;
  out["serviceMode"] = c.ServiceMode;
  out["serverPort"] = c.ServerPort;
  out["digitalHumanPort"] = c.DigitalHumanPort;
  out["hasSetLocalAIChoice"] = c.HasSetLocalAIChoice;
  out["remoteConfig"] = std::move(remote);
  if (!c.BackendURL.empty()) out["backendURL"] = c.BackendURL;
  return out;
}

void decodeConfig(std::string_view text, AppConfig& config) {
  OJ doc = jsonio::parse(text);
  // A document that is just null counts as no settings and changes nothing.
  if (doc.is_null()) return;
  if (!doc.is_object()) throw Error("config.json: cannot decode a non-object as the configuration");
  // Decode into a copy so a value of the wrong type anywhere leaves the whole record untouched.
  AppConfig c = config;
  readString(doc, "theme", c.Theme);
  readString(doc, "language", c.Language);
  readString(doc, "defaultTranslationProvider", c.DefaultTranslationProvider);
  readBool(doc, "useMock", c.UseMock);
  readString(doc, "serviceMode", c.ServiceMode);
  readInt(doc, "serverPort", c.ServerPort);
  readInt(doc, "digitalHumanPort", c.DigitalHumanPort);
  readBool(doc, "hasSetLocalAIChoice", c.HasSetLocalAIChoice);
  readString(doc, "backendURL", c.BackendURL);
  if (auto it = doc.find("remoteConfig"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) typeError("remoteConfig", "object");
    const OJ& r = *it;
    readBool(r, "mockEnabled", c.RemoteConfig.MockEnabled);
    // Null here empties the list, unlike the other keys, where null keeps the current value. A
    // present list replaces the old one whole; the two are not merged.
    if (auto t = r.find("localFallbackTypes"); t != r.end()) {
      if (t->is_null()) {
        c.RemoteConfig.LocalFallbackTypes.clear();
      } else {
        if (!t->is_array()) typeError("remoteConfig.localFallbackTypes", "list of text");
        std::vector<std::string> types;
        for (const auto& v : *t) {
          if (!v.is_string()) typeError("remoteConfig.localFallbackTypes", "list of text");
          types.push_back(v.get<std::string>());
        }
        c.RemoteConfig.LocalFallbackTypes = std::move(types);
      }
    }
    readInt(r, "pollIntervalSec", c.RemoteConfig.PollIntervalSec);
    readInt(r, "taskTimeoutMin", c.RemoteConfig.TaskTimeoutMin);
    readInt(r, "maxUploadSizeMB", c.RemoteConfig.MaxUploadSizeMB);
  }
  // Reached only when every value has decoded, so the caller sees all the changes or none.
  config = std::move(c);
}

void setServiceAddressObserver(std::shared_ptr<ServiceAddressObserver> observer) {
  std::lock_guard lock(observerMu());
  observerSlot() = std::move(observer);
}

std::shared_ptr<ServiceAddressObserver> serviceAddressObserver() {
  std::lock_guard lock(observerMu());
  // Returns a shared pointer copied under the lock, so the observer stays alive for the caller
  // even if the slot is replaced meanwhile.
  return observerSlot();
}

ConfigManager::ConfigManager(std::filesystem::path configPath, std::shared_ptr<ServiceAddressObserver> observer)
    : configPath_(std::move(configPath)), observer_(std::move(observer)) {}

void ConfigManager::notifyLocked() {
  if (observer_) observer_->configureServiceURLs(Config);
}

void ConfigManager::writeLocked() { writeJsonFile(configPath_, configToJSON(Config), 0644); }

void ConfigManager::LoadConfig() {
  // Taken before notify is declared, so it is released after notify's destructor has run: the
  // observer is called with the lock still held.
  std::unique_lock lock(mu_);
  // The GPU guard learns the addresses on every way out, the failing ones included.
  struct Notify {
    ConfigManager* self;
    ~Notify() {
      try {
        self->notifyLocked();
      } catch (...) {
        // An address update cannot fail; nothing may escape a destructor regardless.
      }
    }
  } notify{this};

  std::string text;
  int fd = ::open(configPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      // Writes the record as it stands, which for a fresh store is the defaults. Their addresses
      // already agree with the default ports, so nothing needs deriving first.
      writeLocked();
      return;
    }
    throw Error("open " + configPath_.string() + ": " + std::strerror(err));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may change errno.
      int err = errno;
      ::close(fd);
      throw Error("read " + configPath_.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // A throw here skips the derivation and the rewrite, so the broken file is left alone and the
  // observer gets the previous record.
  decodeConfig(text, Config);
  Config.AIServiceURL = Config.EffectiveAIServiceURL();
  Config.RemoteServiceURL = Config.EffectiveRemoteServiceURL();

  // decodeConfig ignores unknown keys and cannot report them, so the text is parsed again to look
  // for the legacy ones. One hit is enough, since a single rewrite drops them all along with any
  // other unknown key.
  OJ raw = jsonio::parse(text);
  if (raw.is_object()) {
    for (const char* key : kLegacyKeys) {
      if (raw.contains(key)) {
        writeLocked();
        return;
      }
    }
  }
}

void ConfigManager::SaveConfig(const AppConfig& config) {
  AppConfig copy = config;
  std::unique_lock lock(mu_);
  // Addresses passed in by the caller are not simply trusted to match: they are worked out again
  // from the ports and BackendURL before the record is replaced.
  copy.AIServiceURL = copy.EffectiveAIServiceURL();
  copy.RemoteServiceURL = copy.EffectiveRemoteServiceURL();
  Config = std::move(copy);
  // Told before the write, so the observer has the new addresses even when writing the file
  // throws.
  notifyLocked();
  writeLocked();
}

AppConfig ConfigManager::UpdateConfig(const std::function<void(AppConfig&)>& change) {
  std::unique_lock lock(mu_);
  AppConfig copy = Config;
  // Runs with the lock held exclusively, so the callback must not call this store's methods that
  // lock, or it would deadlock. It edits a copy; a throw leaves the record and the file unchanged.
  change(copy);
  copy.AIServiceURL = copy.EffectiveAIServiceURL();
  copy.RemoteServiceURL = copy.EffectiveRemoteServiceURL();
  Config = std::move(copy);
  notifyLocked();
  writeLocked();
  return Config;
}

AppConfig ConfigManager::GetConfig() const {
  std::shared_lock lock(mu_);
  return Config;
}

bool ConfigManager::IsMockMode() const {
  std::shared_lock lock(mu_);
  // Either setting is enough: the service mode "mock", compared exactly, or the separate UseMock
  // switch.
  if (Config.ServiceMode == "mock") return true;
  return Config.UseMock;
}

bool ConfigManager::ShouldUseLocalForType(const std::string& taskType) const {
  std::shared_lock lock(mu_);
  for (const auto& t : Config.RemoteConfig.LocalFallbackTypes) {
    // Exact, case-sensitive comparison; an empty list means no task type is sent to the local
    // path.
    if (t == taskType) return true;
  }
  return false;
}

bool ConfigManager::IsRemoteMockEnabled() const {
  std::shared_lock lock(mu_);
  return Config.RemoteConfig.MockEnabled;
}

std::shared_ptr<ConfigManager> NewConfigManagerIn(const std::filesystem::path& dir,
                                                  std::shared_ptr<ServiceAddressObserver> observer) {
  auto m = std::make_shared<ConfigManager>(dir / "config.json", std::move(observer));
  try {
    // The file is also created here when missing, so a folder that cannot be written ends in the
    // catch as well.
    m->LoadConfig();
  } catch (const std::exception&) {
    // Defaults serve this run; a broken file stays as it is until the next save replaces it.
  }
  return m;
}

std::shared_ptr<ConfigManager> NewConfigManager() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be determined, the path becomes plain "config.json" and is
  // left for open() to resolve.
  std::filesystem::path dir = ec ? std::filesystem::path() : cwd;
  // The observer is fetched once, at this point. Setting another one later does not reach a store
  // already built, so it must be set beforehand.
  return NewConfigManagerIn(dir, serviceAddressObserver());
}

}  // namespace tarvio
