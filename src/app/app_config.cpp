// Bound methods over the application configuration.
#include <algorithm>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/local_ai_service.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "platform/bind.h"
#include "util/errors.h"
#include "util/utf8.h"

namespace tarvio {

namespace {

// The configuration as the page sends it: only the keys it carries change (a missing or empty
// update changes nothing), read through the store's own decoder so the page and the file accept
// the same keys and values.
struct PageConfig {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
};

void fromJson(const nlohmann::ordered_json& j, PageConfig& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("设置格式无效");
  out.keys = j;
}

void checkPort(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65535) {
    throw Error(std::string("端口号必须在 1 到 65535 之间: ") + key);
  }
}

void checkText(const nlohmann::ordered_json& j, const char* key, size_t limit) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string() && it->get_ref<const std::string&>().size() > limit) {
    throw Error(std::string("设置内容过长: ") + key);
  }
}

void checkNonNegative(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number() && it->get<double>() < 0) throw Error(std::string("设置值不能为负数: ") + key);
}

// A setting's text is printable: valid UTF-8 without control characters (a NUL or a line break
// would end up in the file and the page) and without the replacement character that invalid bytes
// decode to.
bool printableText(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = utf8::decode(text, i, len);
    if (c == utf8::kReplacement || c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

// The page's copy of a setting that the stored configuration already holds is taken as it is: a
// value set by hand in config.json must not stop the page from saving its other settings.
const nlohmann::ordered_json* changedString(const nlohmann::ordered_json& page, const nlohmann::ordered_json& stored,
                                            const char* key) {
  auto it = page.find(key);
  if (it == page.end() || !it->is_string()) return nullptr;
  auto was = stored.find(key);
  if (was != stored.end() && *was == *it) return nullptr;
  return &*it;
}

void checkPrintable(const nlohmann::ordered_json& page, const nlohmann::ordered_json& stored, const char* key) {
  if (const auto* v = changedString(page, stored, key); v && !printableText(v->get_ref<const std::string&>())) {
    throw Error(std::string("设置内容包含无效字符: ") + key);
  }
}

// A backend base address: http or https with a host, nothing that could end the address early or
// run as script.
bool backendAddress(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t rest;
  if (lower.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  const std::string authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (!host.empty() && host.front() == '[') return host.find(']') != std::string::npos && host.find(']') > 1;
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

const nlohmann::ordered_json& storedFallbackTypes(const nlohmann::ordered_json& stored) {
  static const nlohmann::ordered_json none = nlohmann::ordered_json::array();
  auto r = stored.find("remoteConfig");
  if (r == stored.end() || !r->is_object()) return none;
  auto t = r->find("localFallbackTypes");
  return t != r->end() && t->is_array() ? *t : none;
}

// The list's entries are checked as the top-level texts are: an entry the stored list already
// holds is taken as it is (set by hand in config.json, it must not stop every save), a new or
// changed one must fit. The list may not grow past its limit, but a longer stored list can be
// sent back as it stands.
void checkFallbackTypes(const nlohmann::ordered_json& page, const nlohmann::ordered_json& stored) {
  constexpr const char* kKey = "remoteConfig.localFallbackTypes";
  if (page.size() > 32 && page.size() > stored.size()) throw Error(std::string("设置内容过长: ") + kKey);
  for (const auto& v : page) {
    if (!v.is_string() || std::find(stored.begin(), stored.end(), v) != stored.end()) continue;
    const std::string& entry = v.get_ref<const std::string&>();
    if (entry.size() > 64) throw Error(std::string("设置内容过长: ") + kKey);
    if (!printableText(entry)) throw Error(std::string("设置内容包含无效字符: ") + kKey);
  }
}

// Values no configuration can hold are refused before anything is stored.
void checkPageConfig(const nlohmann::ordered_json& j, const nlohmann::ordered_json& stored) {
  checkPort(j, "serverPort");
  checkPort(j, "digitalHumanPort");
  for (const char* key : {"theme", "language", "defaultTranslationProvider", "serviceMode"}) checkText(j, key, 64);
  checkText(j, "backendURL", 2048);
  for (const char* key : {"theme", "language", "defaultTranslationProvider"}) checkPrintable(j, stored, key);
  if (const auto* mode = changedString(j, stored, "serviceMode")) {
    const std::string& m = mode->get_ref<const std::string&>();
    if (m != "local" && m != "remote" && m != "mock") throw Error("服务模式只能是 local、remote 或 mock: serviceMode");
  }
  if (const auto* url = changedString(j, stored, "backendURL")) {
    const std::string& u = url->get_ref<const std::string&>();
    if (!u.empty() && !backendAddress(u)) throw Error("后端地址必须是 http 或 https 网址: backendURL");
  }
  if (auto r = j.find("remoteConfig"); r != j.end() && r->is_object()) {
    for (const char* key : {"pollIntervalSec", "taskTimeoutMin", "maxUploadSizeMB"}) checkNonNegative(*r, key);
    if (auto t = r->find("localFallbackTypes"); t != r->end() && t->is_array()) {
      checkFallbackTypes(*t, storedFallbackTypes(stored));
    }
  }
}

}  // namespace

void registerConfigBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "GetConfig", [&app] {
    const AppConfig config = app.configManager ? app.configManager->GetConfig() : AppConfig();
    return configToJSON(config);
  });
  bindMethod(b, "UpdateConfig", {"config"}, [&app](const PageConfig& page) {
    if (!app.configManager) throw Error("configuration store not available");
    checkPageConfig(page.keys, configToJSON(app.configManager->GetConfig()));
    const std::string text = page.keys.dump();
    const AppConfig copy = app.configManager->UpdateConfig([&](AppConfig& c) { decodeConfig(text, c); });
    // Each address is replaced as one value, so a request in flight uses the old or the new one.
    const std::string url = copy.EffectiveAIServiceURL();
    if (auto client = app.localAIClient()) client->SetBaseURL(url);
    if (auto manager = app.getAIServerManager()) manager->SetBaseURL(url);
  });
}

}  // namespace tarvio
