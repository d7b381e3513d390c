/*
 * Serves the AI service interface from one in-memory MockData value, so the application's steps
 * can run without a server. The constructor parses the JSON file once; after that the methods read
 * Data without a lock, and the mutex guards just the saved configuration. Transcribe and Translate
 * build subtitle lines from the same entries and CloneAll finds those entries again by id, while
 * CloneOne works from its request alone. The id of an entry is therefore what ties the steps
 * together.
 */
#include "ai/mock_ai_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai/ai_service_json.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_timeline.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/uuid.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;
using namespace aijson;
using namespace std::chrono_literals;

namespace {

// Flushed line by line because standard output is fully buffered when it goes to a pipe or file,
// which would hold the trace back.
void trace(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Appends the elements under key to out, converting each with the fromJson overload for T. An
// absent key leaves out as it was.
template <class T>
void readList(const OJ& j, const char* key, std::vector<T>& out) {
  auto v = field(j, key);
  if (!v) return;
  if (!v->is_array()) typeError("MockData", key, "array");
  for (const auto& e : *v) {
    T item;
    fromJson(e, item);
    out.push_back(std::move(item));
  }
}

}  // namespace

// Builds the result in a local value, so an exception half way through hands nothing to the
// caller. Each section may be absent; an empty object gives empty data.
MockData parseMockData(std::string_view text) {
  OJ j = jsonio::parse(text);
  if (!j.is_object()) throw Error("json: cannot decode mock data: not an object");
  MockData d;
  if (auto v = field(j, "separation")) {
    if (!v->is_object()) typeError("MockData", "separation", "map[string]string");
    for (const auto& [k, val] : v->items()) {
      // A null leaves the key out of the map, so SeparateAudio later treats it as absent:
      // {"bgm_path": null} ends as an empty BgmPath.
      if (val.is_null()) continue;
      if (!val.is_string()) typeError("MockData", "separation", "map[string]string");
      d.Separation[k] = val.get<std::string>();
    }
  }
  if (auto v = field(j, "transcription")) {
    if (!v->is_array()) typeError("MockData", "transcription", "array");
    for (const auto& e : *v) {
      const char* r = "MockTranscriptionEntry";
      requireObject(e, r);
      MockTranscriptionEntry t;
      readString(e, r, "id", t.ID);
      readDouble(e, r, "start", t.Start);
      readDouble(e, r, "end", t.End);
      readString(e, r, "text", t.Text);
      readString(e, r, "speaker", t.Speaker);
      readString(e, r, "translation", t.Translation);
      readString(e, r, "ori_audio_path", t.OriAudioPath);
      readString(e, r, "clone_audio_path", t.CloneAudioPath);
      d.Transcription.push_back(std::move(t));
    }
  }
  readList(j, "languages", d.Languages);
  readList(j, "models", d.Models);
  readList(j, "speakers", d.Speakers);
  return d;
}

MockAIService::MockAIService(std::filesystem::path baseDir) { loadData(baseDir / "mock_data.json"); }

// Both failures are traced and not passed on, so the service can be constructed without a usable
// file. GetLanguages then still offers its two built-in languages, while models and speakers come
// back empty.
void MockAIService::loadData(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    trace("[MOCK] Failed to load mock_data.json: open " + file.string() + ": " + std::strerror(errno) +
          ". Using empty defaults.");
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    Data = parseMockData(ss.str());
  } catch (const std::exception& e) {
    Data = MockData{};  // nothing partly read is kept
    trace(std::string("[MOCK] Failed to parse mock_data.json: ") + e.what());
    return;
  }
  trace("[MOCK] Loaded external mock data");
}

// A set hook replaces the real sleep entirely, so a test can note the duration and return at once.
// The hook is read without a lock and has to be in place before calls run in parallel.
void MockAIService::pause(std::chrono::milliseconds d) const {
  if (sleepFor) {
    sleepFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

SourceSeparationResponse MockAIService::SeparateAudio(const std::string&, const std::string& videoPath,
                                                      const std::string& separationEngine) {
  trace("[MOCK] SeparateAudio called");
  pause(1s);
  SourceSeparationResponse r;
  auto vocal = Data.Separation.find("vocal_path");
  // A missing or empty vocal_path falls back to the video itself. RunTranscription refuses a
  // project whose vocal path is empty, so the fallback lets the analysis go on without canned
  // audio.
  r.VocalPath = vocal != Data.Separation.end() && !vocal->second.empty() ? vocal->second : videoPath;
  auto bgm = Data.Separation.find("bgm_path");
  if (bgm != Data.Separation.end()) r.BgmPath = bgm->second;
  // A blank name counts as no choice; a name with other characters is passed on untrimmed.
  const std::string engine = gostr::trimSpace(separationEngine).empty() ? "qk-s01" : separationEngine;
  r.SeparationBackend = CanonicalEngineCode(engine, "separation");
  return r;
}

// The arguments play no part: the same entries come back for every project, language and option.
std::vector<SubtitleItem> MockAIService::Transcribe(const std::string&, const std::string&, const std::string&,
                                                    const TranscribeOptions&) {
  trace("[MOCK] Transcribe called");
  pause(2s);
  std::vector<SubtitleItem> out;
  for (const auto& e : Data.Transcription) {
    SubtitleItem item;
    // An entry without an id gets a new UUID on each call, so its line carries different ids from
    // Transcribe and from Translate, and CloneAll cannot match it to the entry. Give entries ids
    // in the data when the steps have to line up.
    item.id = e.ID.empty() ? newUUID() : e.ID;
    item.startTime = e.Start;
    item.endTime = e.End;
    item.textOriginal = e.Text;
    item.textTranslated = e.Translation;
    item.speakerId = e.Speaker;
    item.speakerName = e.Speaker;
    item.originAudioPath = e.OriAudioPath;
    item.cloneAudioPath = e.CloneAudioPath;
    item.style = defaultSubtitleStyle();
    out.push_back(std::move(item));
  }
  return out;
}

// Starts from the canned entries, not from the project's stored lines; text edited by the user
// arrives only through overrides, matched by entry id.
std::vector<SubtitleItem> MockAIService::Translate(const std::string&, const std::string&, const std::string& tgtLang,
                                                   const std::string& provider, const std::string&,
                                                   const std::vector<TranslateOverride>& overrides) {
  trace("[MOCK] Translate called (tgt=" + tgtLang + ", provider=" + provider +
        ", overrides=" + std::to_string(overrides.size()) + ")");
  pause(1s);
  std::vector<SubtitleItem> out;
  for (const auto& e : Data.Transcription) {
    const TranslateOverride* override = nullptr;
    for (const auto& o : overrides) {
      if (o.ID == e.ID) {
        override = &o;
        break;
      }
    }
    const std::string text = override ? override->Text : e.Text;
    std::string translation = e.Translation;
    // A canned translation is kept unless an override brings non-empty text, since it would no
    // longer fit the edited line. With tgtLang "en" and the override text "你好" the result is "[en]
    // 你好"; an override with empty text leaves a canned translation in place.
    if (translation.empty() || (override && !override->Text.empty())) translation = "[" + tgtLang + "] " + text;
    SubtitleItem item;
    item.id = e.ID.empty() ? newUUID() : e.ID;
    item.startTime = e.Start;
    item.endTime = e.End;
    item.textOriginal = text;
    item.textTranslated = translation;
    item.speakerId = e.Speaker;
    item.originAudioPath = e.OriAudioPath;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<SubtitleItem> MockAIService::CloneAll(const CloneAllRequest& req) {
  trace("[MOCK] CloneAll called");
  pause(2s);
  // Copying the segments keeps the caller's texts and times. Only the two audio paths are
  // replaced, from the first entry with the same id; a segment without such an entry keeps its
  // own.
  std::vector<SubtitleItem> out = req.Segments;
  for (auto& item : out) {
    for (const auto& e : Data.Transcription) {
      if (e.ID == item.id) {
        item.originAudioPath = e.OriAudioPath;
        item.cloneAudioPath = e.CloneAudioPath;
        break;
      }
    }
  }
  return out;
}

SubtitleItem MockAIService::CloneOne(const CloneOneRequest& req) {
  trace("[MOCK] CloneOne called for: " + req.TargetID);
  trace(std::string("[MOCK] CloneOne modification flags: textOriginal=") + boolText(req.IsTextOriginalModified) +
        ", textTranslated=" + boolText(req.IsTextTranslatedModified) +
        ", startTime=" + boolText(req.IsStartTimeModified) + ", endTime=" + boolText(req.IsEndTimeModified) +
        ", speaker=" + boolText(req.IsSpeakerModified));
  SubtitleItem item;
  for (const auto& s : req.Segments) {
    if (s.id == req.TargetID) {
      item = s;
      break;
    }
  }
  // The flags decide, not the values: a flagged field is taken even when it is empty or zero, and
  // an unflagged one is ignored whatever the request holds.
  if (req.IsTextOriginalModified) item.textOriginal = req.TextOriginal;
  if (req.IsTextTranslatedModified) item.textTranslated = req.TextTranslated;
  if (req.IsStartTimeModified) item.startTime = req.StartTime;
  if (req.IsEndTimeModified) item.endTime = req.EndTime;
  if (req.IsSpeakerModified) item.speakerId = req.SpeakerID;
  // No speech is synthesised, so the line's original audio is given as its cloned audio.
  item.cloneAudioPath = item.originAudioPath;
  item.needsRedub = false;
  // The baseline is taken after the edits above. Copied earlier, it would differ from the line
  // although needsRedub has just been cleared.
  item.originalTextOriginal = item.textOriginal;
  item.originalTextTranslated = item.textTranslated;
  item.originalStartTime = item.startTime;
  item.originalEndTime = item.endTime;
  item.originalSpeakerId = item.speakerId;
  return item;
}

std::vector<Language> MockAIService::GetLanguages() {
  if (!Data.Languages.empty()) return Data.Languages;
  return {Language{"zh", "中文"}, Language{"en", "英语"}};
}

std::vector<Model> MockAIService::GetModels(const std::string&) { return Data.Models; }

std::vector<Speaker> MockAIService::GetSpeakers(const std::string&) { return Data.Speakers; }

// The reply stays at 50 and "processing", so a poller sees a step that is active and never
// finished through this call. The end of a step has to come from the code that runs it.
ProgressResponse MockAIService::GetProgress(const std::string& stepType) {
  return ProgressResponse{50, "processing", "[Mock] 正在处理: " + stepType + " - 50%"};
}

SubtitleProcessResult MockAIService::RecognizeSubtitles(const SubtitleProcessRequest&) { return {}; }

SubtitleProcessResult MockAIService::RemoveSubtitles(const SubtitleProcessRequest& req) {
  SubtitleProcessResult r;
  r.ResultPath = req.VideoPath;
  r.RemoveMode = "full_video";
  return r;
}

std::vector<SubtitleItem> MockAIService::SplitAudio(const SplitAudioRequest&) {
  throw Error("split audio is not supported in mock mode");
}

void MockAIService::SetAIServiceConfig(const AIServiceConfig& config) {
  trace("[MOCK] SetAIServiceConfig called");
  std::lock_guard lock(mu_);
  savedConfig_ = config;
}

AIServiceConfig MockAIService::GetAIServiceConfig() {
  trace("[MOCK] GetAIServiceConfig called");
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so a concurrent save cannot change it half way.
  // Before the first save a default configuration is returned.
  return savedConfig_ ? *savedConfig_ : AIServiceConfig{};
}

}  // namespace tarvio
