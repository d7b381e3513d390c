// Bound methods over the application configuration.
#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/local_ai_service.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "platform/bind.h"
#include "util/errors.h"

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

// Values no configuration can hold are refused before anything is stored.
void checkPageConfig(const nlohmann::ordered_json& j) {
  checkPort(j, "serverPort");
  checkPort(j, "digitalHumanPort");
  for (const char* key : {"theme", "language", "defaultTranslationProvider", "serviceMode"}) checkText(j, key, 64);
  checkText(j, "backendURL", 2048);
  if (auto r = j.find("remoteConfig"); r != j.end() && r->is_object()) {
    for (const char* key : {"pollIntervalSec", "taskTimeoutMin", "maxUploadSizeMB"}) checkNonNegative(*r, key);
    if (auto t = r->find("localFallbackTypes"); t != r->end() && t->is_array()) {
      if (t->size() > 32) throw Error("设置内容过长: remoteConfig.localFallbackTypes");
      for (const auto& v : *t) {
        if (v.is_string() && v.get_ref<const std::string&>().size() > 64) {
          throw Error("设置内容过长: remoteConfig.localFallbackTypes");
        }
      }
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
    checkPageConfig(page.keys);
    const std::string text = page.keys.dump();
    const AppConfig copy = app.configManager->UpdateConfig([&](AppConfig& c) { decodeConfig(text, c); });
    // Each address is replaced as one value, so a request in flight uses the old or the new one.
    const std::string url = copy.EffectiveAIServiceURL();
    if (auto client = app.localAIClient()) client->SetBaseURL(url);
    if (auto manager = app.getAIServerManager()) manager->SetBaseURL(url);
  });
}

}  // namespace tarvio
