/*
 * Turns the AI service's records into ordered JSON and back, and copies media files to the names
 * expected beside them. A toJson call goes through encode, which hands an Encoder to the record's
 * `fields` overload; fromJson goes through decode and a Decoder in the same way. AIServiceConfig
 * is written out by hand because its sections are optional. The media helpers at the end are
 * independent of the JSON code.
 */
#include "ai/ai_service.h"

#include <cerrno>
#include <concepts>
#include <cstring>
#include <fstream>
#include <optional>

#include "ai/ai_service_json.h"
#include "platform/file_writer.h"

namespace tarvio {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;
using namespace aijson;

namespace {

// Only the encoder's string overload looks at this: OmitEmpty drops an empty string from the
// output. Booleans, numbers and lists are written regardless, and the decoder ignores it.
enum Presence { Always, OmitEmpty };

// Accepts a record both const and non-const, so one `fields` overload serves the encoder, which
// reads, and the decoder, which writes. It also keeps the overloads apart, as their parameter
// lists are otherwise identical.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Each record lists its keys once, in wire order; the encoder and the decoder below both walk that
// list, so the two directions cannot drift apart.

template <RecordOf<CloneOneRequest> R, class F>
void fields(R& v, F&& f) {
  // The order of these calls is the order of the keys in the output, because the JSON type keeps
  // insertion order.
  f("allow_duration_rewrite", v.AllowDurationRewrite, Always);
  f("project_path", v.ProjectPath, Always);
  f("segments", v.Segments, Always);
  f("target_id", v.TargetID, Always);
  f("tgt_lang", v.TgtLang, Always);
  f("model", v.Model, Always);
  f("speaker_id", v.SpeakerID, Always);
  f("text_original", v.TextOriginal, Always);
  f("text_translated", v.TextTranslated, Always);
  f("start_time", v.StartTime, Always);
  f("end_time", v.EndTime, Always);
  f("is_text_original_modified", v.IsTextOriginalModified, Always);
  f("is_text_translated_modified", v.IsTextTranslatedModified, Always);
  f("is_start_time_modified", v.IsStartTimeModified, Always);
  f("is_end_time_modified", v.IsEndTimeModified, Always);
  f("is_speaker_modified", v.IsSpeakerModified, Always);
  f("enable_fine_dubbing", v.EnableFineDubbing, Always);
  f("enable_lipsync", v.EnableLipsync, Always);
  f("ref_tone_enabled", v.RefToneEnabled, Always);
  f("ref_tone_id", v.RefToneID, Always);
  f("ref_emotion_enabled", v.RefEmotionEnabled, Always);
  f("ref_emotion_id", v.RefEmotionID, Always);
}

template <RecordOf<SplitAudioSegment> R, class F>
void fields(R& v, F&& f) {
  f("start", v.Start, Always);
  f("end", v.End, Always);
  f("text", v.Text, Always);
  f("speaker", v.Speaker, Always);
}

template <RecordOf<SplitAudioRequest> R, class F>
void fields(R& v, F&& f) {
  f("project_path", v.ProjectPath, Always);
  f("id", v.ID, Always);
  f("seglist", v.SegList, Always);
}

template <RecordOf<TranslateOverride> R, class F>
void fields(R& v, F&& f) {
  f("id", v.ID, Always);
  f("text", v.Text, Always);
}

template <RecordOf<SourceSeparationResponse> R, class F>
void fields(R& v, F&& f) {
  f("vocal_path", v.VocalPath, Always);
  f("bgm_path", v.BgmPath, Always);
  f("separation_backend", v.SeparationBackend, OmitEmpty);
}

template <RecordOf<ProgressResponse> R, class F>
void fields(R& v, F&& f) {
  f("progress", v.Progress, Always);
  f("status", v.Status, Always);
  f("message", v.Message, Always);
}

template <RecordOf<SpeakerRecognitionConfig> R, class F>
void fields(R& v, F&& f) {
  f("provider", v.Provider, Always);
  // An empty optional setting is left out entirely, so a record with only a provider "x" encodes
  // as {"provider":"x"}.
  f("model_name", v.ModelName, OmitEmpty);
  f("id", v.ID, OmitEmpty);
  f("api_key", v.APIKey, OmitEmpty);
  f("app_id", v.AppID, OmitEmpty);
  f("access_key", v.AccessKey, OmitEmpty);
  f("secret_key", v.SecretKey, OmitEmpty);
}

template <RecordOf<TranslationLLMConfig> R, class F>
void fields(R& v, F&& f) {
  f("provider", v.Provider, Always);
  f("id", v.ID, OmitEmpty);
  f("app_id", v.AppID, OmitEmpty);
  f("endpoint_id", v.EndpointID, OmitEmpty);
  f("api_key", v.APIKey, OmitEmpty);
  f("api_base", v.APIBase, OmitEmpty);
  f("model_name", v.ModelName, OmitEmpty);
}

template <RecordOf<VoiceCloneProviderConfig> R, class F>
void fields(R& v, F&& f) {
  f("provider", v.Provider, Always);
  f("api_key", v.APIKey, OmitEmpty);
  f("api_base", v.APIBase, OmitEmpty);
}

template <RecordOf<Language> R, class F>
void fields(R& v, F&& f) {
  f("code", v.Code, Always);
  f("name", v.Name, Always);
}

template <RecordOf<Speaker> R, class F>
void fields(R& v, F&& f) {
  f("id", v.ID, Always);
  f("name", v.Name, Always);
  // The only camel-case key among these records; renaming it would change both what is written and
  // what is recognised on reading.
  f("avatarUrl", v.AvatarURL, OmitEmpty);
}

template <class T>
OJ listToJson(const std::vector<T>& list) {
  // Starts as an explicit array so that an empty list encodes as [] and not as null.
  OJ out = OJ::array();
  for (const auto& x : list) out.push_back(toJson(x));
  return out;
}

// The overload is picked by the member's type. An int member would not compile, since it converts
// equally well to bool and to double; give it an overload of its own.
struct Encoder {
  OJ out = OJ::object();
  void operator()(const char* key, const std::string& v, Presence p) {
    if (p == OmitEmpty && v.empty()) return;
    out[key] = v;
  }
  void operator()(const char* key, bool v, Presence) { out[key] = v; }
  void operator()(const char* key, double v, Presence) { out[key] = v; }
  template <class T>
  void operator()(const char* key, const std::vector<T>& v, Presence) {
    out[key] = listToJson(v);
  }
};

// A missing or null key leaves the field as it is; a present list replaces the field's items.
struct Decoder {
  // A reference, so the decoder must not outlive the JSON value; decode uses it only within its
  // own call.
  const OJ& j;
  const char* record;
  void operator()(const char* key, std::string& v, Presence) { readString(j, record, key, v); }
  void operator()(const char* key, bool& v, Presence) { readBool(j, record, key, v); }
  void operator()(const char* key, double& v, Presence) { readDouble(j, record, key, v); }
  template <class T>
  void operator()(const char* key, std::vector<T>& v, Presence) {
    if (auto list = field(j, key)) {
      if (!list->is_array()) typeError(record, key, "array");
      v.clear();
      for (const auto& e : *list) {
        // A fresh item per element: a key missing from one element gets the type's default, not
        // the value of the element before. If decoding an element throws, the list is left with
        // the items before it.
        T item;
        fromJson(e, item);
        v.push_back(std::move(item));
      }
    }
  }
};

template <class R>
OJ encode(const R& v) {
  Encoder e;
  fields(v, e);
  // The explicit move is needed because a member of a local object is not moved on return by
  // itself, and the whole document would be copied.
  return std::move(e.out);
}

// Writes straight into `out`, so an exception part way leaves the earlier fields changed. For an
// exact reading pass a fresh record: an omitted empty string would otherwise leave an old value
// standing.
template <class R>
void decode(const OJ& j, const char* record, R& out) {
  requireObject(j, record);
  Decoder d{j, record};
  fields(out, d);
}

}  // namespace

// ---- encoding ----

OJ toJson(const CloneOneRequest& v) { return encode(v); }
OJ toJson(const SplitAudioSegment& v) { return encode(v); }
OJ toJson(const SplitAudioRequest& v) { return encode(v); }
OJ toJson(const TranslateOverride& v) { return encode(v); }
OJ toJson(const SourceSeparationResponse& v) { return encode(v); }
OJ toJson(const ProgressResponse& v) { return encode(v); }
OJ toJson(const SpeakerRecognitionConfig& v) { return encode(v); }
OJ toJson(const TranslationLLMConfig& v) { return encode(v); }
OJ toJson(const VoiceCloneProviderConfig& v) { return encode(v); }

// An unset section has no key at all, while a set one is written even when blank, because its
// provider is always included.
OJ toJson(const AIServiceConfig& v) {
  OJ j = OJ::object();
  if (v.SpeakerRecognition) j["speaker_recognition"] = toJson(*v.SpeakerRecognition);
  if (v.TranslationLLM) j["translation_llm"] = toJson(*v.TranslationLLM);
  if (v.VoiceClone) j["voice_clone"] = toJson(*v.VoiceClone);
  return j;
}

OJ toJson(const Language& v) { return encode(v); }
OJ toJson(const std::vector<Language>& v) { return listToJson(v); }
OJ toJson(const Speaker& v) { return encode(v); }
OJ toJson(const std::vector<Speaker>& v) { return listToJson(v); }

// ---- decoding ----

void fromJson(const OJ& j, CloneOneRequest& out) { decode(j, "CloneOneRequest", out); }
void fromJson(const OJ& j, SplitAudioSegment& out) { decode(j, "SplitAudioSegment", out); }
void fromJson(const OJ& j, SplitAudioRequest& out) { decode(j, "SplitAudioRequest", out); }
void fromJson(const OJ& j, TranslateOverride& out) { decode(j, "TranslateOverride", out); }
void fromJson(const OJ& j, SourceSeparationResponse& out) { decode(j, "SourceSeparationResponse", out); }
void fromJson(const OJ& j, ProgressResponse& out) { decode(j, "ProgressResponse", out); }
void fromJson(const OJ& j, SpeakerRecognitionConfig& out) { decode(j, "SpeakerRecognitionConfig", out); }
void fromJson(const OJ& j, TranslationLLMConfig& out) { decode(j, "TranslationLLMConfig", out); }
void fromJson(const OJ& j, VoiceCloneProviderConfig& out) { decode(j, "VoiceCloneProviderConfig", out); }

void fromJson(const OJ& j, AIServiceConfig& out) {
  requireObject(j, "AIServiceConfig");
  // emplace starts the section from defaults, so a present section replaces the old one whole
  // instead of merging into it; an absent or null one leaves the old section in place.
  if (auto v = field(j, "speaker_recognition")) fromJson(*v, out.SpeakerRecognition.emplace());
  if (auto v = field(j, "translation_llm")) fromJson(*v, out.TranslationLLM.emplace());
  if (auto v = field(j, "voice_clone")) fromJson(*v, out.VoiceClone.emplace());
}

void fromJson(const OJ& j, Language& out) { decode(j, "Language", out); }
void fromJson(const OJ& j, Speaker& out) { decode(j, "Speaker", out); }

// ---- media file helpers ----

void ensureCanonicalAIMediaFiles(const fs::path& folder) {
  // Each copy is decided separately, so a folder with only bgm.wav still gets audio_bgm.wav. An
  // exception from the first copy skips the second.
  copyFileIfMissing(folder / "vocal.wav", folder / "audio_vocals.wav");
  copyFileIfMissing(folder / "bgm.wav", folder / "audio_bgm.wav");
}

// Does nothing when the target exists, whatever its content or age, or when the source is absent.
// Links are followed, so a dangling link at the target counts as missing. A source whose status
// cannot be read is passed over silently, but one that exists and cannot be opened throws.
void copyFileIfMissing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (auto st = fs::status(target, ec); !ec && fs::exists(st)) return;
  ec.clear();
  if (auto st = fs::status(source, ec); ec || !fs::exists(st)) return;

  std::ifstream in(source, std::ios::binary);
  if (!in) throw Error("read " + source.string() + ": " + std::strerror(errno));
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!dir.empty()) {
    makeFolders(dir, ec);
    if (ec) throw Error("create dir for " + target.string() + ": " + ec.message());
  }
  // Held in an optional so that construction can sit in its own try block, which adds the target's
  // path to the error, while the writer lives on for the loop and the commit.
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
    // Only bad() means a failed read; the last short read also sets the fail bit, which is normal.
    // A 600 KiB file arrives as 262144, 262144 and 90112 bytes, the third read reaching the end.
    // At exactly 512 KiB the third read yields 0 bytes, hence the check before writing.
    if (in.bad()) throw Error("read " + source.string() + ": input/output error");
    try {
      if (n > 0) out->write(std::string_view(buf.data(), size_t(n)));
    } catch (const Error& e) {
      throw wrap("write " + target.string(), e);
    }
    if (in.eof()) break;
  }
  try {
    // Reached only once the source has been read to its end; any read or write error throws before
    // it. An empty source gets here without a single write.
    out->commit();
  } catch (const Error& e) {
    throw wrap("write " + target.string(), e);
  }
}

}  // namespace tarvio
