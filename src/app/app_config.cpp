// Bound methods over the application configuration.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "models/free_json.h"
#include "ai/ai_server_manager.h"
#include "config/config_manager.h"
#include "ai/local_ai_service.h"
#include "util/errors.h"

namespace tarvio {

namespace {

// The record as a decoder fills it from what the interface sends: keys it leaves out are empty,
// not the store's defaults.
AppConfig zeroConfig() {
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

}  // namespace

void registerConfigBindings(App& app) {
  Bindings& b = app.bindings();
  b.add("GetConfig", [&app](const nlohmann::json&) {
    const AppConfig config = app.configManager ? app.configManager->GetConfig() : AppConfig();
    return toSortedJson(configToJSON(config));
  });
  b.add("UpdateConfig", [&app](const nlohmann::json& args) {
    if (!app.configManager) throw Error("configuration store not available");
    AppConfig copy = zeroConfig();
    if (!args.empty() && !args[0].is_null()) {
      if (!args[0].is_object()) throw Error("invalid argument config: expected an object");
      decodeConfig(args[0].dump(), copy);
    }
    if (copy.ServerPort > 0) copy.AIServiceURL = copy.EffectiveAIServiceURL();
    app.configManager->SaveConfig(copy);
    // Each address is replaced as one value, so a request in flight uses the old or the new one.
    const std::string url = copy.EffectiveAIServiceURL();
    if (auto client = app.localAIClient()) client->SetBaseURL(url);
    if (auto manager = app.getAIServerManager()) manager->SetBaseURL(url);
    return nlohmann::json();
  });
}

}  // namespace tarvio
