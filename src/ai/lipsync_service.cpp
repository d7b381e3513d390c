/*
 * Asks the lip-sync service whether it is ready and tells it to stop. Each call builds its own
 * signed client with a three-second limit, so the struct's client member is not used here and no
 * state passes between calls. Both turn an unwelcome HTTP status into an exception.
 */
#include "ai/lipsync_service.h"

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

bool LipSyncService::CheckReady() const {
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(3));
  HttpTextResponse resp = c.get(BaseURL + "/api/ready");
  if (resp.status != 200) throw Error("HTTP error " + std::to_string(resp.status) + ": " + resp.body);
  nlohmann::json j = jsonio::parseSorted(resp.body);
  if (!j.is_object()) throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into ready reply");
  bool ready = false;
  // A missing or null flag counts as not ready; a flag of another type is an error.
  if (auto it = j.find("ready"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error("json: cannot unmarshal ready into Go struct field of type bool");
    ready = it->get<bool>();
  }
  // code and service are checked for type but not used, so a malformed reply throws even when
  // ready is true.
  if (auto it = j.find("code"); it != j.end() && !it->is_null() && !it->is_number()) {
    throw Error("json: cannot unmarshal code into Go struct field of type int");
  }
  if (auto it = j.find("service"); it != j.end() && !it->is_null() && !it->is_string()) {
    throw Error("json: cannot unmarshal service into Go struct field of type string");
  }
  return ready;
}

void LipSyncService::StopService() const {
  const std::string url = BaseURL + "/api/stop";
  if (logFn) logFn("[LipSyncService] Stopping service: POST " + url);
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(3));
  HttpTextResponse resp = c.postJSON(url, "");
  if (resp.status >= 300) throw Error("停止数字人服务失败: HTTP " + std::to_string(resp.status));
}

}  // namespace tarvio
