#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// The bound methods of App: name -> handler on the JSON argument array. A handler returns the
// JSON result (null for none) or throws; the shells deliver exactly the exception's text to the
// interface. Each app_*.cpp registers its own methods.
class Bindings {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;

  void add(const std::string& name, Handler handler);
  bool has(const std::string& name) const;
  // Throws tarvio::Error("unknown method <name>") for a name never added.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
};

// Receives events from the application towards the interface. Payload is one JSON value.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
};

}  // namespace tarvio
