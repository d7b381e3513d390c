#pragma once
// A remote client against the backend stand-in, signed in as its test user, with a project folder
// and a tracker of its own.
#include <gtest/gtest.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_task_tracker.h"
#include "cloud/remote_ai_service.h"
#include "support/backend_standin_keys.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio::test {

class CloudStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Standin::backend().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->controlPost("/_standin/cloud", {{"clear", true}});
    server_->forgetRequests();
    token_ = server_->controlPost("/_standin/cloud", {{"issue", true}})["accessToken"];
    std::filesystem::create_directories(project());
    tracker = NewCloudTaskTracker(dir / "active_cloud_tasks.json");
    service = makeService(token_);
  }

  std::shared_ptr<RemoteAIService> makeService(const std::string& token) {
    CloudClientOptions options;
    options.logDir = dir / "logs";
    auto s = NewRemoteAIService(apiBase(), token, standinEncryption(), options);
    s->SetLogCallback([this](const std::string& level, const std::string& message, const nlohmann::json& data) {
      std::lock_guard lock(logMu_);
      logs_.push_back(level + " " + message + " " + data.dump());
    });
    s->InitDependencies(nullptr, "http://127.0.0.1:1");
    s->SetPollTimings(std::chrono::milliseconds(20), std::chrono::seconds(60));
    s->SetCloudTracker(tracker);
    s->SetProjectContext("p-1", project().string());
    return s;
  }

  std::string apiBase() const { return server_->baseURL() + "/api/v1"; }
  std::filesystem::path project() const { return dir / "project"; }
  void knobs(const nlohmann::json& set) { server_->controlPost("/_standin/cloud", {{"set", set}}); }
  nlohmann::json standinState() { return server_->controlPost("/_standin/cloud", {{"state", true}}); }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  size_t logsContaining(const std::string& text) {
    size_t n = 0;
    for (const auto& l : logs()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Runs a separation of `video` whose backend task never ends, stops the service once the
  // tracker holds the task, and returns the error the separation ended with.
  std::string separationStoppedWhileWaiting(const std::filesystem::path& video) {
    knobs({{"neverEnds", true}});
    std::stop_source stop;
    service->SetStopToken(stop.get_token());
    std::string error;
    std::thread run([&] { error = errorOf([&] { service->SeparateAudio(project().string(), video.string(), ""); }); });
    EXPECT_TRUE(eventually([&] { return !tracker->GetActiveTasks().empty(); }));
    stop.request_stop();
    run.join();
    return error;
  }
  // Every request to a path (sealed ones carry their decoded body).
  std::vector<nlohmann::json> sent(const std::string& path) { return server_->requestsTo(path); }
  // Puts a file into the stand-in's store through an upload of our own, returning its key.
  std::string storedKey(const std::string& name, const std::string& content) {
    writeFile(dir / name, content);
    return service->GetFileClient()->UploadFile(dir / name, "input", "").fileKey;
  }

 private:
  // Before the service, so they outlive it: the progress thread of a service that is being
  // destroyed still hands its last lines to the log callback.
  std::mutex logMu_;
  std::vector<std::string> logs_;

 protected:
  TempDir dir;
  std::shared_ptr<CloudTaskTracker> tracker;
  std::shared_ptr<RemoteAIService> service;
  std::string token_;
  inline static Standin* server_ = nullptr;
};

}  // namespace tarvio::test
