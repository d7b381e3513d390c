// Bound methods that exist only when TARVIO_SELFTEST=1: they let the end-to-end and native-window
// smoke tests prove the whole bridge (page -> shell -> bound method -> answer, and events back)
// without depending on any product feature.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "platform/window_shell.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

bool selfTestEnabled() {
  const char* v = std::getenv("TARVIO_SELFTEST");
  return v && std::string(v) == "1";
}

void registerSelfTestBindings(App& app) {
  if (!selfTestEnabled()) return;
  // Answers with its arguments.
  app.bindings().add("SelfTestEcho", [](const nlohmann::json& args) { return args; });
  // Emits "selftest:event" with the first argument as payload.
  app.bindings().add("SelfTestEmit", [&app](const nlohmann::json& args) {
    app.emit("selftest:event", args.empty() ? nlohmann::json() : args[0]);
    return nlohmann::json();
  });
  // Fails with the given text, to show errors arrive as plain text.
  app.bindings().add("SelfTestFail", [](const nlohmann::json& args) -> nlohmann::json {
    throw Error(args.empty() ? std::string("self-test failure") : args[0].get<std::string>());
  });
  // Prints one line "SELFTEST <json>" on standard output for a watching test, then quits.
  app.bindings().add("SelfTestReport", [&app](const nlohmann::json& args) {
    std::string line = "SELFTEST " + jsonio::encode(args) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // A self-test run ends without the close question, as a quit for an update does.
    if (app.lifecycle) {
      app.lifecycle->quitForUpdate();
    } else if (app.shell()) {
      app.shell()->quit();
    }
    return nlohmann::json();
  });
}

}  // namespace tarvio
