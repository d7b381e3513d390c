#include "ai/ai_service.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "ai/ai_service_json.h"
#include "platform/atomic_file_writer.h"

namespace tarvio {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;
using namespace aijson;

namespace {

void putIfNotEmpty(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

OJ itemsToJson(const std::vector<SubtitleItem>& items) {
  OJ out = OJ::array();
  for (const auto& it : items) out.push_back(toJson(it));
  return out;
}

void readItems(const OJ& j, const char* record, const char* key, std::vector<SubtitleItem>& out) {
  if (auto v = field(j, key)) {
    if (!v->is_array()) typeError(record, key, "array");
    out.clear();
    for (const auto& e : *v) {
      SubtitleItem item;
      fromJson(e, item);
      out.push_back(std::move(item));
    }
  }
}

}  // namespace

// ---- encoding ----

OJ toJson(const CloneOneRequest& v) {
  OJ j = OJ::object();
  j["allow_duration_rewrite"] = v.AllowDurationRewrite;
  j["project_path"] = v.ProjectPath;
  j["segments"] = itemsToJson(v.Segments);
  j["target_id"] = v.TargetID;
  j["tgt_lang"] = v.TgtLang;
  j["model"] = v.Model;
  j["speaker_id"] = v.SpeakerID;
  j["text_original"] = v.TextOriginal;
  j["text_translated"] = v.TextTranslated;
  j["start_time"] = v.StartTime;
  j["end_time"] = v.EndTime;
  j["is_text_original_modified"] = v.IsTextOriginalModified;
  j["is_text_translated_modified"] = v.IsTextTranslatedModified;
  j["is_start_time_modified"] = v.IsStartTimeModified;
  j["is_end_time_modified"] = v.IsEndTimeModified;
  j["is_speaker_modified"] = v.IsSpeakerModified;
  j["enable_fine_dubbing"] = v.EnableFineDubbing;
  j["enable_lipsync"] = v.EnableLipsync;
  j["ref_tone_enabled"] = v.RefToneEnabled;
  j["ref_tone_id"] = v.RefToneID;
  j["ref_emotion_enabled"] = v.RefEmotionEnabled;
  j["ref_emotion_id"] = v.RefEmotionID;
  return j;
}

OJ toJson(const SplitAudioSegment& v) {
  return OJ{{"start", v.Start}, {"end", v.End}, {"text", v.Text}, {"speaker", v.Speaker}};
}

OJ toJson(const SplitAudioRequest& v) {
  OJ list = OJ::array();
  for (const auto& s : v.SegList) list.push_back(toJson(s));
  return OJ{{"project_path", v.ProjectPath}, {"id", v.ID}, {"seglist", std::move(list)}};
}

OJ toJson(const TranslateOverride& v) { return OJ{{"id", v.ID}, {"text", v.Text}}; }

OJ toJson(const SourceSeparationResponse& v) {
  OJ j = OJ{{"vocal_path", v.VocalPath}, {"bgm_path", v.BgmPath}};
  putIfNotEmpty(j, "separation_backend", v.SeparationBackend);
  return j;
}

OJ toJson(const ProgressResponse& v) {
  return OJ{{"progress", v.Progress}, {"status", v.Status}, {"message", v.Message}};
}

OJ toJson(const SpeakerRecognitionConfig& v) {
  OJ j = OJ{{"provider", v.Provider}};
  putIfNotEmpty(j, "model_name", v.ModelName);
  putIfNotEmpty(j, "id", v.ID);
  putIfNotEmpty(j, "api_key", v.APIKey);
  putIfNotEmpty(j, "app_id", v.AppID);
  putIfNotEmpty(j, "access_key", v.AccessKey);
  putIfNotEmpty(j, "secret_key", v.SecretKey);
  return j;
}

OJ toJson(const TranslationLLMConfig& v) {
  OJ j = OJ{{"provider", v.Provider}};
  putIfNotEmpty(j, "id", v.ID);
  putIfNotEmpty(j, "app_id", v.AppID);
  putIfNotEmpty(j, "endpoint_id", v.EndpointID);
  putIfNotEmpty(j, "api_key", v.APIKey);
  putIfNotEmpty(j, "api_base", v.APIBase);
  putIfNotEmpty(j, "model_name", v.ModelName);
  return j;
}

OJ toJson(const VoiceCloneProviderConfig& v) {
  OJ j = OJ{{"provider", v.Provider}};
  putIfNotEmpty(j, "api_key", v.APIKey);
  putIfNotEmpty(j, "api_base", v.APIBase);
  return j;
}

OJ toJson(const AIServiceConfig& v) {
  OJ j = OJ::object();
  if (v.SpeakerRecognition) j["speaker_recognition"] = toJson(*v.SpeakerRecognition);
  if (v.TranslationLLM) j["translation_llm"] = toJson(*v.TranslationLLM);
  if (v.VoiceClone) j["voice_clone"] = toJson(*v.VoiceClone);
  return j;
}

OJ toJson(const Language& v) { return OJ{{"code", v.Code}, {"name", v.Name}}; }

OJ toJson(const std::vector<Language>& v) {
  OJ out = OJ::array();
  for (const auto& l : v) out.push_back(toJson(l));
  return out;
}

OJ toJson(const Speaker& v) {
  OJ j = OJ{{"id", v.ID}, {"name", v.Name}};
  putIfNotEmpty(j, "avatarUrl", v.AvatarURL);
  return j;
}

OJ toJson(const std::vector<Speaker>& v) {
  OJ out = OJ::array();
  for (const auto& s : v) out.push_back(toJson(s));
  return out;
}

// ---- decoding ----

void fromJson(const OJ& j, CloneOneRequest& out) {
  const char* r = "CloneOneRequest";
  requireObject(j, r);
  readBool(j, r, "allow_duration_rewrite", out.AllowDurationRewrite);
  readString(j, r, "project_path", out.ProjectPath);
  readItems(j, r, "segments", out.Segments);
  readString(j, r, "target_id", out.TargetID);
  readString(j, r, "tgt_lang", out.TgtLang);
  readString(j, r, "model", out.Model);
  readString(j, r, "speaker_id", out.SpeakerID);
  readString(j, r, "text_original", out.TextOriginal);
  readString(j, r, "text_translated", out.TextTranslated);
  readDouble(j, r, "start_time", out.StartTime);
  readDouble(j, r, "end_time", out.EndTime);
  readBool(j, r, "is_text_original_modified", out.IsTextOriginalModified);
  readBool(j, r, "is_text_translated_modified", out.IsTextTranslatedModified);
  readBool(j, r, "is_start_time_modified", out.IsStartTimeModified);
  readBool(j, r, "is_end_time_modified", out.IsEndTimeModified);
  readBool(j, r, "is_speaker_modified", out.IsSpeakerModified);
  readBool(j, r, "enable_fine_dubbing", out.EnableFineDubbing);
  readBool(j, r, "enable_lipsync", out.EnableLipsync);
  readBool(j, r, "ref_tone_enabled", out.RefToneEnabled);
  readString(j, r, "ref_tone_id", out.RefToneID);
  readBool(j, r, "ref_emotion_enabled", out.RefEmotionEnabled);
  readString(j, r, "ref_emotion_id", out.RefEmotionID);
}

void fromJson(const OJ& j, SplitAudioSegment& out) {
  const char* r = "SplitAudioSegment";
  requireObject(j, r);
  readDouble(j, r, "start", out.Start);
  readDouble(j, r, "end", out.End);
  readString(j, r, "text", out.Text);
  readString(j, r, "speaker", out.Speaker);
}

void fromJson(const OJ& j, SplitAudioRequest& out) {
  const char* r = "SplitAudioRequest";
  requireObject(j, r);
  readString(j, r, "project_path", out.ProjectPath);
  readString(j, r, "id", out.ID);
  if (auto v = field(j, "seglist")) {
    if (!v->is_array()) typeError(r, "seglist", "array");
    out.SegList.clear();
    for (const auto& e : *v) {
      SplitAudioSegment s;
      fromJson(e, s);
      out.SegList.push_back(std::move(s));
    }
  }
}

void fromJson(const OJ& j, TranslateOverride& out) {
  requireObject(j, "TranslateOverride");
  readString(j, "TranslateOverride", "id", out.ID);
  readString(j, "TranslateOverride", "text", out.Text);
}

void fromJson(const OJ& j, SourceSeparationResponse& out) {
  const char* r = "SourceSeparationResponse";
  requireObject(j, r);
  readString(j, r, "vocal_path", out.VocalPath);
  readString(j, r, "bgm_path", out.BgmPath);
  readString(j, r, "separation_backend", out.SeparationBackend);
}

void fromJson(const OJ& j, ProgressResponse& out) {
  const char* r = "ProgressResponse";
  requireObject(j, r);
  readDouble(j, r, "progress", out.Progress);
  readString(j, r, "status", out.Status);
  readString(j, r, "message", out.Message);
}

void fromJson(const OJ& j, SpeakerRecognitionConfig& out) {
  const char* r = "SpeakerRecognitionConfig";
  requireObject(j, r);
  readString(j, r, "provider", out.Provider);
  readString(j, r, "model_name", out.ModelName);
  readString(j, r, "id", out.ID);
  readString(j, r, "api_key", out.APIKey);
  readString(j, r, "app_id", out.AppID);
  readString(j, r, "access_key", out.AccessKey);
  readString(j, r, "secret_key", out.SecretKey);
}

void fromJson(const OJ& j, TranslationLLMConfig& out) {
  const char* r = "TranslationLLMConfig";
  requireObject(j, r);
  readString(j, r, "provider", out.Provider);
  readString(j, r, "id", out.ID);
  readString(j, r, "app_id", out.AppID);
  readString(j, r, "endpoint_id", out.EndpointID);
  readString(j, r, "api_key", out.APIKey);
  readString(j, r, "api_base", out.APIBase);
  readString(j, r, "model_name", out.ModelName);
}

void fromJson(const OJ& j, VoiceCloneProviderConfig& out) {
  const char* r = "VoiceCloneProviderConfig";
  requireObject(j, r);
  readString(j, r, "provider", out.Provider);
  readString(j, r, "api_key", out.APIKey);
  readString(j, r, "api_base", out.APIBase);
}

void fromJson(const OJ& j, AIServiceConfig& out) {
  requireObject(j, "AIServiceConfig");
  if (auto v = field(j, "speaker_recognition")) fromJson(*v, out.SpeakerRecognition.emplace());
  if (auto v = field(j, "translation_llm")) fromJson(*v, out.TranslationLLM.emplace());
  if (auto v = field(j, "voice_clone")) fromJson(*v, out.VoiceClone.emplace());
}

void fromJson(const OJ& j, Language& out) {
  requireObject(j, "Language");
  readString(j, "Language", "code", out.Code);
  readString(j, "Language", "name", out.Name);
}

void fromJson(const OJ& j, Speaker& out) {
  requireObject(j, "Speaker");
  readString(j, "Speaker", "id", out.ID);
  readString(j, "Speaker", "name", out.Name);
  readString(j, "Speaker", "avatarUrl", out.AvatarURL);
}

// ---- media file helpers ----

void ensureCanonicalAIMediaFiles(const fs::path& folder) {
  copyFileIfMissing(folder / "vocal.wav", folder / "audio_vocals.wav");
  copyFileIfMissing(folder / "bgm.wav", folder / "audio_bgm.wav");
}

void copyFileIfMissing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (auto st = fs::status(target, ec); !ec && fs::exists(st)) return;
  ec.clear();
  if (auto st = fs::status(source, ec); ec || !fs::exists(st)) return;

  std::ifstream in(source, std::ios::binary);
  if (!in) throw Error("read " + source.string() + ": " + std::strerror(errno));
  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) throw Error("create dir for " + target.string() + ": " + ec.message());
  }
  std::optional<AtomicFileWriter> out;
  try {
    out.emplace(target, 0644);
  } catch (const Error& e) {
    throw wrap("write " + target.string(), e);
  }
  std::string buf(256 * 1024, '\0');
  for (;;) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize n = in.gcount();
    if (in.bad()) throw Error("read " + source.string() + ": input/output error");
    try {
      if (n > 0) out->write(std::string_view(buf.data(), size_t(n)));
    } catch (const Error& e) {
      throw wrap("write " + target.string(), e);
    }
    if (in.eof()) break;
  }
  try {
    out->commit();
  } catch (const Error& e) {
    throw wrap("write " + target.string(), e);
  }
}

}  // namespace tarvio
