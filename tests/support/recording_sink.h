#pragma once
// An event sink that keeps every event it is given, for tests of services that emit events.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bindings.h"

namespace tarvio::test {

struct RecordingSink : EventSink {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  void emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  // The payloads of the events of one name, in order.
  std::vector<nlohmann::json> named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
};

}  // namespace tarvio::test
