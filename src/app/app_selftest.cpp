// Bound methods that exist only when TARVIO_SELFTEST=1: they let the end-to-end and native-window
// smoke tests prove the whole bridge (page -> shell -> bound method -> answer, and events back)
// without depending on any product feature.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/hardware_probe.h"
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

namespace {

// A machine described by TARVIO_SELFTEST_HARDWARE, so the screens' journeys run on any machine:
// {"ramGB": 32, "gpus": [{"name": "…", "vramGB": 24, "freeGB": 20}]}. Processor and system come
// from the real machine.
class describedHardwareProbe : public HardwareProbe {
 public:
  explicit describedHardwareProbe(const nlohmann::ordered_json& d) : system_(systemHardwareProbe()) {
    ramGB_ = d.value("ramGB", 0.0);
    if (d.contains("gpus") && d["gpus"].is_array()) {
      int index = 0;
      for (const auto& g : d["gpus"]) {
        GPUDevice dev;
        dev.Index = index++;
        dev.Name = g.value("name", std::string("GPU"));
        dev.TotalVramGB = g.value("vramGB", 0.0);
        dev.FreeVramGB = g.value("freeGB", dev.TotalVramGB);
        dev.AllocatedVramGB = roundTo2(dev.TotalVramGB - dev.FreeVramGB);
        gpus_.push_back(dev);
      }
    }
  }
  MemoryFigures memory() override { return {ramGB_, roundTo2(ramGB_ / 2), 50}; }
  CPUFigures cpu() override { return system_->cpu(); }
  std::vector<GPUDevice> gpus() override {
    if (gpus_.empty()) throw Error("未找到 NVIDIA 驱动检测工具，请安装或修复显卡驱动后重新检测");
    return gpus_;
  }
  std::string osName() override { return system_->osName(); }
  std::string osRelease() override { return system_->osRelease(); }

 private:
  std::shared_ptr<HardwareProbe> system_;
  double ramGB_ = 0;
  std::vector<GPUDevice> gpus_;
};

}  // namespace

void registerSelfTestBindings(App& app) {
  if (!selfTestEnabled()) return;
  // Screen tests of the cloud session cannot wait a minute for each check of the connection
  // monitor; they shorten it here (milliseconds, self-test runs only).
  if (const char* v = std::getenv("TARVIO_SELFTEST_CONNECTION_CHECK_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 100) app.connectionCheckInterval = std::chrono::milliseconds(ms);
  }
  if (const char* described = std::getenv("TARVIO_SELFTEST_HARDWARE"); described && *described) {
    try {
      app.hardwareProbe = std::make_shared<describedHardwareProbe>(jsonio::parse(described));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "TARVIO_SELFTEST_HARDWARE ignored: %s\n", e.what());
    }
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
