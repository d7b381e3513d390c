#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/media_handover.h"
#include "platform/http_client.h"
#include "util/context.h"
#include "util/log_func.h"

// The client of the local AI server's digital-human API: transcription of a recording into a
// script, alignment of a script to narration audio, a one-shot LLM prompt, voice cloning from a
// reference recording and the progress of a running clone. Built anew for each use; it keeps no
// state between calls, so any number of instances may work at once. Every request goes through the
// signed local-service transport, whose GPU guard admits or refuses the inference paths.
namespace tarvio {

struct DHTranscribeWord {
  std::string Text;  // text
  double Start = 0;  // start
  double End = 0;    // end
};

struct DHTranscribeSeg {
  double Start = 0;                     // start
  double End = 0;                       // end
  std::string Text;                     // text
  std::vector<DHTranscribeWord> Words;  // words, left out when empty
};

struct DHTranscribeResponse {
  std::string SrcLang;                    // src_lang
  std::string Model;                      // model
  std::vector<DHTranscribeSeg> Segments;  // segments
};

// The transcription as callers and the interface see it.
struct TranscribeResult {
  std::string Text;                       // text: the non-empty segment texts joined by "\n"
  std::string AudioPath;                  // audioPath: the transcribed media
  std::string Language;                   // language: the server's src_lang
  int64_t SubtitleCount = 0;              // subtitleCount: every segment, empty ones included
  std::vector<DHTranscribeSeg> Segments;  // segments, left out when empty
};

struct DHSubtitleItem {
  int64_t Index = 0;  // index
  double Start = 0;   // start
  double End = 0;     // end
  std::string Text;   // text
};

// The alignment result, filled one to one from the reply's snake_case keys.
struct DHSubtitleResult {
  std::vector<DHSubtitleItem> Subtitles;  // subtitles
  std::string SrtPath;                    // srtPath
  std::string SrtContent;                 // srtContent
  std::string JsonPath;                   // jsonPath
  std::string AsrProvider;                // asrProvider
};

// The server's dh_clone progress, handed on with the server's keys.
struct CloneProgressResponse {
  int64_t Code = 0;        // code
  double Progress = 0;     // progress
  std::string Status;      // status
  std::string Message;     // message
  double SubProgress = 0;  // sub_progress
  std::string SubMessage;  // sub_message
};

nlohmann::ordered_json toJson(const DHTranscribeWord& v);
nlohmann::ordered_json toJson(const DHTranscribeSeg& v);
nlohmann::ordered_json toJson(const TranscribeResult& v);
nlohmann::ordered_json toJson(const DHSubtitleItem& v);
nlohmann::ordered_json toJson(const DHSubtitleResult& v);
nlohmann::ordered_json toJson(const CloneProgressResponse& v);

// Reply readers, as Go's decoder reads the records: a missing key or null keeps the default, a
// value of another kind (or an integer out of range) throws. Each takes the whole reply text.
struct DHEnvelope {
  int64_t Code = 0;
  std::string Message;
};
DHEnvelope decodeDHEnvelope(std::string_view body);
DHTranscribeResponse decodeDHTranscribeReply(std::string_view body, DHEnvelope& env);
DHSubtitleResult decodeDHSubtitleReply(std::string_view body, DHEnvelope& env);
// data.response / data.output_audio_path of the LLM and clone replies.
std::string decodeDHTextReply(std::string_view body, const char* key, DHEnvelope& env);
CloneProgressResponse decodeCloneProgress(std::string_view body);

// The transcription result of a successful reply: throws "视频中未检测到有效语音内容" when no
// segment has text.
TranscribeResult transcribeResultOf(const DHTranscribeResponse& reply, const std::string& mediaPath);

class DigitalHumanService {
 public:
  // Empty addresses give http://127.0.0.1:11223 (local AI server) and http://127.0.0.1:11224
  // (digital-human service, only held); no log function gives a silent one.
  DigitalHumanService(std::string aiServerURL, std::string dhServerURL, LogFunc logFn);

  const std::string& aiServerURL() const { return aiServerURL_; }
  const std::string& dhServerURL() const { return dhServerURL_; }

  // POST /api/digital_human/transcribe; the model is canonicalised within "asr" ("qk-a01" when
  // blank). Errors: "转写失败: %w" (transport or HTTP), "转写失败: %s" (envelope), and
  // "视频中未检测到有效语音内容".
  TranscribeResult TranscribeMedia(const std::string& mediaPath, const std::string& mediaType,
                                   const std::string& srcLang, const std::string& model) const;
  // POST /api/digital_human/subtitles; the provider is canonicalised like the transcription model.
  // The server writes its SRT and JSON files into projectPath. Errors "字幕生成失败: …".
  DHSubtitleResult GenerateSubtitles(const std::string& projectPath, const std::string& text,
                                     const std::string& audioPath, const std::string& srcLang,
                                     const std::string& asrProvider) const;
  // The same with the sound already held: the service is given the hand-over's path.
  DHSubtitleResult GenerateSubtitles(const std::string& projectPath, const std::string& text,
                                     const MediaHandOver& audio, const std::string& srcLang,
                                     const std::string& asrProvider) const;
  // POST /api/digital_human/llm with the model unchanged: data.response. Errors "LLM 调用失败: …";
  // a reply without any text is a failure too (it would replace the user's script with nothing).
  std::string CallLLM(const std::string& prompt, const std::string& model) const;
  // POST /api/digital_human/clone under ctx (cancelling it aborts the request): the path of the
  // cloned audio. The model is canonicalised within "clone" ("qk-v01" when blank). Errors
  // "声音克隆失败: …"; a reply without an output path is a failure too.
  std::string CloneVoiceContext(const Context& ctx, const std::string& projectPath, const std::string& text,
                                const std::string& refAudioPath, const std::string& tgtLang,
                                const std::string& model) const;
  // The same with the reference already held: the service is given the hand-over's path.
  std::string CloneVoiceContext(const Context& ctx, const std::string& projectPath, const std::string& text,
                                const MediaHandOver& reference, const std::string& tgtLang,
                                const std::string& model) const;
  // GET /api/progress?step_type=dh_clone with its own 5 s client; the reply's code is not looked
  // at. Errors: transport errors unchanged, "HTTP %d: %s" for another status.
  CloneProgressResponse GetCloneProgress() const;

  // The common POST: the reply body of an HTTP 200, else "HTTP %d: %s"; transport errors unchanged.
  std::string aiPostContext(const Context& ctx, const std::string& path, const nlohmann::ordered_json& body) const;

  // Tests shorten the two-hour limit of the requests.
  void setClientForTests(HttpClient client) { client_ = std::move(client); }

 private:
  std::string aiServerURL_;
  std::string dhServerURL_;
  HttpClient client_;
  LogFunc logFn_;
  void log(const std::string& message) const { logFn_(message); }
};

DigitalHumanService NewDigitalHumanService(const std::string& aiServerURL, const std::string& dhServerURL,
                                           LogFunc logFn);

// The first n bytes of s followed by "..." when it is longer (the logs' cut of long texts).
std::string cutForLog(const std::string& s, std::size_t n);

}  // namespace tarvio
