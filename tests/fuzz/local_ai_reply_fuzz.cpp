// The local AI client's reading of the server's replies: the {code, message, data} envelope,
// segment lists (transcription, translation, audio edits, voice cloning with its review answer
// and the merge into the request's lines), OCR and subtitle removal results, progress,
// readiness, the catalogue (languages, models, tones, providers, meta lists) and the provider
// configuration. The client runs its real methods against a transport that answers every request
// with the input. Every reply is either taken or refused with an error, never a crash.
//
// Input: one byte choosing the method, one choosing the HTTP status, then the reply body.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "dubbing/dubbing_alignment.h"
#include "fuzz/fuzz_support.h"
#include "models/ai_records.h"
#include "models/project.h"
#include "platform/http_client.h"
#include "util/json_io.h"

using namespace tarvio;
namespace fs = std::filesystem;

namespace {

// Answers every request with the same status and body.
class CannedTransport : public Transport {
 public:
  int status = 200;
  std::string body;
  HttpResponse roundTrip(HttpRequest req) override {
    HttpResponse res;
    res.status = status;
    res.url = req.url;
    res.headers.set("Content-Type", "application/json");
    res.body = BodyReader::fromString(body);
    return res;
  }
};

struct Client {
  std::shared_ptr<CannedTransport> transport = std::make_shared<CannedTransport>();
  std::unique_ptr<LocalAIService> service;
  fs::path project;
  std::vector<SubtitleItem> lines;
};

Client& client() {
  static Client* c = [] {
    auto* made = new Client;
    made->service = std::make_unique<LocalAIService>("http://127.0.0.1:1", fuzz::scratchDir() / "logs",
                                                     HttpClient(made->transport, std::chrono::seconds(5)));
    made->project = fuzz::scratchDir() / "project";
    fs::create_directories(made->project);
    std::ofstream(made->project / "ref.wav", std::ios::binary) << "RIFF....WAVE";
    for (int i = 1; i <= 3; ++i) {
      SubtitleItem item;
      item.id = std::to_string(i);
      item.startTime = i;
      item.endTime = i + 0.5;
      item.textOriginal = "line " + item.id;
      item.textTranslated = "translated " + item.id;
      item.speakerId = "speaker_1";
      item.originAudioPath = "ref.wav";
      made->lines.push_back(std::move(item));
    }
    return made;
  }();
  return *c;
}

void callMethod(LocalAIService& ai, const Client& c, uint8_t which) {
  const std::string project = c.project.string();
  switch (which % 34) {
    case 0:
      ai.GetProgress("transcribe");
      break;
    case 1:
      ai.CheckReady();
      break;
    case 2:
      ai.GetSupportedLanguageCapabilities("recognition");
      break;
    case 3:
      ai.GetSupportedLanguageCapabilities("clone");
      break;
    case 4:
      ai.GetSupportedLanguages("clone");
      break;
    case 5:
      ai.GetModels("en");
      break;
    case 6:
      ai.GetTranslationModels("zh", "en");
      break;
    case 7:
      ai.GetCloneLanguages();
      break;
    case 8:
      ai.GetCloneModelsByLang();
      break;
    case 9:
      ai.GetASRModels();
      break;
    case 10:
      ai.GetCloneModelStatus("qk-v01", "en");
      break;
    case 11:
      ai.GetDiarizationLangs("zh");
      break;
    case 12:
      ai.GetLanguageDesc("en");
      break;
    case 13:
      ai.GetConfigDemo();
      break;
    case 14:
      ai.GetToneList();
      break;
    case 15:
      ai.GetProviders("asr");
      break;
    case 16:
      ai.GetProviders("speaker-recognition");
      break;
    case 17:
      ai.GetSpeakerRecognitionProvidersByLanguage("zh");
      break;
    case 18:
      ai.GetAIServiceConfigList();
      break;
    case 19:
      ai.GetAIServiceConfig();
      break;
    case 20:
      ai.ValidateProviderConfig("translation_llm", "deepseek", nlohmann::json{{"api_key", "****"}});
      break;
    case 21:
      ai.GetServerRuntimeVersion();
      break;
    case 22:
      ai.StopServer();
      break;
    case 23:
      ai.SeparateAudio(project, project + "/video.mp4", "");
      break;
    case 24:
      ai.Transcribe(project, project + "/audio.wav", "zh", TranscribeOptions{});
      break;
    case 25:
      ai.Translate(project, "zh", "en", "deepseek", "", {});
      break;
    case 26: {
      SubtitleProcessRequest req;
      req.ProjectPath = project;
      req.VideoPath = project + "/video.mp4";
      req.Areas.push_back(SubtitleArea{});
      ai.RecognizeSubtitles(req);
      break;
    }
    case 27: {
      SubtitleProcessRequest req;
      req.ProjectPath = project;
      req.VideoPath = project + "/video.mp4";
      req.Areas.push_back(SubtitleArea{});
      ai.RemoveSubtitles(req);
      break;
    }
    case 28:
      ai.AdjustVolume(project, "1", 1.0, 0.5);
      break;
    case 29:
      ai.RestoreSegment(project, "1");
      break;
    case 30:
      ai.MergeAudio(project, {"1", "2"});
      break;
    case 31: {
      CloneAllRequest req;
      req.ProjectPath = project;
      req.Segments = c.lines;
      req.SrcLang = "zh";
      req.TgtLang = "en";
      req.Model = "qk-v01";
      ai.CloneAll(req);
      break;
    }
    case 32: {
      CloneOneRequest req;
      req.ProjectPath = project;
      req.Segments = c.lines;
      req.TargetID = "2";
      req.TgtLang = "en";
      req.Model = "qk-v01";
      ai.CloneOne(req);
      break;
    }
    case 33:
      if (which & 0x80) {
        ai.CloneBySpeaker(project, c.lines, "speaker_1", "en", "qk-v01", false, false, "", false, "");
      } else {
        ai.CloneMany(project, c.lines, {"1", "3"}, "en", "qk-v01", false, false, "", false, "");
      }
      break;
  }
}

// The alignment reply is read without the client (its request needs the store).
void alignmentReply(std::string_view body, const std::vector<SubtitleItem>& lines) {
  nlohmann::json parsed = jsonio::parseSortedOrDiscarded(body);
  if (parsed.is_discarded()) return;
  Project project;
  project.id = "p";
  project.tgtLang = "en";
  project.subtitles = lines;
  alignDubbingResult(project, decodeAlignDubbingReply(parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  const uint8_t status = in.byte();
  Client& c = client();
  c.transport->status = status < 200 ? 200 : status < 230 ? 409 : status < 250 ? 500 : 404;
  c.transport->body = std::string(in.rest());
  try {
    callMethod(*c.service, c, which);
  } catch (const std::exception&) {
    // A refused reply: the caller shows or logs the text.
  }
  try {
    alignmentReply(c.transport->body, c.lines);
  } catch (const std::exception&) {
  }
  return 0;
}
