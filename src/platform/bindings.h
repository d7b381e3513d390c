#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// What a bound method takes, as its registration declares it: the parameter names in order, which
// of them may be left out (trailing optional ones), and whether it takes the argument list whole.
struct MethodSignature {
  struct Param {
    std::string name;
    bool optional = false;
  };
  std::vector<Param> params;
  bool variadic = false;
};

// The bound methods of App: name -> handler on the JSON argument array. A handler returns the
// JSON result (null for none) or throws; the shells deliver exactly the exception's text to the
// interface. Each app_*.cpp registers its own methods through bindMethod (platform/bind.h), which
// decodes the arguments into the C++ parameter types and records the signature.
class Bindings {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;

  // A handler that reads the argument array itself; its signature is unknown (tests' own methods).
  void add(const std::string& name, Handler handler);
  void add(const std::string& name, Handler handler, MethodSignature signature);
  bool has(const std::string& name) const;
  // Throws tarvio::Error("unknown method <name>") for a name never added. A handler's error comes
  // out with secrets hidden (util/secret_scrub.h), its sentinels kept.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const;
  std::vector<std::string> names() const;
  // The declared signature; nullopt for an unknown name or a handler added without one.
  std::optional<MethodSignature> signature(const std::string& name) const;

 private:
  struct Entry {
    Handler handler;
    std::optional<MethodSignature> signature;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> handlers_;
};

// Receives events from the application towards the interface. Payload is one JSON value.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
};

}  // namespace tarvio
