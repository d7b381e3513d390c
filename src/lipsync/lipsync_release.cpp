// The release of the digital-human service's models after a whole-timeline render: on a small GPU
// the next dubbing or recognition step needs the memory the renderer keeps resident.
#include <nlohmann/json.hpp>

#include "ai/ai_service_json.h"
#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "lipsync/lipsync_service.h"
#include "util/json_io.h"

namespace tarvio {

void LipSyncService::releaseAfterTimeline() const {
  if (!processGPUGuard()->needsModelHandoff()) return;
  log("[WholeLipSync] 低显存模式：整段推理结束，释放数字人模型及 worker");
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(90));
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + "/api/release";
  req.headers.set("Content-Type", "application/json");
  HttpResponse resp = c.send(std::move(req));
  const std::string body = resp.body.readAll(64 * 1024);
  resp.body.close();
  int code = 0;
  bool released = false;
  std::string message;
  nlohmann::json j = jsonio::parseSorted(body);
  aijson::requireObject(j, "releaseReply");
  aijson::readInt(j, "releaseReply", "code", code);
  aijson::readBool(j, "releaseReply", "released", released);
  aijson::readString(j, "releaseReply", "message", message);
  if (resp.status != 200 || code != 200 || !released) {
    throw Error("数字人模型释放未确认: HTTP " + std::to_string(resp.status) + " " + message);
  }
  log("[WholeLipSync] 数字人模型已确认释放");
}

}  // namespace tarvio
