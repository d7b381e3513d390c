/*
 * Client for the digital-human calls of the local AI server: transcription, subtitles, LLM text
 * and voice cloning, plus polling of the clone progress. Each POST goes through aiPostContext,
 * which returns the body of an HTTP 200 reply; a decode function then splits it into the envelope
 * and its data. Success needs both the HTTP status and the envelope code to be 200. Calls that
 * hand over a media file confirm it before and after the request. The readers at the top let
 * missing and null fields keep their defaults and refuse values of the wrong kind.
 */
#include "lipsync/digital_human_service.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "config/engine_table.h"
#include "media/media_handover.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

constexpr const char* kDefaultAIServerURL = "http://127.0.0.1:11223";
constexpr const char* kDefaultDHServerURL = "http://127.0.0.1:11224";
// Two hours, because a POST is answered only when the work is done; a progress poll gets five
// seconds instead.
constexpr std::chrono::seconds kRequestTimeout{7200};
constexpr std::chrono::seconds kProgressTimeout{5};

// ---- reading the replies as Go's decoder reads them into records ----

[[noreturn]] void typeError(const char* record, const char* key, const char* want) {
  throw Error(std::string("json: cannot unmarshal into Go struct field ") + record + "." + key + " of type " + want);
}

// Treats null like a missing key, so the readers below leave their output untouched for either.
// The pointer leads into obj and is valid only as long as obj is.
const J* field(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void readString(const J& obj, const char* record, const char* key, std::string& out) {
  if (const J* v = field(obj, key)) {
    if (!v->is_string()) typeError(record, key, "string");
    out = v->get<std::string>();
  }
}

// Any JSON number is accepted, so a time written as 3 reads as 3.0.
void readDouble(const J& obj, const char* record, const char* key, double& out) {
  if (const J* v = field(obj, key)) {
    if (!v->is_number()) typeError(record, key, "float64");
    out = v->get<double>();
  }
}

// An integer that fits int64; a whole value written with a fraction counts.
void readInt(const J& obj, const char* record, const char* key, int64_t& out) {
  const J* v = field(obj, key);
  if (!v) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) typeError(record, key, "int");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 3.0 is taken as 3, while 2.5 falls through to the type error. The bound stays just under the
    // int64 limit of about 9.22e18, because casting a double outside the range is undefined
    // behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  typeError(record, key, "int");
}

// The object at obj[key], or nullptr for a missing key or null; another kind is refused.
const J* readObject(const J& obj, const char* record, const char* key) {
  const J* v = field(obj, key);
  if (v && !v->is_object()) typeError(record, key, "object");
  return v;
}

// As with readObject, null gives nullptr, so the caller's list simply stays empty.
const J* readArray(const J& obj, const char* record, const char* key) {
  const J* v = field(obj, key);
  if (v && !v->is_array()) typeError(record, key, "array");
  return v;
}

// The top level must be an object. A bare null is turned into an empty object, so the field
// readers can run on it and find nothing; an array, string or number is refused.
J parseReply(std::string_view body, const char* record) {
  J j = jsonio::parseSorted(body);
  if (!j.is_object() && !j.is_null())
    throw Error(std::string("json: cannot unmarshal into Go value of type ") + record);
  if (j.is_null()) j = J::object();
  return j;
}

// The envelope of a POST reply and its data object (nullptr when absent).
const J* envelopeData(const J& j, DHEnvelope& env) {
  // These two are read first, so env is filled even when data is absent. The returned pointer
  // leads into j, which is why the decoders keep the parsed reply in a local variable until they
  // have read everything.
  readInt(j, "envelope", "code", env.Code);
  readString(j, "envelope", "message", env.Message);
  return readObject(j, "envelope", "data");
}

// A null element becomes a default word instead of being dropped, so the list keeps its length and
// order. The error for another kind names the enclosing segment and its "words" list, as the fault
// lies in the list's element.
DHTranscribeWord readWord(const J& w) {
  if (!w.is_object()) {
    if (w.is_null()) return {};
    typeError("DHTranscribeSeg", "words", "DHTranscribeWord");
  }
  DHTranscribeWord out;
  readString(w, "DHTranscribeWord", "text", out.Text);
  readDouble(w, "DHTranscribeWord", "start", out.Start);
  readDouble(w, "DHTranscribeWord", "end", out.End);
  return out;
}

// Follows the same rule as readWord: a null element still yields a segment. Such a segment has no
// text, so transcribeResultOf counts it but adds no line for it.
DHTranscribeSeg readSegment(const J& s) {
  if (!s.is_object()) {
    if (s.is_null()) return {};
    typeError("DHTranscribeResponse", "segments", "DHTranscribeSeg");
  }
  DHTranscribeSeg out;
  readDouble(s, "DHTranscribeSeg", "start", out.Start);
  readDouble(s, "DHTranscribeSeg", "end", out.End);
  readString(s, "DHTranscribeSeg", "text", out.Text);
  // An absent or null word list leaves Words empty, and toJson then leaves the key out again.
  if (const J* words = readArray(s, "DHTranscribeSeg", "words")) {
    for (const auto& w : *words) out.Words.push_back(readWord(w));
  }
  return out;
}

// Start and end may be fractions, but index must be a whole number; one wrong field throws and so
// rejects the entire reply.
DHSubtitleItem readSubtitle(const J& s) {
  if (!s.is_object()) {
    if (s.is_null()) return {};
    typeError("subtitleData", "subtitles", "DHSubtitleItem");
  }
  DHSubtitleItem out;
  readInt(s, "DHSubtitleItem", "index", out.Index);
  readDouble(s, "DHSubtitleItem", "start", out.Start);
  readDouble(s, "DHSubtitleItem", "end", out.End);
  readString(s, "DHSubtitleItem", "text", out.Text);
  return out;
}

OJ encodeWords(const std::vector<DHTranscribeWord>& words) {
  OJ a = OJ::array();
  for (const auto& w : words) a.push_back(toJson(w));
  return a;
}

std::string statusText(int status) { return std::to_string(status); }

}  // namespace

// ---- records ----

OJ toJson(const DHTranscribeWord& v) { return OJ{{"text", v.Text}, {"start", v.Start}, {"end", v.End}}; }

OJ toJson(const DHTranscribeSeg& v) {
  OJ o{{"start", v.Start}, {"end", v.End}, {"text", v.Text}};
  // The key is omitted for a segment without words, so readers of this JSON must not rely on it.
  // The subtitle list further down differs: its key stays and holds null.
  if (!v.Words.empty()) o["words"] = encodeWords(v.Words);
  return o;
}

OJ toJson(const TranscribeResult& v) {
  OJ o{{"text", v.Text}, {"audioPath", v.AudioPath}, {"language", v.Language}, {"subtitleCount", v.SubtitleCount}};
  if (!v.Segments.empty()) {
    OJ a = OJ::array();
    for (const auto& s : v.Segments) a.push_back(toJson(s));
    o["segments"] = std::move(a);
  }
  return o;
}

OJ toJson(const DHSubtitleItem& v) {
  return OJ{{"index", v.Index}, {"start", v.Start}, {"end", v.End}, {"text", v.Text}};
}

OJ toJson(const DHSubtitleResult& v) {
  // A list the server never gave is null, as Go writes a nil slice.
  OJ subs = OJ();
  if (!v.Subtitles.empty()) {
    subs = OJ::array();
    for (const auto& s : v.Subtitles) subs.push_back(toJson(s));
  }
  return OJ{{"subtitles", std::move(subs)},
            {"srtPath", v.SrtPath},
            {"srtContent", v.SrtContent},
            {"jsonPath", v.JsonPath},
            {"asrProvider", v.AsrProvider}};
}

// The keys are the ones decodeCloneProgress reads, so a progress record keeps its shape when
// passed on; renaming one here would break that match.
OJ toJson(const CloneProgressResponse& v) {
  return OJ{{"code", v.Code},       {"progress", v.Progress},        {"status", v.Status},
            {"message", v.Message}, {"sub_progress", v.SubProgress}, {"sub_message", v.SubMessage}};
}

// ---- reply readers ----

DHEnvelope decodeDHEnvelope(std::string_view body) {
  DHEnvelope env;
  J j = parseReply(body, "envelope");
  readInt(j, "envelope", "code", env.Code);
  readString(j, "envelope", "message", env.Message);
  return env;
}

// A reply that reports a failure is not an error here: its code and message go to env and the
// record keeps its defaults where data is missing. The caller must check env.Code before using the
// result.
DHTranscribeResponse decodeDHTranscribeReply(std::string_view body, DHEnvelope& env) {
  J j = parseReply(body, "envelope");
  DHTranscribeResponse out;
  if (const J* data = envelopeData(j, env)) {
    readString(*data, "DHTranscribeResponse", "src_lang", out.SrcLang);
    readString(*data, "DHTranscribeResponse", "model", out.Model);
    if (const J* segs = readArray(*data, "DHTranscribeResponse", "segments")) {
      for (const auto& s : *segs) out.Segments.push_back(readSegment(s));
    }
  }
  return out;
}

// The list is read under "subtitles" and the paths under snake_case keys, while toJson writes the
// same record with camelCase keys. The two spellings are separate contracts, one with the server
// and one with the reader of our JSON.
DHSubtitleResult decodeDHSubtitleReply(std::string_view body, DHEnvelope& env) {
  J j = parseReply(body, "envelope");
  DHSubtitleResult out;
  if (const J* data = envelopeData(j, env)) {
    if (const J* subs = readArray(*data, "subtitleData", "subtitles")) {
      for (const auto& s : *subs) out.Subtitles.push_back(readSubtitle(s));
    }
    readString(*data, "subtitleData", "srt_path", out.SrtPath);
    readString(*data, "subtitleData", "srt_content", out.SrtContent);
    readString(*data, "subtitleData", "json_path", out.JsonPath);
    readString(*data, "subtitleData", "asr_provider", out.AsrProvider);
  }
  return out;
}

// Serves replies whose data holds one wanted string: CallLLM asks for "response",
// CloneVoiceContext for "output_audio_path". A missing field gives an empty string, which both
// callers turn into an error.
std::string decodeDHTextReply(std::string_view body, const char* key, DHEnvelope& env) {
  J j = parseReply(body, "envelope");
  std::string out;
  if (const J* data = envelopeData(j, env)) readString(*data, "data", key, out);
  return out;
}

// The progress reply is flat: its fields sit beside the code, with no data object around them, so
// envelopeData does not apply.
CloneProgressResponse decodeCloneProgress(std::string_view body) {
  J j = parseReply(body, "CloneProgressResponse");
  CloneProgressResponse out;
  readInt(j, "CloneProgressResponse", "code", out.Code);
  readDouble(j, "CloneProgressResponse", "progress", out.Progress);
  readString(j, "CloneProgressResponse", "status", out.Status);
  readString(j, "CloneProgressResponse", "message", out.Message);
  readDouble(j, "CloneProgressResponse", "sub_progress", out.SubProgress);
  readString(j, "CloneProgressResponse", "sub_message", out.SubMessage);
  return out;
}

// Joins the segment texts with line breaks and skips empty ones. Texts "A", "" and "B" give
// "A\nB", yet SubtitleCount is 3, because the count and the copied segments cover the whole reply.
// A reply without any text throws instead of returning an empty transcript.
TranscribeResult transcribeResultOf(const DHTranscribeResponse& reply, const std::string& mediaPath) {
  std::string text;
  bool any = false;
  for (const auto& s : reply.Segments) {
    if (s.Text.empty()) continue;
    if (any) text += "\n";
    text += s.Text;
    any = true;
  }
  if (!any) throw Error("视频中未检测到有效语音内容");
  TranscribeResult r;
  r.Text = std::move(text);
  r.AudioPath = mediaPath;
  r.Language = reply.SrcLang;
  r.SubtitleCount = static_cast<int64_t>(reply.Segments.size());
  r.Segments = reply.Segments;
  return r;
}

// The limit counts bytes and the dots come on top: with n = 200, a text of 250 bytes gives 203,
// and one of exactly 200 is returned whole.
std::string cutForLog(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...";
}

// ---- the client ----

DigitalHumanService::DigitalHumanService(std::string aiServerURL, std::string dhServerURL, LogFunc logFn)
    : aiServerURL_(aiServerURL.empty() ? kDefaultAIServerURL : std::move(aiServerURL)),
      dhServerURL_(dhServerURL.empty() ? kDefaultDHServerURL : std::move(dhServerURL)),
      client_(NewLocalAIHTTPClient(kRequestTimeout)),
      logFn_(logFn ? std::move(logFn) : noLog()) {}

DigitalHumanService NewDigitalHumanService(const std::string& aiServerURL, const std::string& dhServerURL,
                                           LogFunc logFn) {
  return DigitalHumanService(aiServerURL, dhServerURL, std::move(logFn));
}

// Sends one JSON POST and returns the reply text. Failures are logged and rethrown unchanged,
// since each caller adds its own prefix. The envelope is not looked at here.
std::string DigitalHumanService::aiPostContext(const Context& ctx, const std::string& path, const OJ& body) const {
  const std::string url = aiServerURL_ + path;
  std::string payload = jsonio::encode(body);
  // The size is taken now because the payload is moved into the request below. Only sizes are
  // logged here; the callers log what they want shown of the content.
  log("[DigitalHumanService] >>> POST " + url + " body_bytes=" + std::to_string(payload.size()));
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(payload);
  req.ctx = ctx;
  // Optional, so that the response can be created inside the try block and still be read after it.
  std::optional<HttpResponse> resp;
  try {
    resp.emplace(client_.send(std::move(req)));
  } catch (const std::exception& e) {
    log("[DigitalHumanService] <<< POST " + url + " ERROR: " + e.what());
    throw;
  }
  std::string text;
  // The headers may arrive and the body still fail, so reading has its own log line that tells the
  // two cases apart.
  try {
    text = resp->body.readAll();
  } catch (const std::exception& e) {
    log("[DigitalHumanService] <<< POST " + url + " read ERROR: " + e.what());
    throw;
  }
  resp->body.close();
  log("[DigitalHumanService] <<< POST " + url + " HTTP " + statusText(resp->status) +
      " response_bytes=" + std::to_string(text.size()));
  // Only 200 passes; other success codes such as 204 are refused too. The body goes into the
  // message so that the server's explanation reaches the caller.
  if (resp->status != 200) throw Error("HTTP " + statusText(resp->status) + ": " + text);
  return text;
}

TranscribeResult DigitalHumanService::TranscribeMedia(const std::string& mediaPath, const std::string& mediaType,
                                                      const std::string& srcLang, const std::string& model) const {
  log("[DigitalHumanService] ===== TranscribeMedia START =====");
  log("[DigitalHumanService]   mediaPath=" + mediaPath + ", mediaType=" + mediaType + ", srcLang=" + srcLang +
      ", model=" + model);
  // A transcript is of the sound, whether the file is a video or a sound file.
  const MediaHandOver media = checkMediaHandOver(mediaPath, MediaNeed::Audio);
  // A model of nothing but spaces counts as blank and selects the built-in engine. Other names are
  // mapped to their engine code, so the server receives that and not an alias.
  const std::string engine = CanonicalEngineCode(gostr::trimSpace(model).empty() ? "qk-a01" : model, "asr");
  OJ body{{"media_path", mediaPath}, {"media_type", mediaType}, {"src_lang", srcLang}, {"model", engine}};
  DHEnvelope env;
  DHTranscribeResponse reply;
  try {
    // The second confirm belongs inside the try block as well: if it throws, the reply that has
    // already arrived is discarded and the call fails like any other.
    media.confirm();
    reply = decodeDHTranscribeReply(aiPostContext(Context(), "/api/digital_human/transcribe", body), env);
    media.confirm();
  } catch (const std::exception& e) {
    log(std::string("[DigitalHumanService] <<< TranscribeMedia FAILED: ") + e.what());
    // Covers the request, the decoding and both confirms, so all of them surface with the same
    // prefix.
    throw wrap("转写失败", e);
  }
  // An HTTP 200 reply can still carry a failure in its envelope. The check comes after the try
  // block; inside it, the message would get the prefix twice.
  if (env.Code != 200) throw Error("转写失败: " + env.Message);
  TranscribeResult result = transcribeResultOf(reply, mediaPath);
  log("[DigitalHumanService] TranscribeMedia OK: srcLang=" + reply.SrcLang + " model=" + reply.Model +
      " segments=" + std::to_string(reply.Segments.size()));
  return result;
}

// Checks the file and passes on to the overload below. A caller that already holds a checked
// hand-over should use that one directly and spare the second check.
DHSubtitleResult DigitalHumanService::GenerateSubtitles(const std::string& projectPath, const std::string& text,
                                                        const std::string& audioPath, const std::string& srcLang,
                                                        const std::string& asrProvider) const {
  return GenerateSubtitles(projectPath, text, checkMediaHandOver(audioPath, MediaNeed::Audio), srcLang, asrProvider);
}

DHSubtitleResult DigitalHumanService::GenerateSubtitles(const std::string& projectPath, const std::string& text,
                                                        const MediaHandOver& audio, const std::string& srcLang,
                                                        const std::string& asrProvider) const {
  const std::string& audioPath = audio.path();
  log("[DigitalHumanService] ===== GenerateSubtitles START =====");
  log("[DigitalHumanService]   projectPath=" + projectPath + ", audioPath=" + audioPath + ", srcLang=" + srcLang +
      ", asrProvider=" + asrProvider);
  // The script can be long, so the log gets its full size but at most 200 bytes of its text.
  log("[DigitalHumanService]   text (" + std::to_string(text.size()) + " bytes): " + cutForLog(text, 200));
  const std::string engine = CanonicalEngineCode(gostr::trimSpace(asrProvider).empty() ? "qk-a01" : asrProvider, "asr");
  OJ body{{"project_path", projectPath},
          {"text", text},
          {"audio_path", audioPath},
          {"src_lang", srcLang},
          {"asr_provider", engine}};
  DHEnvelope env;
  DHSubtitleResult result;
  // The same order as in TranscribeMedia: confirm, request and decode, confirm, and only then look
  // at the envelope code.
  try {
    audio.confirm();
    result = decodeDHSubtitleReply(aiPostContext(Context(), "/api/digital_human/subtitles", body), env);
    audio.confirm();
  } catch (const std::exception& e) {
    log(std::string("[DigitalHumanService] <<< GenerateSubtitles FAILED: ") + e.what());
    throw wrap("字幕生成失败", e);
  }
  if (env.Code != 200) throw Error("字幕生成失败: " + env.Message);
  log("[DigitalHumanService] GenerateSubtitles OK: " + std::to_string(result.Subtitles.size()) +
      " subtitles, srt=" + result.SrtPath);
  return result;
}

// No file is handed over, so there is nothing to confirm. The model name is sent exactly as given,
// without the engine-code mapping the other calls use.
std::string DigitalHumanService::CallLLM(const std::string& prompt, const std::string& model) const {
  log("[DigitalHumanService] ===== CallLLM START =====");
  log("[DigitalHumanService]   model=" + model);
  log("[DigitalHumanService]   prompt (" + std::to_string(prompt.size()) + " bytes): " + cutForLog(prompt, 300));
  OJ body{{"prompt", prompt}, {"model", model}};
  DHEnvelope env;
  std::string response;
  try {
    response = decodeDHTextReply(aiPostContext(Context(), "/api/digital_human/llm", body), "response", env);
  } catch (const std::exception& e) {
    log(std::string("[DigitalHumanService] <<< CallLLM FAILED: ") + e.what());
    throw wrap("LLM 调用失败", e);
  }
  // Comes before the check for empty text, because a failure reply usually has no text either and
  // the server's own message says more than the general one.
  if (env.Code != 200) throw Error("LLM 调用失败: " + env.Message);
  // A reply without text would replace the user's script with nothing.
  if (gostr::trimSpace(response).empty()) {
    log("[DigitalHumanService] <<< CallLLM FAILED: empty response");
    throw Error("LLM 调用失败: 大模型未返回任何内容");
  }
  log("[DigitalHumanService] CallLLM OK: response " + std::to_string(response.size()) + " chars");
  return response;
}

std::string DigitalHumanService::CloneVoiceContext(const Context& ctx, const std::string& projectPath,
                                                   const std::string& text, const std::string& refAudioPath,
                                                   const std::string& tgtLang, const std::string& model) const {
  return CloneVoiceContext(ctx, projectPath, text, checkMediaHandOver(refAudioPath, MediaNeed::Audio), tgtLang, model);
}

// Unlike the other POST calls, this one passes the caller's context to the request, so the
// caller's cancellation travels with it. The result is the path reported by the server, returned
// as it came.
std::string DigitalHumanService::CloneVoiceContext(const Context& ctx, const std::string& projectPath,
                                                   const std::string& text, const MediaHandOver& reference,
                                                   const std::string& tgtLang, const std::string& model) const {
  const std::string& refAudioPath = reference.path();
  log("[DigitalHumanService] ===== CloneVoice START =====");
  log("[DigitalHumanService]   projectPath=" + projectPath + ", refAudioPath=" + refAudioPath + ", tgtLang=" + tgtLang +
      ", model=" + model);
  log("[DigitalHumanService]   text (" + std::to_string(text.size()) + " bytes): " + cutForLog(text, 200));
  // Looked up among the "clone" engines, not "asr" as above, and with its own default for a blank
  // name.
  const std::string engine = CanonicalEngineCode(gostr::trimSpace(model).empty() ? "qk-v01" : model, "clone");
  OJ body{{"project_path", projectPath},
          {"text", text},
          {"ref_audio_path", refAudioPath},
          {"tgt_lang", tgtLang},
          {"model", engine}};
  DHEnvelope env;
  std::string output;
  try {
    reference.confirm();
    output = decodeDHTextReply(aiPostContext(ctx, "/api/digital_human/clone", body), "output_audio_path", env);
    reference.confirm();
  } catch (const std::exception& e) {
    log(std::string("[DigitalHumanService] <<< CloneVoice FAILED: ") + e.what());
    throw wrap("声音克隆失败", e);
  }
  if (env.Code != 200) throw Error("声音克隆失败: " + env.Message);
  // Without a path the caller would store nothing as the narration and call it done.
  if (gostr::trimSpace(output).empty()) {
    log("[DigitalHumanService] <<< CloneVoice FAILED: empty output_audio_path");
    throw Error("声音克隆失败: 服务未返回克隆音频路径");
  }
  log("[DigitalHumanService] CloneVoice OK: " + output);
  return output;
}

// Meant for polling while a clone request is running. It uses a client of its own with the short
// timeout, since client_ could hold a poll for up to two hours. Errors carry no prefix and are not
// logged.
CloneProgressResponse DigitalHumanService::GetCloneProgress() const {
  HttpClient c = NewLocalAIHTTPClient(kProgressTimeout);
  HttpTextResponse resp = c.get(aiServerURL_ + "/api/progress?step_type=dh_clone");
  if (resp.status != 200) throw Error("HTTP " + statusText(resp.status) + ": " + resp.body);
  // The code in the reply is not checked here; it is handed to the caller in the record's Code
  // field.
  return decodeCloneProgress(resp.body);
}

}  // namespace tarvio
