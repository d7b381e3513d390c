#pragma once
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/bindings.h"

namespace tarvio {

class WindowShell;

// The one application object bound to the interface. Its services arrive issue by issue; the
// window shell drives its hooks.
class App : public EventSink {
 public:
  App();
  ~App() override;

  Bindings& bindings() { return bindings_; }
  // The window shell that carries events to the interface; set before run().
  void attachShell(WindowShell* shell) { shell_ = shell; }
  WindowShell* shell() const { return shell_; }

  // Window shell hooks.
  void startup();
  bool beforeClose();  // true prevents the close
  void shutdown();

  void emit(const std::string& name, const nlohmann::json& payload) override;

 private:
  Bindings bindings_;
  WindowShell* shell_ = nullptr;
};

std::unique_ptr<App> NewApp();

}  // namespace tarvio
