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

// The configuration as the page sends it. Keys it leaves out are empty, not the store's
// defaults, as a decoder fills a fresh record.
struct PageConfig {
  AppConfig value = zeroConfig();
  // The page has no field for the backend address: a config it sends without one keeps the stored one.
  bool hasBackendURL = false;

  static AppConfig zeroConfig() {
    AppConfig c;
    c.AIServiceURL.clear();
    c.RemoteServiceURL.clear();
    c.Theme.clear();
    c.Language.clear();
    c.DefaultTranslationProvider.clear();
    c.ServiceMode.clear();
    c.ServerPort = 0;
    c.DigitalHumanPort = 0;
    c.RemoteConfig = RemoteServiceConfig{false, {}, 0, 0, 0};
    return c;
  }
};

// Read through the store's own decoder, so the page and the file accept the same keys and values.
void fromJson(const nlohmann::ordered_json& j, PageConfig& out) {
  decodeConfig(j.dump(), out.value);
  out.hasBackendURL = j.is_object() && j.contains("backendURL");
}

}  // namespace

void registerConfigBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "GetConfig", [&app] {
    const AppConfig config = app.configManager ? app.configManager->GetConfig() : AppConfig();
    return configToJSON(config);
  });
  bindMethod(b, "UpdateConfig", {"config"}, [&app](PageConfig page) {
    if (!app.configManager) throw Error("configuration store not available");
    AppConfig& copy = page.value;
    if (!page.hasBackendURL) copy.BackendURL = app.configManager->GetConfig().BackendURL;
    if (copy.ServerPort > 0) copy.AIServiceURL = copy.EffectiveAIServiceURL();
    app.configManager->SaveConfig(copy);
    // Each address is replaced as one value, so a request in flight uses the old or the new one.
    const std::string url = copy.EffectiveAIServiceURL();
    if (auto client = app.localAIClient()) client->SetBaseURL(url);
    if (auto manager = app.getAIServerManager()) manager->SetBaseURL(url);
  });
}

}  // namespace tarvio
