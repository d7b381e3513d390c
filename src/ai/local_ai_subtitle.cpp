// The local AI server's question before it runs subtitle OCR on the CPU, and the user's answer.
#include <chrono>

#include <nlohmann/json.hpp>

#include "ai/ai_service_json.h"
#include "ai/local_ai_internal.h"
#include "ai/local_ai_service.h"
#include "util/errors.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;
using namespace localai;

OJ toJson(const SubtitleCPUConfirmation& v) {
  return OJ{{"id", v.ID},
            {"reason", v.Reason},
            {"project_path", v.ProjectPath},
            {"video_path", v.VideoPath},
            {"expires_at", v.ExpiresAt}};
}

// An empty optional becomes JSON null; a filled one is dereferenced and handed to the object
// overload above.
OJ toJson(const std::optional<SubtitleCPUConfirmation>& v) { return v ? toJson(*v) : OJ(nullptr); }

std::optional<SubtitleCPUConfirmation> LocalAIService::GetSubtitleCPUConfirmation() {
  // Works on a client with its own 5 s limit, so this short query does not inherit the 7200 s that
  // the shared client allows a request.
  const HttpClient client = client_.withTimeout(std::chrono::seconds(5));
  HttpTextResponse resp = getText(client, "/api/subtitle/cpu-confirmation", nullptr);
  if (resp.status == 404) return std::nullopt;
  if (resp.status != 200) throw Error("读取 CPU OCR 确认状态失败: HTTP " + std::to_string(resp.status));
  const json body = parseBody(resp.body);
  if (!body.is_object()) throw Error("json: cannot decode reply: not an object");
  // A missing data key and an explicit null both mean that no question is pending. The envelope's
  // own code is not examined here, so only the HTTP status and data decide the result.
  const json* data = aijson::field(body, "data");
  if (!data || data->is_null()) return std::nullopt;
  const char* r = "SubtitleCPUConfirmation";
  aijson::requireObject(*data, r);
  SubtitleCPUConfirmation out;
  aijson::readString(*data, r, "id", out.ID);
  aijson::readString(*data, r, "reason", out.Reason);
  aijson::readString(*data, r, "project_path", out.ProjectPath);
  aijson::readString(*data, r, "video_path", out.VideoPath);
  aijson::readDouble(*data, r, "expires_at", out.ExpiresAt);
  return out;
}

// The answer goes through the common POST path with an empty workflow. That call throws on
// transport and HTTP errors, so the check below deals only with replies that arrived but carry a
// refusal in their envelope.
void LocalAIService::RespondSubtitleCPUConfirmation(const std::string& requestID, bool accepted) {
  const json reply = postWithGPUWorkflow("/api/subtitle/cpu-confirmation/respond",
                                         OJ{{"request_id", requestID}, {"accepted", accepted}}, "");
  Envelope env = decodeEnvelope(reply);
  // The server refuses an answer it no longer expects (expired, unknown) with its own code.
  if (env.code != 200) {
    // The server's message wins when it has one; otherwise the code is the only clue, for example
    // "CPU OCR 确认失败: code 410".
    throw Error(env.message.empty() ? "CPU OCR 确认失败: code " + std::to_string(env.code) : env.message);
  }
}

}  // namespace tarvio
