#pragma once
// A local AI client against the local AI stand-in, signing with the stand-in's key, with the
// entries it logs kept for the test to read.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio::test {

struct LocalAILogEntry {
  std::string level, message;
  nlohmann::json data;
};

// Keeps every entry `svc` logs in `entries`, appended under `mu`.
inline void keepLocalAILog(LocalAIService& svc, std::mutex& mu, std::vector<LocalAILogEntry>& entries) {
  svc.SetLogCallback([&mu, &entries](const std::string& l, const std::string& m, const nlohmann::json& d) {
    std::lock_guard lock(mu);
    entries.push_back({l, m, d});
  });
}

// One stand-in started with `args` and a client of it at its address followed by `baseSuffix`.
struct LocalAIClientRig {
  explicit LocalAIClientRig(const std::vector<std::string>& args = {}, const std::string& baseSuffix = "")
      : server(Standin::localAI(args)),
        key("SHARED_PROFILE_PATH", server->profilePath().string()),
        svc(NewLocalAIServiceWithLogDir(server->baseURL() + baseSuffix, logs.path())) {
    keepLocalAILog(*svc, mu, entries);
  }
  ~LocalAIClientRig() { svc->Close(); }
  LocalAIClientRig(const LocalAIClientRig&) = delete;
  LocalAIClientRig& operator=(const LocalAIClientRig&) = delete;

  // The entries whose message starts with `prefix`.
  std::vector<LocalAILogEntry> logged(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<LocalAILogEntry> out;
    for (const auto& e : entries) {
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<Standin> server;
  ScopedEnv key;
  TempDir logs;
  std::shared_ptr<LocalAIService> svc;
  std::mutex mu;
  std::vector<LocalAILogEntry> entries;
};

}  // namespace tarvio::test
