#include "app/app.h"

#include <nlohmann/json.hpp>

#include "platform/window_shell.h"
#include "util/errors.h"

namespace tarvio {

void registerSelfTestBindings(App& app);

App::App() { registerSelfTestBindings(*this); }
App::~App() = default;

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::startup() {}

bool App::beforeClose() { return false; }

void App::shutdown() {}

void App::emit(const std::string& name, const nlohmann::json& payload) {
  if (shell_) shell_->emit(name, payload);
}

}  // namespace tarvio
