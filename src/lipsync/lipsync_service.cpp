/*
 * Talks to the local lip-sync service over HTTP and turns its JSON replies into plain records or
 * thrown errors. A submission settles the low-VRAM choice, checks the render profile, confirms the
 * two media files, posts the request, judges the reply and confirms the files again. The task id
 * it returns is what GetProgress is then polled with. The submission uses the record's own client,
 * while the short calls each build a client with a timeout of a few seconds. No method changes the
 * record, so nothing is remembered from one call to the next.
 */
#include "lipsync/lipsync_service.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/ai_service_json.h"
#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "config/build_settings.h"
#include "media/media_handover.h"
#include "media/project_lipsync.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// Passed as the read limit for the render profile reply only; 64 * 1024 is 65536 bytes.
constexpr std::size_t kReplyLimit = 64 * 1024;

std::string boolText(bool b) { return b ? "true" : "false"; }

// Go's %v of a float64: the shortest digits, in exponent form below 1e-4 and from 1e+06 on.
std::string goFloatText(double v) {
  // NaN, the infinities and zero are answered first because the digit handling below needs an
  // ordinary scientific form. Negative zero compares equal to 0, so only signbit tells it apart.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // so 64 bytes are ample. 1234.5 becomes "1.2345e+03", which splits into digits "12345" and
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  std::string out;
  // 1500000 has exponent 6 and prints as "1.5e+06", while 150000 has exponent 5 and stays
  // "150000". The exponent gets a sign and at least two digits.
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  } else if (exp < 0) {
    // 0.00025 has digits "25" and exponent -4, so three zeros go in after the point.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // The digits end at or before the units place, so zeros fill the gap: 1200 has digits "12" and
    // exponent 3, giving two zeros.
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after exp + 1 of them: "12345" with exponent 3 becomes
    // "1234.5".
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return negative ? "-" + out : out;
}

// Reads a reply as Go's decoder reads it into a record: a missing key or null keeps the default, a
// value of another type is a decoding error.
template <class Fn>
void decodeRecord(const std::string& body, const char* record, Fn&& fill) {
  // Parsing and the object check come before fill, so a reply that is not a JSON object throws
  // before any field is read.
  nlohmann::json j = jsonio::parseSorted(body);
  aijson::requireObject(j, record);
  fill(j);
}

// A reply without a code leaves Code at 0, which StartLipSync accepts as success, so the default
// matters here.
LipSyncResponse decodeStartReply(const std::string& body) {
  LipSyncResponse r;
  decodeRecord(body, "LipSyncResponse", [&](const nlohmann::json& j) {
    aijson::readInt(j, "LipSyncResponse", "code", r.Code);
    aijson::readString(j, "LipSyncResponse", "message", r.Message);
    aijson::readString(j, "LipSyncResponse", "task_id", r.TaskID);
    aijson::readString(j, "LipSyncResponse", "status", r.Status);
    aijson::readString(j, "LipSyncResponse", "progress_url", r.ProgressURL);
    aijson::readString(j, "LipSyncResponse", "result_path", r.ResultPath);
  });
  return r;
}

// The text of a refused submission: message, else detail as %v, else the raw body. The body is
// read as far as it reads: a field of the wrong type is skipped.
std::string refusalText(const std::string& body) {
  // A body that is not JSON must not throw here, since that would hide the HTTP error being
  // reported; it falls through to the raw text.
  nlohmann::json j = jsonio::parseSortedOrDiscarded(body);
  if (!j.is_discarded() && j.is_object()) {
    auto msg = j.find("message");
    // An empty message counts as absent, so {"message":"","detail":"busy"} yields "busy".
    if (msg != j.end() && msg->is_string() && !msg->get<std::string>().empty()) return msg->get<std::string>();
    auto detail = j.find("detail");
    if (detail != j.end() && !detail->is_null()) return goValueText(*detail);
  }
  return body;
}

// Serves the log line only. It uses the record's field names, not the JSON keys, and prints
// LowVRAM even when false, unlike the body that is sent.
std::string requestText(const LipSyncRequest& r) {
  return "{ProjectPath:" + r.ProjectPath + " AudioPath:" + r.AudioPath + " VideoPath:" + r.VideoPath +
         " FineTune:" + boolText(r.FineTune) + " TargetFaceID:" + std::to_string(r.TargetFaceID) +
         " LowVRAM:" + boolText(r.LowVRAM) + "}";
}

}  // namespace

std::string goValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return boolText(v.get<bool>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double too, so large ones lose digits: 9007199254740993 prints as
      // 9.007199254740992e+15.
      return goFloatText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += " ";
        // Nested values recurse, so [{"msg":"bad"},1] prints as "[map[msg:bad] 1]". Strings are
        // not quoted, so the text cannot be parsed back.
        out += goValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object keys in byte order, the order Go prints a map in.
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + goValueText(it.value());
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

std::string encodeLipSyncRequest(const LipSyncRequest& req) {
  // ordered_json keeps the keys as inserted; a plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j{{"project_path", req.ProjectPath},
                           {"audio_path", req.AudioPath},
                           {"video_path", req.VideoPath},
                           {"fine_tune", req.FineTune},
                           {"target_face_id", req.TargetFaceID}};
  if (req.LowVRAM) j["low_vram"] = true;
  return jsonio::encode(j);
}

bool LipSyncService::CheckReady() const {
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(3));
  HttpTextResponse resp = c.get(BaseURL + "/api/ready");
  // The status is judged before decoding, so an error page that is not JSON still reaches the
  // caller as text.
  if (resp.status != 200) throw Error("HTTP error " + std::to_string(resp.status) + ": " + resp.body);
  bool ready = false;
  decodeRecord(resp.body, "readyReply", [&](const nlohmann::json& j) {
    // Code and service are read only for their type check: a wrong type fails the decoding, but
    // their values are dropped.
    int code = 0;
    std::string service;
    aijson::readInt(j, "readyReply", "code", code);
    aijson::readBool(j, "readyReply", "ready", ready);
    aijson::readString(j, "readyReply", "service", service);
  });
  return ready;
}

void LipSyncService::checkRenderProfile(bool lowVRAM) const {
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(5));
  HttpRequest req;
  req.url = BaseURL + "/api/ready";
  HttpResponse resp = c.send(std::move(req));
  const std::string body = resp.body.readAll(kReplyLimit);
  resp.body.close();
  bool ready = false;
  bool lowVRAMSupported = false;
  std::string profile;
  // Decoding runs before the status is looked at, so a body that does not parse throws the
  // decoding error whatever the status was.
  decodeRecord(body, "renderProfileReply", [&](const nlohmann::json& j) {
    aijson::readBool(j, "renderProfileReply", "ready", ready);
    aijson::readString(j, "renderProfileReply", "render_profile", profile);
    aijson::readBool(j, "renderProfileReply", "low_vram_supported", lowVRAMSupported);
  });
  // Fields missing from the reply keep false or empty and so count against it. A missing
  // low_vram_supported refuses the run only when lowVRAM is on.
  const bool ok =
      resp.status == 200 && ready && profile == kProjectLipSyncRenderProfile && (!lowVRAM || lowVRAMSupported);
  if (!ok) throw Error(kLipSyncProfileRefusal);
}

LipSyncResponse LipSyncService::StartLipSync(LipSyncRequest req, const Context& ctx) const {
  // Both hand-overs are locals that outlive the delegated call, so they are still held when it
  // confirms them the second time.
  const MediaHandOver audio = checkMediaHandOver(req.AudioPath, MediaNeed::Audio);
  const MediaHandOver video = checkMediaHandOver(req.VideoPath, MediaNeed::Video);
  return StartLipSync(std::move(req), audio, video, ctx);
}

LipSyncResponse LipSyncService::StartLipSync(LipSyncRequest req, const MediaHandOver& audio, const MediaHandOver& video,
                                             const Context& ctx) const {
  // The request is a by-value copy, so the caller's paths stay as they were; log line and body
  // both show the hand-over paths.
  req.AudioPath = audio.path();
  req.VideoPath = video.path();
  auto confirmHandOvers = [&] {
    audio.confirm();
    video.confirm();
  };
  const std::string url = BaseURL + "/api/lipsync";
  const bool forced = force8GBTestBuildOn();
  // Must be settled before the profile check and the encoding, which both read it. The GPU guard
  // is asked only when neither the request nor the build has already turned the mode on.
  req.LowVRAM = req.LowVRAM || forced || processGPUGuard()->needsModelHandoff();
  checkRenderProfile(req.LowVRAM);
  if (forced) log("[GPU] FORCE 8GB TEST BUILD: serial handoff + low-VRAM renderer; not a hardware allocation cap");
  log("[LipSyncService] Starting lip sync task: POST " + url + " with req: " + requestText(req));

  HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.headers.set("Content-Type", "application/json");
  // Sent even when empty: the guard reads an empty token as "no workflow".
  http.headers.set("X-Local-GPU-Workflow", workflowToken);
  http.body = encodeLipSyncRequest(req);
  http.ctx = ctx;
  std::optional<HttpResponse> resp;
  try {
    // Confirmed as the last step before sending, to keep the gap between check and use short. A
    // failure here is logged and rethrown like a transport error.
    confirmHandOvers();
    resp.emplace(client.send(std::move(http)));
  } catch (const std::exception& e) {
    log(std::string("[LipSyncService] HTTP request failed: ") + e.what());
    throw;
  }
  // Read before the status check because a refusal carries its reason in the body.
  const std::string body = resp->body.readAll();
  resp->body.close();
  log("[LipSyncService] Start response status: " + std::to_string(resp->status) +
      ", bodyLen: " + std::to_string(body.size()) + ", body: " + body);

  if (resp->status != 200) {
    throw Error("HTTP error " + std::to_string(resp->status) + ": " + refusalText(body));
  }
  LipSyncResponse reply;
  try {
    reply = decodeStartReply(body);
  } catch (const std::exception& e) {
    log(std::string("[LipSyncService] Failed to parse response body: ") + e.what());
    throw wrap("failed to parse response", e);
  }
  // The service can refuse inside an HTTP 200, so the reply's own code is judged as well.
  if (reply.Code != 0 && reply.Code != 200) {
    log("[LipSyncService] API returned non-success code: " + std::to_string(reply.Code) +
        ", message: " + reply.Message);
    throw Error("API error code " + std::to_string(reply.Code) + ": " + reply.Message);
  }
  // The service reads the files as it takes the task: the names must still lead to the files the
  // probe read once it has.
  confirmHandOvers();
  log("[LipSyncService] Task submitted successfully: taskID=" + reply.TaskID + ", status=" + reply.Status);
  return reply;
}

LipSyncProgressResponse LipSyncService::GetProgress(const std::string& taskID) const {
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(5));
  HttpTextResponse resp = c.get(BaseURL + "/api/progress?task_id=" + taskID);
  // Tested before the general status check so that it keeps its identity: RunProjectLipSync drops
  // the task id on this error, but keeps it and retries on others.
  if (resp.status == 404) throw Error(errLipSyncTaskNotFound);
  if (resp.status != 200) throw Error("HTTP error " + std::to_string(resp.status) + ": " + resp.body);
  // Values are handed on as received; Progress is not clamped here, and the polling loop caps it
  // at 100 itself.
  LipSyncProgressResponse r;
  decodeRecord(resp.body, "LipSyncProgressResponse", [&](const nlohmann::json& j) {
    aijson::readInt(j, "LipSyncProgressResponse", "code", r.Code);
    aijson::readString(j, "LipSyncProgressResponse", "task_id", r.TaskID);
    aijson::readString(j, "LipSyncProgressResponse", "result_path", r.ResultPath);
    aijson::readDouble(j, "LipSyncProgressResponse", "progress", r.Progress);
    aijson::readString(j, "LipSyncProgressResponse", "status", r.Status);
    aijson::readString(j, "LipSyncProgressResponse", "message", r.Message);
  });
  return r;
}

void LipSyncService::StopService() const {
  const std::string url = BaseURL + "/api/stop";
  log("[LipSyncService] Stopping service: POST " + url);
  HttpClient c = NewLocalAIHTTPClient(std::chrono::seconds(3));
  HttpTextResponse resp = c.postJSON(url, "");
  // Any status below 300 counts as stopped, and the reply body is not read for the message.
  if (resp.status >= 300) throw Error("停止数字人服务失败: HTTP " + std::to_string(resp.status));
}

}  // namespace tarvio
