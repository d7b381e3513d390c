// Bound methods that exist only when TARVIO_SELFTEST=1: they let the end-to-end and native-window
// smoke tests prove the whole bridge (page -> shell -> bound method -> answer, and events back)
// without depending on any product feature.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "platform/bind.h"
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
  // Screen tests of the cloud session cannot wait a minute for each check of the connection
  // monitor; they shorten it here (milliseconds, self-test runs only).
  if (const char* v = std::getenv("TARVIO_SELFTEST_CONNECTION_CHECK_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 100) app.connectionCheckInterval = std::chrono::milliseconds(ms);
  }
  Bindings& b = app.bindings();
  // Answers with its arguments.
  bindMethod(b, "SelfTestEcho", [](const ArgumentList& args) { return args.values; });
  // Emits "selftest:event" with the first argument as payload.
  bindMethod(b, "SelfTestEmit", {"payload"},
             [&app](const nlohmann::json& payload) { app.emit("selftest:event", payload); });
  // Fails with the given text, to show errors arrive as plain text.
  bindMethod(b, "SelfTestFail", {"message"},
             [](const std::optional<std::string>& message) { throw Error(message.value_or("self-test failure")); });
  // Prints one line "SELFTEST <json>" on standard output for a watching test, then quits.
  bindMethod(b, "SelfTestReport", [&app](const ArgumentList& args) {
    std::string line = "SELFTEST " + jsonio::encode(args.values) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // A self-test run ends without the close question, as a quit for an update does.
    if (app.lifecycle) {
      app.lifecycle->quitForUpdate();
    } else if (app.shell()) {
      app.shell()->quit();
    }
  });
}

}  // namespace tarvio
