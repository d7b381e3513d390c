/*
 * Talks to the local AI server for audio separation, transcription, subtitle, translation and
 * audio-editing calls. Each processing call checks its input, builds an ordered JSON body and
 * sends it through postWithGPUWorkflow, which settles time limit, HTTP status and logging;
 * requireCode200 then checks the envelope and the segments become new SubtitleItem lists. Media
 * files are confirmed right before and right after the request that names them. The base address
 * and the log callback can change while requests run, so each has its own lock.
 */
#include "ai/local_ai_service.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/ai_service_json.h"
#include "ai/local_ai_auth.h"
#include "ai/local_ai_internal.h"
#include "config/daily_file_writer.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_clone_results.h"
#include "dubbing/dubbing_timeline.h"
#include "media/media_handover.h"
#include "models/record_id.h"
#include "platform/file_writer.h"
#include "platform/url.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/secret_scrub.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;
using OJ = nlohmann::ordered_json;
using namespace localai;

// ---- shared helpers ----

namespace localai {

json parseBody(std::string_view text) { return jsonio::parseSorted(text); }

// Accepts any code; judging it is left to the caller, since clone replies may carry 409. `data` is
// copied unexamined and checked by whoever decodes it.
Envelope decodeEnvelope(const json& body) {
  if (!body.is_object()) throw Error("json: cannot decode reply: not an object");
  Envelope env;
  aijson::readInt(body, "reply", "code", env.code);
  aijson::readString(body, "reply", "message", env.message);
  if (auto it = body.find("data"); it != body.end()) env.data = *it;
  return env;
}

// Tests the code inside the body, not the HTTP status. A reply with status 200 and code 500 passes
// postWithGPUWorkflow and fails here with the server's message.
Envelope requireCode200(const json& body) {
  Envelope env = decodeEnvelope(body);
  if (env.code != 200) throw Error("API Error: " + env.message);
  return env;
}

// Text that does not parse becomes a JSON string, so logging a broken reply does not throw a parse
// error.
json rawForLog(const std::string& text) {
  try {
    return jsonio::parseSorted(text);
  } catch (const std::exception&) {
    return text;
  }
}

// The id and style are set first and the segment is merged in last. The id is a parameter because
// transcription may have to make one up when the segment has none.
SubtitleItem itemFromSegment(const ApiCloneSegment& s, const std::string& id, bool withStyle) {
  SubtitleItem item;
  item.id = id;
  if (withStyle) item.style = defaultSubtitleStyle();
  applyLocalSegmentResult(item, s);
  return item;
}

// Compares whole paths. The answer decides two things in postWithGPUWorkflow: no time limit, and
// HTTP 409 accepted as a review reply. A new clone endpoint has to be added here to get either.
bool isClonePath(std::string_view path) {
  return path == "/api/process/clone-all" || path == "/api/process/clone-one" || path == "/api/process/clone-many" ||
         path == "/api/process/clone-by-speaker";
}

}  // namespace localai

// Builds an id from the times in whole milliseconds, so the same times give the same id again.
// Start 1.5 and end 2.25 give "bgm_1500_2250". Fractions are cut, not rounded: 0.0625 s is 62.5 ms
// and becomes 62.
std::string transcriptionFallbackID(double start, double end) {
  auto ms = [](double s) { return std::to_string(static_cast<long long>(std::trunc(s * 1000))); };
  return "bgm_" + ms(start) + "_" + ms(end);
}

// Turns whatever the server sends as an id into text: "7", 7 and 7.0 all give "7", 7.5 stays
// "7.5", and other JSON values are kept as their encoded text. Null or an empty string falls back
// to the line's position, "ocr_3" for the third.
std::string ocrSubtitleID(const json& id, int n) {
  std::string text;
  if (id.is_string()) {
    text = id.get<std::string>();
  } else if (id.is_number_integer() || id.is_number_unsigned()) {
    text = id.dump();
  } else if (id.is_number_float()) {
    double d = id.get<double>();
    // Below 2 to the 53rd a double holds every whole number exactly, so the conversion to an
    // integer loses nothing. NaN and infinity fail this test too.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      text = std::to_string(static_cast<long long>(d));
    } else {
      text = jsonio::encode(id);  // the shortest text that reads back the same
    }
  } else if (!id.is_null()) {
    text = jsonio::encode(id);
  }
  if (text.empty()) text = "ocr_" + std::to_string(n);
  return text;
}

// ---- construction and log ----

LocalAIService::LocalAIService(std::string baseURL, const fs::path& logDir)
    : LocalAIService(std::move(baseURL), logDir, NewLocalAIHTTPClient(std::chrono::seconds(7200))) {}

LocalAIService::LocalAIService(std::string baseURL, const fs::path& logDir, HttpClient client)
    : baseURL_(std::move(baseURL)), client_(std::move(client)) {
  std::error_code ec;
  makeFolders(logDir, ec);  // a failure shows up as the log writer's own error later
  writer_ = NewDailyFileWriter(logDir, "ai_service", 7);
  logger_ = std::make_shared<LineLogger>(writer_, "[AI_DEBUG] ");
  // Has to come after logger_ is set, because the callback it installs captures a copy of that
  // pointer. Without this call the signing transport's messages would not reach the file until
  // SetLogCallback is used.
  setAuthLogCallback(nullptr);
}

LocalAIService::~LocalAIService() = default;

std::shared_ptr<LocalAIService> NewLocalAIServiceWithLogDir(const std::string& baseURL, const fs::path& logDir) {
  return std::make_shared<LocalAIService>(baseURL, logDir);
}

// Returns a copy made under the lock, so a later SetBaseURL cannot change the text a caller is
// using.
std::string LocalAIService::BaseURL() const {
  std::shared_lock lock(urlMu_);
  return baseURL_;
}

// Takes effect for requests that start afterwards; postWithGPUWorkflow reads the address once for
// each request.
void LocalAIService::SetBaseURL(std::string url) {
  std::unique_lock lock(urlMu_);
  baseURL_ = std::move(url);
}

namespace {

// A failed log write must not fail the AI call that caused it, so the error goes to stderr, passed
// through scrubSecrets first. A null logger is ignored.
void printTo(const std::shared_ptr<LineLogger>& logger, const std::string& text) {
  if (!logger) return;
  try {
    logger->print(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ai_service log write failed: %s\n", scrubSecrets(e.what()).c_str());
  }
}

}  // namespace

// Writes to the file only; the callback is not told.
void LocalAIService::fileLog(const std::string& text) { printTo(logger_, text); }

// The file gets level and message, while `data` goes to the callback alone. Text that must be in
// the file therefore belongs in the message.
void LocalAIService::log(const std::string& level, const std::string& message, const json& data) {
  printTo(logger_, "[" + level + "] " + message);
  LogCallback cb;
  {
    // The callback is copied under the lock and called outside it, so it may log or replace itself
    // without a deadlock.
    std::shared_lock lock(logMu_);
    cb = onLog_;
  }
  if (cb) cb(level, message, data);
}

void LocalAIService::setAuthLogCallback(LogCallback callback) {
  // Null when the client was not built on the signing transport, for instance one handed to the
  // constructor; there is then nothing to connect.
  auto* transport = localAIAuthTransportOf(client_);
  if (!transport) return;
  // The transport may outlive this object inside a copied client, so it holds the logger itself.
  transport->setLogCallback(
      [logger = logger_, callback](const std::string& level, const std::string& message, const json& data) {
        printTo(logger, "[AI_AUTH][" + level + "] " + message + " " + jsonio::encode(data));
        if (callback) callback(level, message, data);
      });
}

// Installs the callback in both places, for this object's messages and for the signing
// transport's. The lock is given up before the second step.
void LocalAIService::SetLogCallback(LogCallback callback) {
  {
    std::unique_lock lock(logMu_);
    onLog_ = callback;
  }
  setAuthLogCallback(std::move(callback));
}

void LocalAIService::Close() {
  if (writer_) writer_->Close();
}

// ---- the POST convention ----

json LocalAIService::postWithGPUWorkflow(const std::string& path, const OJ& body, const std::string& workflow) {
  // Encoded before anything else, so a body that cannot be written as JSON fails without a
  // request.
  std::string payload;
  try {
    payload = jsonio::encode(body);
  } catch (const std::exception& e) {
    log("ERROR", "Marshal req body failed", {{"error", e.what()}});
    throw;
  }
  log("INFO", "[AI] request endpoint=" + path, nullptr);

  const bool clone = isClonePath(path);
  // A time limit of 0 means none and applies to this call only; other paths keep the limit the
  // client was built with.
  const HttpClient client = clone ? client_.withTimeout(std::chrono::milliseconds(0)) : client_;
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL() + path;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Local-GPU-Workflow", workflow);
  req.body = std::move(payload);

  HttpResponse resp;
  try {
    resp = client.send(std::move(req));
  } catch (const std::exception& e) {
    log("ERROR", "Request failed endpoint=" + path + " error=" + e.what(), nullptr);
    // Refusals of the transport: nothing reached the server, and their text is for the user.
    if (isError(e, ErrLocalGPUBusy) || isError(e, ErrLocalTaskNotSubmitted)) throw;
    // The connection can break after the server has accepted the job, so the text warns that the
    // task may still be running and should not be sent again at once. The original exception is
    // passed along to wrapText.
    throw wrapText("本地服务请求中断（" + path + "），不代表服务端任务已停止，请勿立即重复提交：" + e.what(), e);
  }
  std::string text;
  try {
    text = resp.body.readAll();
  } catch (const std::exception& e) {
    // The body is closed on the failure path as well: the GPU slot and the install-lock lease are
    // released by closing it.
    resp.body.close();
    throw wrapText("读取本地服务响应失败（" + path + "）：" + e.what(), e);
  }
  resp.body.close();
  log("INFO",
      "[AI] response endpoint=" + path + " status=" + std::to_string(resp.status) +
          " bytes=" + std::to_string(text.size()),
      nullptr);

  if (resp.status == 200) {
    if (clone) {
      // A clone reply with HTTP 200 can still report a failure in its body. It is looked for in
      // the raw text, before the normal parse.
      if (auto err = cloneResponseError(text)) {
        log("ERROR", "[AI] clone failed endpoint=" + path + " error=" + err->message(), nullptr);
        throw *err;
      }
    }
    return parseBody(text);
  }
  // A review answer needs HTTP 409, code 409 in the body and segments that pass validation. The
  // parsed body is then returned like a success, and the clone methods read the code from it. If
  // one of the three is missing, the call ends in the HTTP error below.
  if (resp.status == 409 && clone) {
    try {
      json parsed = parseBody(text);
      Envelope env = decodeEnvelope(parsed);
      auto segments = decodeApiCloneSegments(env.data);
      if (env.code == 409 && !validateCloneResponse(409, env.message, segments)) return parsed;
    } catch (const std::exception&) {
      // Not a review answer: reported as the HTTP status below.
    }
  }
  // Reached for any status other than 200 that is not a valid review answer, so 201 is an error
  // too. The message carries the server's full text.
  throw Error("HTTP " + std::to_string(resp.status) + ": " + text);
}

// Common path of the audio-editing calls: post, demand code 200, turn the segments into items
// without the default style. Pass a null `endShift` when the shift is not wanted.
std::vector<SubtitleItem> LocalAIService::postSegmentsCall(const std::string& path, const OJ& body, double* endShift) {
  json reply = postWithGPUWorkflow(path, body, "");
  Envelope env = requireCode200(reply);
  auto segments = decodeApiCloneSegments(env.data);
  if (endShift) {
    *endShift = 0;
    // Read from the top level of the reply, beside "data", which is why the raw reply is kept next
    // to the envelope.
    aijson::readDouble(reply, "reply", "end_shift", *endShift);
  }
  std::vector<SubtitleItem> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(itemFromSegment(s, s.id, false));
  return out;
}

// ---- processing calls ----

SourceSeparationResponse LocalAIService::SeparateAudio(const std::string& projectPath, const std::string& videoPath,
                                                       const std::string& separationEngine) {
  // An empty or blank engine name selects the default. The name then goes through
  // CanonicalEngineCode like one the caller gave.
  const std::string engine = gostr::trimSpace(separationEngine).empty() ? "qk-s01" : separationEngine;
  const MediaHandOver video = checkMediaHandOver(videoPath, MediaNeed::Audio);
  OJ body = {{"project_path", projectPath},
             {"video_path", videoPath},
             {"separation_backend", CanonicalEngineCode(engine, "separation")}};
  video.confirm();
  Envelope env = requireCode200(postWithGPUWorkflow("/api/process/separate", body, ""));
  // Confirmed again after the reply: had the video been exchanged while the server worked, the
  // result would belong to another file.
  video.confirm();
  SourceSeparationResponse out;
  fromJson(toOrderedJson(env.data), out);
  return out;
}

namespace {

// Writes the subtitle areas in the key form shared by transcription with OCR and by the subtitle
// calls. An empty list gives [].
OJ areasJson(const std::vector<SubtitleArea>& areas) {
  OJ list = OJ::array();
  for (const auto& a : areas)
    list.push_back(OJ{{"y_min", a.yMin}, {"y_max", a.yMax}, {"x_min", a.xMin}, {"x_max", a.xMax}});
  return list;
}

}  // namespace

std::vector<SubtitleItem> LocalAIService::Transcribe(const std::string& projectPath, const std::string& audioPath,
                                                     const std::string& srcLang, const TranscribeOptions& options) {
  // Refused before any file is checked or sent.
  if (options.UseOCR && options.Areas.empty()) throw Error("OCR transcription requires at least one subtitle area");
  // The server reads a relative audio path in the project's folder.
  const std::filesystem::path audio(audioPath);
  std::vector<MediaHandOver> handOvers;
  // The check needs the full path, so a relative one is joined to the project's folder here. The
  // body still carries the path as the caller gave it, which the server resolves against that same
  // folder.
  handOvers.push_back(checkMediaHandOver(
      audio.is_absolute() ? audioPath : (std::filesystem::path(projectPath) / audio).string(), MediaNeed::Audio));
  // The video is sent only for OCR, so it is checked only then; without OCR its path may be empty.
  if (options.UseOCR) handOvers.push_back(checkMediaHandOver(options.VideoPath, MediaNeed::Video));
  const std::string provider = gostr::trimSpace(options.ASRProvider);
  OJ body = {{"project_path", projectPath},
             {"audio_path", audioPath},
             {"src_lang", srcLang},
             {"asr_provider", provider.empty() ? std::string("qk-a01") : CanonicalEngineCode(provider, "asr")}};
  // Left out when zero or negative, so no speaker count is imposed on the server.
  if (options.SpeakerNum > 0) body["speaker_num"] = options.SpeakerNum;
  if (options.UseOCR) {
    body["use_ocr"] = true;
    body["video_path"] = options.VideoPath;
    body["areas"] = areasJson(options.Areas);
    if (!options.OCRConfig.empty()) body["ocr_config"] = toOrderedJson(options.OCRConfig.get());
  }
  confirmHandOvers(handOvers);
  Envelope env = requireCode200(postWithGPUWorkflow("/api/process/transcribe", body, ""));
  confirmHandOvers(handOvers);
  std::vector<SubtitleItem> out;
  // A segment without an id gets one built from its times. Transcribed lines are new to the
  // project, so they also receive the default style.
  for (const auto& s : decodeApiCloneSegments(env.data)) {
    out.push_back(itemFromSegment(s, s.id.empty() ? transcriptionFallbackID(s.start, s.end) : s.id, true));
  }
  return out;
}

SubtitleProcessResult LocalAIService::runSubtitleProcess(const std::string& path, const SubtitleProcessRequest& req,
                                                         const json& config) {
  // Paths and areas are tested before the video is opened, so an incomplete request fails with a
  // plain message and no media check.
  if (req.ProjectPath.empty() || req.VideoPath.empty()) throw Error("project path and video path are required");
  if (req.Areas.empty()) throw Error("at least one subtitle area is required");
  const MediaHandOver video = checkMediaHandOver(req.VideoPath, MediaNeed::Video);
  OJ body = {{"project_path", req.ProjectPath},
             {"video_path", req.VideoPath},
             {"language", req.Language},
             {"areas", areasJson(req.Areas)}};
  // Optional keys are sent only when they hold something; an empty or non-object configuration is
  // left out altogether.
  if (config.is_object() && !config.empty()) body["config"] = toOrderedJson(config);
  if (!req.RemoveScope.empty()) body["remove_scope"] = req.RemoveScope;

  video.confirm();
  Envelope env = requireCode200(postWithGPUWorkflow(path, body, ""));
  video.confirm();
  const char* r = "apiSubtitleProcessData";
  aijson::requireObject(env.data, r);
  SubtitleProcessResult out;
  aijson::readString(env.data, r, "result_path", out.ResultPath);
  aijson::readString(env.data, r, "remove_mode", out.RemoveMode);
  aijson::readString(env.data, r, "json_path", out.JSONPath);
  aijson::readString(env.data, r, "srt_path", out.SRTPath);
  // Both lists in the reply are optional: a missing "subtitles" or "translation" leaves that part
  // of the result empty. A "subtitles" value of another type is a decoding error.
  if (auto subs = aijson::field(env.data, "subtitles")) {
    if (!subs->is_array()) aijson::typeError(r, "subtitles", "array");
    int n = 0;
    for (const auto& s : *subs) {
      // Raised before use, so made-up ids count from 1. It counts lines that have their own id
      // too: if only the third lacks one, it becomes "ocr_3".
      ++n;
      const char* o = "apiOCRSubtitle";
      aijson::requireObject(s, o);
      SubtitleItem item;
      item.id = ocrSubtitleID(s.is_object() && s.contains("id") ? s["id"] : json(), n);
      aijson::readDouble(s, o, "start", item.startTime);
      aijson::readDouble(s, o, "end", item.endTime);
      aijson::readString(s, o, "text", item.textOriginal);
      double confidence = 0;
      aijson::readDouble(s, o, "confidence", confidence);
      // The translation starts as a copy of the recognised text, so a line is not blank before it
      // is translated.
      item.textTranslated = item.textOriginal;
      item.style = defaultSubtitleStyle();
      out.Subtitles.push_back(std::move(item));
    }
  }
  if (auto tr = aijson::field(env.data, "translation")) {
    for (const auto& s : decodeApiCloneSegments(*tr)) out.Translation.push_back(itemFromSegment(s, s.id, false));
  }
  return out;
}

// Sends the caller's configuration as it is; only removal sets a mode of its own.
SubtitleProcessResult LocalAIService::RecognizeSubtitles(const SubtitleProcessRequest& req) {
  return runSubtitleProcess("/api/subtitle/ocr", req, req.Config.get());
}

SubtitleProcessResult LocalAIService::RemoveSubtitles(const SubtitleProcessRequest& req) {
  // Works on a copy, so the request stays unchanged. Anything but an object is replaced by an
  // empty one, since a key is added next.
  json config = req.Config.get().is_object() ? req.Config.get() : json::object();
  // Overwrites a "mode" the caller may have set: removal through this method has one fixed mode.
  config["mode"] = CanonicalEngineCode("qk-c02", "subtitle");
  return runSubtitleProcess("/api/subtitle/remove", req, config);
}

std::vector<SubtitleItem> LocalAIService::Translate(const std::string& projectPath, const std::string& srcLang,
                                                    const std::string& tgtLang, const std::string& provider,
                                                    const std::string& translationSource,
                                                    const std::vector<TranslateOverride>& overrides) {
  // A blank provider selects the default. Otherwise the trimmed name is sent as it is, without
  // CanonicalEngineCode.
  std::string p = gostr::trimSpace(provider);
  if (p.empty()) p = "deepseek";
  OJ body = {{"project_path", projectPath},
             {"src_lang", srcLang},
             {"tgt_lang", tgtLang},
             {"provider", p},
             {"translation_source", translationSource}};
  // The "overrides" key appears only when there are some. One unacceptable line id stops the whole
  // call before it is sent.
  if (!overrides.empty()) {
    OJ list = OJ::array();
    for (const auto& o : overrides) {
      checkLineIdForService(o.ID);
      list.push_back(toJson(o));
    }
    body["overrides"] = std::move(list);
  }
  Envelope env = requireCode200(postWithGPUWorkflow("/api/process/translate", body, ""));
  std::vector<SubtitleItem> out;
  for (const auto& s : decodeApiCloneSegments(env.data)) out.push_back(itemFromSegment(s, s.id, true));
  return out;
}

// Changes the two volumes of one line and returns the segments the server sends back, which need
// not be the whole list.
std::vector<SubtitleItem> LocalAIService::AdjustVolume(const std::string& projectPath, const std::string& segmentID,
                                                       double vocalVolume, double bgmVolume) {
  checkLineIdForService(segmentID);
  return postSegmentsCall(
      "/api/audio/volume",
      OJ{{"project_path", projectPath}, {"id", segmentID}, {"vocal_volume", vocalVolume}, {"bgm_volume", bgmVolume}});
}

std::pair<std::vector<SubtitleItem>, double> LocalAIService::RestoreSegment(const std::string& projectPath,
                                                                            const std::string& segmentID) {
  checkLineIdForService(segmentID);
  // Filled by postSegmentsCall and returned beside the items, so the caller can apply the shift
  // itself.
  double endShift = 0;
  auto items = postSegmentsCall("/api/audio/restore", OJ{{"project_path", projectPath}, {"id", segmentID}}, &endShift);
  return {std::move(items), endShift};
}

// Merges the named lines on the server. The ids are sent in the order given, and one that fails
// the check stops the call.
std::vector<SubtitleItem> LocalAIService::MergeAudio(const std::string& projectPath,
                                                     const std::vector<std::string>& segmentIDs) {
  checkLineIdsForService(segmentIDs);
  return postSegmentsCall("/api/audio/merge", OJ{{"project_path", projectPath}, {"ids", segmentIDs}});
}

std::vector<SubtitleItem> LocalAIService::SplitAudio(const SplitAudioRequest& req) {
  checkLineIdForService(req.ID);
  OJ list = OJ::array();
  for (const auto& s : req.SegList) list.push_back(toJson(s));
  // The project path travels in the query here, unlike the other audio calls, so it must be
  // escaped: a space or "&" in a folder name would otherwise break the address. The id and the
  // pieces go in the body.
  return postSegmentsCall("/api/audio/split?project_path=" + queryEscape(req.ProjectPath),
                          OJ{{"id", req.ID}, {"seglist", std::move(list)}});
}

json LocalAIService::GetServerRuntimeVersion() { return getMetaMap("/api/version"); }

// Asks the server to stop and returns its message. As the path contains "stop",
// localRequestNeedsLease lets it through without the install-lock lease.
std::string LocalAIService::StopServer() {
  Envelope env = requireCode200(postWithGPUWorkflow("/api/stop", OJ::object(), ""));
  return env.message;
}

}  // namespace tarvio
