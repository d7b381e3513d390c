/*
 * Guards requests to the local servers on their way down the transport chain. The lease layer
 * takes the install-lock lease, leaves a pointer to it in a thread-local and calls the next layer;
 * the GPU layer then takes a slot, pulls that lease over and may make the other server unload its
 * models before sending. Slot and lease are given back by closing the reply body, by a failure, or
 * by a background watcher when a digital-human task runs on after its reply. This needs the lease
 * layer outside the GPU layer, both on one thread.
 */
#include "ai/local_ai_layers.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "ai/local_service_stop.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// A function-local static is built on first use, so the lock is ready even if the provider is
// installed during static initialisation. It guards the object returned by provider().
std::shared_mutex& providerMu() {
  static std::shared_mutex mu;
  return mu;
}

LocalResourceLeaseProvider& provider() {
  static LocalResourceLeaseProvider p;
  return p;
}

// The lease of the request now passing down this thread's chain. The GPU guard takes it over when
// it must hold the lease beyond the reply (an accepted lip-sync render).
thread_local std::function<void()>* currentLease = nullptr;

// Moves the lease out and leaves an empty function behind. The lease layer then finds nothing to
// release or to hook onto the body, so there is just one owner at a time. Empty when no lease is
// held.
std::function<void()> takeCurrentLease() {
  if (!currentLease) return {};
  return std::exchange(*currentLease, {});
}

// Copies of the returned function share one flag, so however many owners hold a copy, the first
// call runs `fn` and later ones do nothing. The atomic exchange keeps this true when the watcher
// thread and the request thread both call it. An empty `fn` is accepted.
std::function<void()> onceOnly(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true) && fn) fn();
  };
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Scheme "://" host of an address.
std::string schemeAndHost(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

// Follows an accepted digital-human task until it ends, then frees its GPU slot and lease.
void waitGPUCompletion(const std::string& base, const std::string& taskID, const std::function<void()>& release) {
  // The watcher captures its own copy of the guard, so the guard outlives this call.
  auto guard = processGPUGuard();
  const bool started = guard->spawnWatcher([guard, base, taskID, release](std::stop_token stop) {
    const Context ctx = Context().withStopToken(stop);
    HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(5));
    // Points into `client`, which therefore has to stay in scope for the whole loop.
    localAIAuthTransport* signer = localAIAuthTransportOf(client);
    int refusals = 0;
    while (true) {
      if (!ctx.sleepFor(guard->watchInterval())) break;  // the process is ending
      HttpRequest req;
      req.url = base + "/api/progress?task_id=" + taskID;
      req.timeout = std::chrono::seconds(5);
      req.ctx = ctx;
      std::optional<HttpResponse> resp;
      try {
        resp.emplace(signer->roundTripSigned(std::move(req)));
      } catch (const std::exception& e) {
        // Only refusals in a row count. Two refusals and then a time-out start again from 0; three
        // together mean that nothing is listening any more, so the task cannot be running and the
        // watch ends.
        refusals = isConnectionRefused(e) ? refusals + 1 : 0;
        if (refusals >= 3) break;
        continue;
      }
      refusals = 0;
      std::string text;
      try {
        text = resp->body.readAll();
      } catch (const std::exception&) {
        continue;
      }
      resp->body.close();
      // The service no longer knows the task, which counts as ended. Replies that cannot be read
      // or parsed lead to another round instead, because freeing the slot during a render would
      // admit a second job.
      if (resp->status == 404) break;
      nlohmann::json j = jsonio::parseSortedOrDiscarded(text);
      if (j.is_discarded() || !j.is_object()) continue;
      auto it = j.find("status");
      if (it != j.end() && !it->is_null() && !it->is_string()) continue;
      if (it != j.end() && it->is_string() && isTerminalGPUTaskStatus(it->get<std::string>())) break;
    }
    // Every way out of the loop arrives here, including the end of the process.
    release();
  });
  // With no watcher running nobody else would give the slot and lease back.
  if (!started) release();
}

}  // namespace

void setLocalResourceLeaseProvider(LocalResourceLeaseProvider p) {
  std::unique_lock lock(providerMu());
  provider() = std::move(p);
}

// The words are looked for anywhere in the path, so "/api/stop" and "/api/release" pass without a
// lease. Stopping work or freeing memory must stay possible while an installation holds the lock.
bool localRequestNeedsLease(const HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  const std::string path = urlPathOf(req.url);
  for (const char* word : {"stop", "cancel", "release"}) {
    if (path.find(word) != std::string::npos) return false;
  }
  return true;
}

// `release` lives on this stack frame and the thread-local points at it, so the pointer is put
// back on both ways out. Restoring the outer value, not null, keeps a nested request on this
// thread from losing the lease of the one around it.
HttpResponse LocalResourceLeaseLayer::roundTrip(HttpRequest req) {
  LocalResourceLeaseProvider acquire;
  if (localRequestNeedsLease(req)) {
    // The provider is copied under the lock and called after it, so a slow acquisition does not
    // block setLocalResourceLeaseProvider.
    std::shared_lock lock(providerMu());
    acquire = provider();
  }
  std::function<void()> release;
  if (acquire) {
    try {
      release = acquire();
    } catch (const std::exception& e) {
      throw wrapText(std::string(ErrLocalTaskNotSubmitted.text) + "：" + e.what(), e).with(ErrLocalTaskNotSubmitted);
    }
  }
  if (release) release = onceOnly(std::move(release));
  std::function<void()>* outer = currentLease;
  currentLease = &release;
  HttpResponse resp;
  try {
    resp = next_->roundTrip(std::move(req));
  } catch (...) {
    currentLease = outer;
    // Empty if the GPU guard had already taken the lease; the guard has then released it itself.
    if (release) release();
    throw;
  }
  currentLease = outer;
  if (release) resp.body.addCloseHook(std::move(release));  // unless the GPU guard took it over
  return resp;
}

void LocalGPUGuardLayer::releasePeerModels(const HttpRequest& req, const gpuOperation& op, const std::string& path) {
  auto guard = processGPUGuard();
  // Nothing to do unless the guard asks for a hand-off or a translation needs both sides.
  if (!guard->needsModelHandoff() && !(op.both && path == "/api/process/translate")) return;
  const bool ai = op.domain == "ai";
  const std::string service = ai ? "数字人" : "视频翻译";
  const std::string peer = ai ? gpuServiceAddresses()->digitalHuman() : gpuServiceAddresses()->aiServer();
  // One limit of 90 seconds spans both the probe and the release; the probe has its own 3 seconds
  // as well.
  const Context ctx = req.ctx.withTimeout(std::chrono::seconds(90));
  const nlohmann::json where = {{"service", service}, {"next", path}};

  HttpRequest ready;
  ready.url = peer + "/api/ready";
  ready.timeout = std::chrono::seconds(3);
  ready.ctx = ctx;
  try {
    owner_.roundTripSigned(std::move(ready)).body.close();
  } catch (const std::exception& e) {
    // A refused connection means no server is running there, so it holds no models. Other failures
    // leave the memory state unknown and stop the new task.
    if (isConnectionRefused(e)) {
      owner_.log("INFO", "[GPU切换] 另一服务未监听，跳过模型释放", where);
      return;
    }
    throw wrapText("无法确认" + service + "服务的显存状态，未启动新任务：" + e.what(), e);
  }

  owner_.log("INFO", "[GPU切换] 正在释放另一服务的驻留模型", where);
  HttpRequest release;
  release.method = "POST";
  release.url = peer + "/api/release?force=true";
  release.ctx = ctx;
  std::optional<HttpResponse> resp;
  std::string text;
  try {
    resp.emplace(owner_.roundTripSigned(std::move(release)));
    text = resp->body.readAll(65536);
    resp->body.close();
  } catch (const std::exception& e) {
    // If the reply arrived but its body could not be read, `text` stays empty, the confirmation
    // below fails and the error can still name the HTTP status.
    if (!resp) throw wrapText(service + "模型释放失败，未启动新任务：" + e.what(), e);
  }
  bool confirmed = false;
  std::string message;
  nlohmann::json j = jsonio::parseSortedOrDiscarded(text);
  if (!j.is_discarded() && j.is_object()) {
    auto code = j.find("code");
    auto msg = j.find("message");
    auto released = j.find("released");
    // One field of the wrong type discredits the whole answer: neither the message nor the
    // confirmation is then used.
    const bool typed = (code == j.end() || code->is_null() || code->is_number()) &&
                       (msg == j.end() || msg->is_null() || msg->is_string()) &&
                       (released == j.end() || released->is_null() || released->is_boolean());
    if (typed) {
      if (msg != j.end() && msg->is_string()) message = msg->get<std::string>();
      confirmed = resp->status == 200 && code != j.end() && code->is_number() && code->get<double>() == 200 &&
                  released != j.end() && released->is_boolean() && released->get<bool>();
    }
  }
  if (!confirmed) {
    throw Error(service + "模型未确认释放，未启动新任务（HTTP " + std::to_string(resp->status) + "）：" + message +
                "；请确认两个本地服务均已更新且没有正在执行的任务");
  }
  owner_.log("INFO", "[GPU切换] 另一服务模型已释放，开始当前任务", where);
  auto [total, free] = guard->refreshNow();
  owner_.log("INFO", "[GPU切换] 释放确认后的显存", {{"totalGB", total}, {"freeGB", free}, {"next", path}});
  // Memory is tested again for the non-"ai" side only, and a total of 0 skips the test. With 0.5
  // GB free the task is stopped and the message shows "0.50GB".
  if (!ai && total > 0 && free < 1) {
    throw Error("配音模型已释放，但仅剩 " + fixed(free, 2) + "GB 空闲显存；请关闭其他占用 GPU 的程序后重试对口型");
  }
}

HttpResponse LocalGPUGuardLayer::roundTrip(HttpRequest req) {
  const std::string path = urlPathOf(req.url);
  std::optional<gpuOperation> op = gpuRequestOperation(req, path);
  if (!op) return next_->roundTrip(std::move(req));

  std::function<void()> slot;
  try {
    slot = processGPUGuard()->acquire(*op);
  } catch (const std::exception&) {
    owner_.log("INFO", "本地推理请求已拦截，未发送到模型服务", {{"path", path}});
    throw;  // the lease layer releases the lease
  }
  // From here the slot and the lease are released together: the slot first.
  std::function<void()> lease = takeCurrentLease();
  std::function<void()> releaseAll = onceOnly([slot, lease] {
    slot();
    if (lease) lease();
  });

  try {
    releasePeerModels(req, *op, path);
  } catch (const std::exception& e) {
    releaseAll();
    throw wrapText(std::string(ErrLocalTaskNotSubmitted.text) + "：" + e.what(), e).with(ErrLocalTaskNotSubmitted);
  }

  // Taken now because `req` is moved into the next layer below.
  const std::string base = schemeAndHost(req.url);
  HttpResponse resp;
  try {
    resp = next_->roundTrip(std::move(req));
  } catch (...) {
    releaseAll();
    throw;
  }

  // The body has to be read here to learn whether the task goes on after the reply. It is replaced
  // by a copy in memory, so the caller can still read it from the start.
  if (op->domain == "dh" && resp.status < 300) {
    std::string bytes;
    try {
      bytes = resp.body.readAll();
    } catch (...) {
      resp.body.close();
      releaseAll();
      throw;
    }
    resp.body.close();
    resp.body = BodyReader::fromString(bytes);
    nlohmann::json j = jsonio::parseSortedOrDiscarded(bytes);
    if (!j.is_discarded() && j.is_object()) {
      auto id = j.find("task_id");
      auto st = j.find("status");
      const bool typed =
          (id == j.end() || id->is_null() || id->is_string()) && (st == j.end() || st->is_null() || st->is_string());
      const std::string taskID = typed && id != j.end() && id->is_string() ? id->get<std::string>() : "";
      const std::string status = typed && st != j.end() && st->is_string() ? st->get<std::string>() : "";
      if (!taskID.empty() && !isTerminalGPUTaskStatus(status)) {
        // The render runs on: the slot and the lease stay held until the service says it ended.
        waitGPUCompletion(base, taskID, releaseAll);
        return resp;
      }
    }
    releaseAll();
    return resp;
  }
  // Not an accepted digital-human reply: the slot and lease stay held while the caller reads the
  // body and are freed when it closes it.
  resp.body.addCloseHook(releaseAll);
  return resp;
}

}  // namespace tarvio
