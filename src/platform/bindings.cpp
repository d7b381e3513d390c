/*
 * Maps method names to handlers with an optional signature and runs a handler by name. One mutex
 * guards the map, but a handler runs with it released. What a handler throws as a std::exception
 * passes through the secret scrubber on its way out.
 */
#include "platform/bindings.h"

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/secret_scrub.h"

namespace tarvio {

void Bindings::add(const std::string& name, Handler handler) {
  std::lock_guard lock(mu_);
  // Adding a name again replaces the whole entry, so a signature recorded earlier is dropped.
  handlers_[name] = Entry{std::move(handler), std::nullopt};
}

void Bindings::add(const std::string& name, Handler handler, MethodSignature signature) {
  std::lock_guard lock(mu_);
  handlers_[name] = Entry{std::move(handler), std::move(signature)};
}

bool Bindings::has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return handlers_.count(name) != 0;
}

nlohmann::json Bindings::call(const std::string& name, const nlohmann::json& args) const {
  Handler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw Error("unknown method " + name);
    // Copied so the handler can run unlocked: it may call back into this object, and a concurrent
    // add cannot destroy it mid-call.
    h = it->second.handler;
  }
  try {
    return h(args.is_array() ? args : nlohmann::json::array());
  } catch (const std::exception& e) {
    // A method's error text goes to the page as it is: a provider's signed address or key relayed
    // in it must not.
    std::string text = scrubSecrets(e.what());
    // Unchanged text rethrows the original object, keeping its type.
    if (text == e.what()) throw;
    throw wrapText(std::move(text), e);
  }
}

std::vector<std::string> Bindings::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

std::optional<MethodSignature> Bindings::signature(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second.signature;
}

}  // namespace tarvio
