// The local-service transport's lease and GPU guard layers against the stand-ins: slots held as
// long as the reply body, the model hand-off, accepted lip-sync renders and the install lock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "ai/local_ai_auth.h"
#include "ai/local_ai_layers.h"
#include "ai/resource_install_lock.h"
#include "config/config_manager.h"
#include "platform/file_lock.h"
#include "support/local_app_fixture.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Both stand-ins, the guard reading the given VRAM, the hand-off pointed at them, and a client
// whose transport log is recorded.
struct Services {
  // The order of the members matters: the second server and the variable both take the key file
  // path from this one, so it has to be started first.
  std::unique_ptr<Standin> ai = Standin::localAI();
  std::unique_ptr<Standin> dh = Standin::digitalHuman(ai->profilePath(), {"--task-seconds", "1.5"});
  ScopedEnv key{"SHARED_PROFILE_PATH", ai->profilePath().string()};
  TempDir lockDir;
  HttpClient client = NewLocalAIHTTPClient(std::chrono::milliseconds(0));
  std::mutex mu;
  std::vector<std::string> logs;

  // The second number is the free memory in gigabytes, as the 0.50GB in a refusal below shows for
  // {8, 0.5}. With 8 as the first number the models are handed over, with 48 both services may run
  // at once.
  explicit Services(std::pair<double, double> vram) {
    processGPUGuard()->setProbe([vram] { return vram; });
    processGPUGuard()->setWatchInterval(100ms);
    pointHandoffAt(ai->port(), dh->port());
    // The folder path is copied into the provider, so the lease doesn't reach back into this
    // object.
    setLocalResourceLeaseProvider([dir = lockDir.path()] { return AcquireResourceUse(dir); });
    localAIAuthTransportOf(client)->setLogCallback([this](const std::string&, const std::string& message, const json&) {
      std::lock_guard lock(mu);
      logs.push_back(message);
    });
    // A fixed reply: the tests need a separation request that is guarded and answered, not a real
    // separation.
    ai->canned("POST", "/api/process/separate", 200, R"({"code":200,"message":"success","data":{}})");
  }
  // The guard, the lease provider and the addresses belong to the whole process, so each is put
  // back for the next test. This runs before the members are destroyed, while the servers and the
  // lock folder still exist.
  ~Services() {
    setLocalResourceLeaseProvider(nullptr);
    processGPUGuard()->setProbe(probeInferenceVRAM);
    processGPUGuard()->setWatchInterval(2000ms);
    AppConfig defaults;
    gpuServiceAddresses()->configureServiceURLs(defaults);
  }

  static void pointHandoffAt(int aiPort, int dhPort) {
    AppConfig c;
    c.ServerPort = aiPort;
    c.DigitalHumanPort = dhPort;
    gpuServiceAddresses()->configureServiceURLs(c);
  }

  // The slot and the lease live with the returned reply, so the caller decides how long they are
  // held by keeping or dropping it.
  HttpResponse post(const std::string& base, const std::string& path, const json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers.set("Content-Type", "application/json");
    req.body = body.dump();
    return client.send(std::move(req));
  }
  HttpResponse separate() { return post(ai->baseURL(), "/api/process/separate", {{"project_path", "/tmp/p1"}}); }

  bool logged(const std::string& message) {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l == message) return true;
    }
    return false;
  }
};

// Returns the Error that fn throws, for closer checks. If nothing is thrown, the failure is
// recorded and an empty Error lets the test go on; exceptions of other types pass through.
Error refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no refusal";
  return Error("");
}

TEST(GPUTransport, SlotLastsAsLongAsTheReplyBody) {
  Services s({0, 0});
  HttpResponse first = s.separate();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(processGPUGuard()->status().localAIBlocked);

  Error busy = refusal([&] { s.separate(); });
  EXPECT_TRUE(isError(busy, ErrLocalGPUBusy)) << busy.what();
  EXPECT_TRUE(s.logged("本地推理请求已拦截，未发送到模型服务"));
  EXPECT_EQ(s.ai->requestsTo("/api/process/separate").size(), 1u) << "a refused request is never sent";
  // Requests that are no inference pass meanwhile.
  EXPECT_EQ(s.client.get(s.ai->baseURL() + "/api/ready").status, 200);

  first.body.readAll();
  EXPECT_TRUE(processGPUGuard()->status().localAIBlocked) << "reading to the end does not free the slot";
  first.body.close();
  EXPECT_FALSE(processGPUGuard()->status().localAIBlocked);
  // The reply is a temporary that is gone at the end of this statement, so its slot must be free
  // on the next line without a call to close().
  EXPECT_EQ(s.separate().status, 200);
  EXPECT_FALSE(processGPUGuard()->status().localAIBlocked) << "a dropped reply frees its slot";
}

TEST(GPUTransport, TranslationWithAnLLMProviderIsNeverGuarded) {
  Services s({0, 0});
  s.ai->canned("POST", "/api/process/translate", 200, R"({"code":200,"message":"success","data":[]})");
  // Keeps the slot taken. The two translation requests differ only in the provider named in the
  // body, so that field alone decides whether the guard applies.
  HttpResponse held = s.separate();
  EXPECT_EQ(s.post(s.ai->baseURL(), "/api/process/translate", {{"provider", "deepseek"}}).status, 200);
  Error busy = refusal([&] { s.post(s.ai->baseURL(), "/api/process/translate", {{"provider", "local"}}); });
  EXPECT_TRUE(isError(busy, ErrLocalGPUBusy));
}

TEST(GPUTransport, SmallGPUHandsTheModelsOver) {
  // The other server is not listening: the request goes ahead.
  {
    Services s({8, 6});
    // Replaces the address set by the constructor with a port nobody listens on.
    Services::pointHandoffAt(s.ai->port(), freeLoopbackPort());
    EXPECT_EQ(s.separate().status, 200);
    EXPECT_TRUE(s.logged("[GPU切换] 另一服务未监听，跳过模型释放"));
  }
  // The other server confirms the release.
  {
    Services s({8, 6});
    EXPECT_EQ(s.separate().status, 200);
    auto releases = s.dh->requestsTo("/api/release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0]["query"]["force"], "true");
    EXPECT_TRUE(s.logged("[GPU切换] 另一服务模型已释放，开始当前任务"));
    EXPECT_EQ(s.ai->requestsTo("/api/process/separate").size(), 1u);
  }
  // The other server does not confirm: nothing is sent and the slot is free again.
  {
    Services s({8, 6});
    // The status is 200 but released is false, so the hand-off has to go by the body. Its message,
    // "busy", reappears in the refusal.
    s.dh->canned("POST", "/api/release", 200, R"({"code":200,"message":"busy","released":false})");
    Error e = refusal([&] { s.separate(); });
    EXPECT_TRUE(isError(e, ErrLocalTaskNotSubmitted));
    EXPECT_EQ(
        e.message(),
        "本地任务未提交：数字人模型未确认释放，未启动新任务（HTTP 200）：busy；请确认两个本地服务均已更新且没有正在执行的任务");
    EXPECT_TRUE(s.ai->requestsTo("/api/process/separate").empty());
    EXPECT_FALSE(processGPUGuard()->status().localAIBlocked);
  }
  // A lip-sync render after the release still needs 1 GB free.
  {
    // The roles are reversed here: the render makes the local AI server release its models. That
    // succeeds, but 0.5 GB free is below the 1 GB needed, so the render is never submitted.
    Services s({8, 0.5});
    TempDir media;
    Error e = refusal([&] { s.client.send(lipSyncSubmissionRequest(s.dh->baseURL(), media.path())); });
    EXPECT_TRUE(isError(e, ErrLocalTaskNotSubmitted));
    EXPECT_EQ(e.message(),
              "本地任务未提交：配音模型已释放，但仅剩 0.50GB 空闲显存；请关闭其他占用 GPU 的程序后重试对口型");
    EXPECT_EQ(s.ai->requestsTo("/api/release").size(), 1u);
    EXPECT_TRUE(s.dh->requestsTo("/api/lipsync").empty());
  }
}

TEST(GPUTransport, AcceptedLipSyncHoldsTheSlotUntilTheTaskEnds) {
  Services s({48, 40});
  TempDir media;
  HttpResponse r = s.client.send(lipSyncSubmissionRequest(s.dh->baseURL(), media.path()));
  ASSERT_EQ(r.status, 200);
  json reply = json::parse(r.body.readAll());
  EXPECT_EQ(reply["status"], "processing");
  // Closing the reply frees a separation's slot, but this reply said "processing", so slot and
  // lease outlast it.
  r.body.close();
  EXPECT_TRUE(processGPUGuard()->status().digitalHumanBlocked) << "the render still runs";
  EXPECT_FALSE(processGPUGuard()->status().localAIBlocked) << "parallel mode";
  // The lease is held as long as the slot.
  EXPECT_THROW(lockFileExclusive(s.lockDir / ".resource-install.lock"), Error);

  ASSERT_TRUE(eventually([] { return !processGPUGuard()->status().digitalHumanBlocked; }, 10000ms));
  // The test itself never asks for progress, so these requests come from the guard watching the
  // task: every 100 ms over a render of 1.5 seconds.
  EXPECT_GE(s.dh->requestsTo("/api/progress").size(), 2u);
  // The second pair of parentheses calls the returned unlock function, so the lock is given back
  // at once.
  EXPECT_NO_THROW(lockFileExclusive(s.lockDir / ".resource-install.lock")());
}

TEST(GPUTransport, InstallScriptRefusesLocalTasksButNotStopsOrReads) {
  Services s({0, 0});
  {
    HttpResponse held = s.separate();
    EXPECT_THROW(lockFileExclusive(s.lockDir / ".resource-install.lock"), Error) << "the lease is held with the reply";
  }
  // Stands in for the running install script until script() is called at the end. The held reply
  // had to go out of scope first, or this lock would be refused.
  auto script = lockFileExclusive(s.lockDir / ".resource-install.lock");
  Error e = refusal([&] { s.separate(); });
  EXPECT_TRUE(isError(e, ErrLocalTaskNotSubmitted));
  EXPECT_EQ(e.message().rfind("本地任务未提交：正在通过安装脚本安装环境和模型", 0), 0u) << e.what();
  // The one request is the separation from the block above; the refused one added nothing.
  EXPECT_EQ(s.ai->requestsTo("/api/process/separate").size(), 1u);
  EXPECT_FALSE(processGPUGuard()->status().localAIBlocked);
  EXPECT_EQ(s.client.get(s.ai->baseURL() + "/api/ready").status, 200);
  s.dh->canned("POST", "/api/stop", 200, "{}");
  EXPECT_EQ(s.post(s.dh->baseURL(), "/api/stop", json::object()).status, 200);
  script();
}

}  // namespace
