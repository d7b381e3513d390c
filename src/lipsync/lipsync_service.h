#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/media_handover.h"
#include "platform/http_client.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/log_func.h"

// The client of the digital-human lip-sync service ("http://127.0.0.1:<digitalHumanPort>"). It
// only says what is sent and what the callers rely on in the replies; the service's inner working
// is its own. Every request goes through the local-service transport, which signs it, and a
// submission also passes the GPU guard there (refusals arrive as the submission's error).
namespace tarvio {

// The service no longer knows the task (it restarted): pollers recognise this by identity.
inline const Sentinel errLipSyncTaskNotFound{"数字人服务已无法找到本次任务，服务可能已重启；请确认服务状态后重新生成"};

// The submission body, keys in this order; low_vram is sent only when true.
struct LipSyncRequest {
  std::string ProjectPath;  // project_path: the folder the service may work in
  std::string AudioPath;    // audio_path: the voice track
  std::string VideoPath;    // video_path: the face or driver video
  bool FineTune = false;    // fine_tune
  int TargetFaceID = 0;     // target_face_id: which detected face to animate
  bool LowVRAM = false;     // low_vram
};
// The JSON body of a submission.
std::string encodeLipSyncRequest(const LipSyncRequest& req);

struct LipSyncResponse {
  int Code = 0;
  std::string Message;
  std::string TaskID;
  std::string Status;
  std::string ProgressURL;
  std::string ResultPath;
};

struct LipSyncProgressResponse {
  int Code = 0;
  std::string TaskID;
  std::string ResultPath;
  double Progress = 0;  // percent 0..100
  std::string Status;
  std::string Message;
};

// A plain record built where it is used; nothing is shared between instances and calls may run at
// once. BaseURL is "http://127.0.0.1:%d" with the configured digitalHumanPort (11224 when not
// positive).
struct LipSyncService {
  std::string BaseURL;
  std::string workflowToken;  // X-Local-GPU-Workflow of a submission; empty: no workflow
  HttpClient client;          // the submission's client; the other calls make their own
  LogFunc logFn;              // may be empty

  // GET /api/ready (3 s): the service's `ready` flag. Throws "HTTP error %d: %s" for a status
  // other than 200, the decoding error for a body that is not the ready reply, and transport
  // errors unchanged.
  bool CheckReady() const;
  // GET /api/ready (5 s): passes only for status 200, ready, render profile exactly
  // "wenet-minus120-v1" and, when lowVRAM is on, low_vram_supported. Otherwise throws
  // kLipSyncProfileRefusal; transport and decoding errors come unchanged.
  void checkRenderProfile(bool lowVRAM) const;
  // POST /api/lipsync with the record's client and no cancellation. Low-VRAM mode is on when the
  // request asks for it, in a force8GBTestBuild build, or on a GPU under 12 GB; the render profile
  // is checked first and nothing is sent when it fails. Throws "API error code %d: %s" for a reply
  // code other than 0 and 200, "HTTP error %d: %s" for another HTTP status (message, else detail
  // printed as Go's %v, else the body), and transport errors unchanged. An empty task id is not
  // refused here. ctx, when given, ends the submission (the standalone render hands the
  // application's context, so a service that never answers cannot outlive the application).
  // The request's two files are opened and probed by their names here.
  LipSyncResponse StartLipSync(LipSyncRequest req, const Context& ctx = Context()) const;
  // The same with the files already held (audio first, then video): the request names the paths
  // the hand-overs give the service, and each is confirmed before and after the service takes it.
  LipSyncResponse StartLipSync(LipSyncRequest req, const MediaHandOver& audio, const MediaHandOver& video,
                               const Context& ctx = Context()) const;
  // GET /api/progress?task_id=<id> (5 s), the id as the service gave it. Throws
  // errLipSyncTaskNotFound for 404 and "HTTP error %d: %s" for another status other than 200; the
  // reply's code is not examined.
  LipSyncProgressResponse GetProgress(const std::string& taskID) const;
  // POST /api/stop (3 s). Throws "停止数字人服务失败: HTTP %d" for a status of 300 or more and
  // transport errors unchanged.
  void StopService() const;
  // After a whole-timeline render on a GPU under 12 GB: POST /api/release (90 s) and require
  // {code 200, released true} with HTTP 200, else "数字人模型释放未确认: HTTP %d %s". Does nothing
  // on a larger GPU or when no GPU figure is known.
  void releaseAfterTimeline() const;

 private:
  void log(const std::string& message) const {
    if (logFn) logFn(message);
  }
};

inline constexpr const char* kLipSyncProfileRefusal =
    "数字人服务未启用 -120ms / 低显存策略，请更新并重启 digital-human 服务后重试（已有配音保留）";

// Go's %v of a JSON value read without a record: texts as they are, numbers as float64, objects as
// map[key:value …] with their keys in byte order, lists as [a b], null as <nil>.
std::string goValueText(const nlohmann::json& value);

}  // namespace tarvio
