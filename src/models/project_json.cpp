/*
 * Maps the project records to ordered JSON and back from one field list per record type. A list
 * calls a visitor with key, member and presence: the Encoder visitor appends to an object, the
 * Decoder visitor looks the key up and fills the member, so a key added to a list takes part in
 * both directions. The enc and dec overloads recurse into lists, maps, optionals and nested
 * records, and each nested record starts a visitor of its own. The toJson, fromJson and text
 * functions at the end are thin entries into these templates. Decoding fills the target in place,
 * so members whose keys are absent keep what they held before the call.
 */
#include <concepts>
#include <nlohmann/json.hpp>

#include "models/project.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace jsonmap {

using OJ = nlohmann::ordered_json;

// Steers encoding only: OmitEmpty drops the key when isEmpty holds for the value, and Always
// writes it regardless. Decoder takes the argument without a name and ignores it, since an absent
// key is accepted for either kind.
enum Presence { Always, OmitEmpty };

// Record names used in decoding errors; also marks the types that are records.
constexpr const char* recordName(const AnalysisStepState*) { return "AnalysisStepState"; }
constexpr const char* recordName(const LangChild*) { return "LangChild"; }
constexpr const char* recordName(const SubtitleSlice*) { return "SubtitleSlice"; }
constexpr const char* recordName(const CloneReferenceInfo*) { return "CloneReferenceInfo"; }
constexpr const char* recordName(const ShadowStyle*) { return "ShadowStyle"; }
constexpr const char* recordName(const SubtitleStyle*) { return "SubtitleStyle"; }
constexpr const char* recordName(const SubtitleArea*) { return "SubtitleArea"; }
constexpr const char* recordName(const SubtitleItem*) { return "SubtitleItem"; }
constexpr const char* recordName(const Clip*) { return "Clip"; }
constexpr const char* recordName(const Track*) { return "Track"; }
constexpr const char* recordName(const Project*) { return "Project"; }
constexpr const char* recordName(const Series*) { return "Series"; }
constexpr const char* recordName(const SeriesLanguageProject*) { return "SeriesLanguageProject"; }
constexpr const char* recordName(const ExportOptions*) { return "ExportOptions"; }

// A type counts as a record once a recordName overload accepts a pointer to it; the null pointer
// only selects the overload. A new record needs that overload above this concept, plus a fields
// list below, before the record versions of isEmpty, enc and dec apply to it.
template <class R>
concept Record = requires {
  recordName(static_cast<const R*>(nullptr));
};

// ---- field lists, in key order -------------------------------------------------------------

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, AnalysisStepState>
void fields(R& r, F&& f) {
  // R is deduced as const when encoding and as non-const when decoding, which is why the
  // constraint strips const before comparing. The order of the calls is the order of the keys in
  // the output, because ordered_json keeps insertion order.
  f("status", r.status, Always);
  f("progress", r.progress, OmitEmpty);
  f("message", r.message, OmitEmpty);
  f("error", r.error, OmitEmpty);
  f("startedAt", r.startedAt, OmitEmpty);
  f("completedAt", r.completedAt, OmitEmpty);
  f("updatedAt", r.updatedAt, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, LangChild>
void fields(R& r, F&& f) {
  f("lang", r.lang, Always);
  f("projectId", r.projectId, Always);
  f("name", r.name, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, SubtitleSlice>
void fields(R& r, F&& f) {
  f("start", r.start, Always);
  f("end", r.end, Always);
  f("translation", r.translation, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, CloneReferenceInfo>
void fields(R& r, F&& f) {
  // This record's keys are in snake_case, unlike the camelCase of the other lists, and all of them
  // are written even when empty. Output always carries the full set of keys, apart from what a
  // reader may find missing in its input.
  f("audio_path", r.audioPath, Always);
  f("prompt_audio_path", r.promptAudioPath, Always);
  f("text", r.text, Always);
  f("source", r.source, Always);
  f("source_path", r.sourcePath, Always);
  f("source_segment_id", r.sourceSegmentId, Always);
  f("text_source", r.textSource, Always);
  f("cropped", r.cropped, Always);
  f("duration", r.duration, Always);
  f("needs_review", r.needsReview, Always);
  f("review_message", r.reviewMessage, Always);
  f("retry_count", r.retryCount, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, ShadowStyle>
void fields(R& r, F&& f) {
  f("offsetX", r.offsetX, Always);
  f("offsetY", r.offsetY, Always);
  f("blur", r.blur, Always);
  f("color", r.color, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, SubtitleStyle>
void fields(R& r, F&& f) {
  f("fontFamily", r.fontFamily, Always);
  f("fontSize", r.fontSize, Always);
  f("color", r.color, Always);
  f("backgroundColor", r.backgroundColor, Always);
  f("position", r.position, Always);
  f("alignment", r.alignment, Always);
  // From here on the keys are optional: a style without a border, shadow or explicit box is
  // written with just the six keys above.
  f("borderColor", r.borderColor, OmitEmpty);
  f("borderWidth", r.borderWidth, OmitEmpty);
  f("shadow", r.shadow, OmitEmpty);
  f("x", r.x, OmitEmpty);
  f("y", r.y, OmitEmpty);
  f("width", r.width, OmitEmpty);
  f("height", r.height, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, ExportOptions>
void fields(R& r, F&& f) {
  f("format", r.format, Always);
  f("burnSubtitle", r.burnSubtitle, Always);
  f("useOriginalAudio", r.useOriginalAudio, Always);
  f("exportSubtitleFile", r.exportSubtitleFile, Always);
  f("subtitleStyle", r.subtitleStyle, Always);
  f("videoCodec", r.videoCodec, Always);
  f("audioCodec", r.audioCodec, Always);
  f("quality", r.quality, Always);
  f("outputPath", r.outputPath, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, SubtitleArea>
void fields(R& r, F&& f) {
  f("yMin", r.yMin, Always);
  f("yMax", r.yMax, Always);
  f("xMin", r.xMin, Always);
  f("xMax", r.xMax, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, SubtitleItem>
void fields(R& r, F&& f) {
  f("id", r.id, Always);
  f("startTime", r.startTime, Always);
  f("endTime", r.endTime, Always);
  f("textOriginal", r.textOriginal, Always);
  f("textTranslated", r.textTranslated, Always);
  f("subtitleSlices", r.subtitleSlices, OmitEmpty);
  // The start and end keys are written even when the slice list and slice text around them are
  // empty and left out, so their presence says nothing about whether slices exist.
  f("subtitleSlicesStart", r.subtitleSlicesStart, Always);
  f("subtitleSlicesEnd", r.subtitleSlicesEnd, Always);
  f("subtitleSlicesText", r.subtitleSlicesText, OmitEmpty);
  f("dubbingGroupSize", r.dubbingGroupSize, OmitEmpty);
  f("audioUrl", r.audioUrl, Always);
  f("speakerId", r.speakerId, Always);
  f("speakerName", r.speakerName, Always);
  f("originAudioPath", r.originAudioPath, Always);
  f("originAudioDuration", r.originAudioDuration, OmitEmpty);
  f("cloneReference", r.cloneReference, OmitEmpty);
  f("cloneAudioPath", r.cloneAudioPath, Always);
  f("cloneAudioAdjustPath", r.cloneAudioAdjustPath, OmitEmpty);
  f("cloneAudioDuration", r.cloneAudioDuration, OmitEmpty);
  f("cloneAudioAdjustDuration", r.cloneAudioAdjustDuration, OmitEmpty);
  f("segVideoPath", r.segVideoPath, OmitEmpty);
  f("segVideoDuration", r.segVideoDuration, OmitEmpty);
  f("segAdjustVideoPath", r.segAdjustVideoPath, OmitEmpty);
  f("segAdjustVideoDuration", r.segAdjustVideoDuration, OmitEmpty);
  f("cloneModel", r.cloneModel, OmitEmpty);
  f("isBgm", r.isBgm, Always);
  f("bgmPath", r.bgmPath, OmitEmpty);
  f("bgmAdjustPath", r.bgmAdjustPath, OmitEmpty);
  f("bgmDuration", r.bgmDuration, OmitEmpty);
  f("bgmAdjustedDuration", r.bgmAdjustedDuration, OmitEmpty);
  f("vocalVolume", r.vocalVolume, OmitEmpty);
  f("bgmVolume", r.bgmVolume, OmitEmpty);
  f("translationStyle", r.translationStyle, OmitEmpty);
  f("durationFit", r.durationFit, OmitEmpty);
  f("durationPolicy", r.durationPolicy, OmitEmpty);
  f("candidateAudioPath", r.candidateAudioPath, OmitEmpty);
  f("enableFineDubbing", r.enableFineDubbing, OmitEmpty);
  f("style", r.style, Always);
  f("locked", r.locked, Always);
  f("needsRedub", r.needsRedub, Always);
  f("originalTextOriginal", r.originalTextOriginal, Always);
  f("originalTextTranslated", r.originalTextTranslated, Always);
  f("originalStartTime", r.originalStartTime, Always);
  f("originalEndTime", r.originalEndTime, Always);
  f("originalSpeakerId", r.originalSpeakerId, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, Clip>
void fields(R& r, F&& f) {
  f("id", r.id, Always);
  f("trackId", r.trackId, Always);
  f("startTime", r.startTime, Always);
  f("duration", r.duration, Always);
  f("offset", r.offset, Always);
  f("autoDuration", r.autoDuration, OmitEmpty);
  f("sourceId", r.sourceId, Always);
  f("sourceUrl", r.sourceUrl, Always);
  f("type", r.type, Always);
  f("text", r.text, OmitEmpty);
  f("color", r.color, OmitEmpty);
  f("wave", r.wave, OmitEmpty);
  f("speed", r.speed, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, Track>
void fields(R& r, F&& f) {
  f("id", r.id, Always);
  f("type", r.type, Always);
  f("name", r.name, Always);
  f("clips", r.clips, Always);
  f("muted", r.muted, Always);
  f("locked", r.locked, Always);
  f("hidden", r.hidden, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, Project>
void fields(R& r, F&& f) {
  // This key precedes the id in the output whenever it is not empty. Moving a line in this list
  // reorders the encoded text, but does not affect reading, which goes by key.
  f("defaultCloneModel", r.defaultCloneModel, OmitEmpty);
  f("serviceMode", r.serviceMode, Always);
  f("dubbingCheckpoint", r.dubbingCheckpoint, OmitEmpty);
  f("id", r.id, Always);
  f("seriesId", r.seriesId, OmitEmpty);
  f("name", r.name, Always);
  f("status", r.status, Always);
  f("duration", r.duration, Always);
  f("sourceDuration", r.sourceDuration, OmitEmpty);
  f("videoPath", r.videoPath, Always);
  f("proxyVideoPath", r.proxyVideoPath, Always);
  f("oriAudioPath", r.oriAudioPath, Always);
  f("noAudioStream", r.noAudioStream, OmitEmpty);
  f("vocalAudioPath", r.vocalAudioPath, Always);
  f("bgmAudioPath", r.bgmAudioPath, Always);
  f("separationBackend", r.separationBackend, OmitEmpty);
  f("srcLang", r.srcLang, Always);
  f("tgtLang", r.tgtLang, Always);
  f("analysisSteps", r.analysisSteps, OmitEmpty);
  // Subtitles and tracks keep their keys even without entries, whereas the optional collections in
  // this list, such as targetLangs, disappear when empty.
  f("subtitles", r.subtitles, Always);
  f("tracks", r.tracks, Always);
  f("createdAt", r.createdAt, Always);
  f("subtitleAreas", r.subtitleAreas, OmitEmpty);
  f("subtitleOcrJsonPath", r.subtitleOcrJsonPath, OmitEmpty);
  f("subtitleOcrSrtPath", r.subtitleOcrSrtPath, OmitEmpty);
  f("subtitleRemovedVideoPath", r.subtitleRemovedVideoPath, OmitEmpty);
  f("subtitleOnly", r.subtitleOnly, OmitEmpty);
  f("speakerNameOverrides", r.speakerNameOverrides, OmitEmpty);
  f("targetLangs", r.targetLangs, OmitEmpty);
  f("langChildren", r.langChildren, OmitEmpty);
  f("parentId", r.parentId, OmitEmpty);
  f("isLangChild", r.isLangChild, OmitEmpty);
  f("translateStep", r.translateStep, OmitEmpty);
  f("revision", r.revision, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, Series>
void fields(R& r, F&& f) {
  f("id", r.id, Always);
  f("name", r.name, Always);
  f("projectIds", r.projectIds, Always);
  f("totalDuration", r.totalDuration, Always);
  f("status", r.status, Always);
  f("srcLang", r.srcLang, Always);
  f("tgtLang", r.tgtLang, Always);
  f("tgtLangs", r.tgtLangs, OmitEmpty);
  f("speakerNum", r.speakerNum, OmitEmpty);
  f("createdAt", r.createdAt, Always);
  f("autoMode", r.autoMode, OmitEmpty);
  f("autoModeStatus", r.autoModeStatus, OmitEmpty);
  f("autoModeStep", r.autoModeStep, OmitEmpty);
  f("currentEpisodeIndex", r.currentEpisodeIndex, OmitEmpty);
  f("autoModeError", r.autoModeError, OmitEmpty);
  f("completedCount", r.completedCount, OmitEmpty);
  f("failedCount", r.failedCount, OmitEmpty);
  f("dubbingModel", r.dubbingModel, OmitEmpty);
  // An empty serviceMode is dropped here, while the Project list writes the same key
  // unconditionally.
  f("serviceMode", r.serviceMode, OmitEmpty);
  f("asrProvider", r.asrProvider, OmitEmpty);
  f("llmProvider", r.llmProvider, OmitEmpty);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, SeriesLanguageProject>
void fields(R& r, F&& f) {
  f("episodeId", r.episodeId, Always);
  f("language", r.language, Always);
  f("ready", r.ready, Always);
  f("error", r.error, OmitEmpty);
  f("project", r.project, Always);
}

// ---- emptiness -------------------------------------------------------------------------------

inline bool isEmpty(const std::string& v) { return v.empty(); }
// For plain numbers, zero and "not set" are the same thing under OmitEmpty: a double of 0 loses
// its key and comes back as whatever the target held before decoding. Negative zero compares equal
// to 0 and is dropped as well.
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(int v) { return v == 0; }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(const FreeJson& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}
// Tests for presence, not for the value inside. An optional double holding 0 is therefore still
// written as 0, whereas a plain double of 0 under OmitEmpty is left out.
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
// A nested record is written even under OmitEmpty, however blank its members are; only wrapping it
// in an optional lets it be left out.
template <Record R>
bool isEmpty(const R&) {
  return false;
}

// ---- encoding --------------------------------------------------------------------------------

inline OJ enc(const std::string& v) { return OJ(v); }
inline OJ enc(double v) { return OJ(v); }
inline OJ enc(int v) { return OJ(static_cast<int64_t>(v)); }
inline OJ enc(int64_t v) { return OJ(v); }
inline OJ enc(bool v) { return OJ(v); }
inline OJ enc(const FreeJson& v) { return toOrderedJson(v.get()); }
// These declarations must come before Encoder and the definitions that call each other. For a
// std::vector of std::string, argument-dependent lookup searches std and not this namespace, so an
// overload declared further down would not be found from inside a template.
template <class T>
OJ enc(const std::vector<T>& v);
template <class T>
OJ enc(const NullableList<T>& v);
template <class T>
OJ enc(const std::map<std::string, T>& v);
template <class T>
OJ enc(const std::optional<T>& v);
template <Record R>
OJ enc(const R& r);

struct Encoder {
  OJ out = OJ::object();
  template <class T>
  void operator()(const char* key, const T& v, Presence p) {
    // The test runs before enc, so a dropped value is never converted. With OmitEmpty an empty
    // string yields no key at all; with Always it yields the key with "" as its value.
    if (p == OmitEmpty && isEmpty(v)) return;
    // emplace does not replace an existing entry, so if a list named the same key twice, the first
    // value would stay.
    out.emplace(key, enc(v));
  }
};

template <class T>
OJ enc(const std::vector<T>& v) {
  OJ a = OJ::array();
  for (const auto& x : v) a.push_back(enc(x));
  return a;
}
template <class T>
OJ enc(const NullableList<T>& v) {
  // Keeps a null list apart from an empty one: null is written as JSON null, a list without
  // entries as []. The matching dec overload restores the same distinction.
  if (v.isNull()) return OJ();
  return enc(static_cast<const std::vector<T>&>(v));
}
template <class T>
OJ enc(const std::map<std::string, T>& v) {
  OJ o = OJ::object();
  for (const auto& [k, x] : v) o.emplace(k, enc(x));  // std::map iterates in byte order
  return o;
}
template <class T>
OJ enc(const std::optional<T>& v) {
  // The null branch is reached for fields marked Always, or for optionals inside a list or map;
  // under OmitEmpty the Encoder has already skipped an absent value.
  return v ? enc(*v) : OJ();
}
template <Record R>
OJ enc(const R& r) {
  Encoder e;
  // The encoder is passed as an lvalue, so F becomes a reference and the keys gather in this very
  // object. Its result can then be moved out, as e is not used again.
  fields(r, e);
  return std::move(e.out);
}

// ---- decoding --------------------------------------------------------------------------------

const char* kindName(const OJ& v) {
  switch (v.type()) {
    case OJ::value_t::string:
      return "string";
    case OJ::value_t::boolean:
      return "bool";
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned:
    case OJ::value_t::number_float:
      return "number";
    case OJ::value_t::array:
      return "array";
    case OJ::value_t::object:
      return "object";
    // Null lands here together with the kinds the switch does not list, namely binary and
    // discarded values.
    default:
      return "null";
  }
}

// Names the field being decoded, for error texts only. It holds plain pointers and owns nothing,
// so both strings must outlive the decoding; the callers here pass string literals or recordName
// results. Elements of a list or map get the Where of the field that contains them, so an error
// names the field but no index or key.
struct Where {
  const char* record;
  const char* key;
};

[[noreturn]] void typeError(const OJ& v, const Where& w, const char* want) {
  throw Error(std::string("json: cannot decode ") + kindName(v) + " into field " + w.record + "." + w.key +
              " of type " + want);
}

void dec(const OJ& v, std::string& out, const Where& w) {
  // Null leaves the target as it was, and so do the number, bool and record overloads. Lists,
  // maps, optionals and FreeJson treat null as a value and clear themselves instead.
  if (v.is_null()) return;
  if (!v.is_string()) typeError(v, w, "string");
  out = v.get_ref<const std::string&>();
}
void dec(const OJ& v, double& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_number()) typeError(v, w, "number");
  out = v.get<double>();
}
void dec(const OJ& v, int64_t& out, const Where& w) {
  if (v.is_null()) return;
  // is_number_integer is also true for unsigned values, so these are excluded here and
  // range-checked in the next step. The library's parser stores non-negative integers as unsigned,
  // so this branch mainly serves negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  // Without the bound, 9223372036854775808 (one more than INT64_MAX) would wrap to a negative
  // number; here it falls through to the error.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Accepts whole numbers written with a fraction or exponent: 3.0 gives 3, while 2.5 truncates
    // to 2, differs and is refused. The limits stay below 2^53, where a double still holds every
    // integer exactly, and they are tested first because converting a double outside the int64
    // range is undefined.
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  typeError(v, w, "integer");
}

void dec(const OJ& v, int& out, const Where& w) {
  if (v.is_null()) return;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Unsigned values are compared as uint64_t because reading them as int64_t could wrap:
    // 18446744073709551615 would turn into -1 and pass the range test. So 3000000000 is reported
    // as out of range, whereas 3e9, stored as a float, ends in the plain integer error below.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                               : (v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)) {
      typeError(v, w, "integer (out of range)");
    }
    out = static_cast<int>(v.get<int64_t>());
    return;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range first: converting a number beyond it is undefined, whatever the comparison after.
    if (d >= INT32_MIN && d <= INT32_MAX && d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int>(d);
      return;
    }
  }
  typeError(v, w, "integer");
}
void dec(const OJ& v, bool& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeError(v, w, "bool");
  out = v.get<bool>();
}
void dec(const OJ& v, FreeJson& out, const Where& w) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) typeError(v, w, "object");
  out.set(toSortedJson(v));
}
template <class T>
void dec(const OJ& v, std::vector<T>& out, const Where& w);
template <class T>
void dec(const OJ& v, NullableList<T>& out, const Where& w);
template <class T>
void dec(const OJ& v, std::map<std::string, T>& out, const Where& w);
template <class T>
void dec(const OJ& v, std::optional<T>& out, const Where& w);
template <Record R>
void dec(const OJ& v, R& out, const Where& w);

// Looks up the keys of the record's list instead of walking the JSON object. Keys that the list
// does not name are thus ignored, and they are missing when the record is encoded again. It refers
// to the object without copying it, so obj must outlive the decoder.
struct Decoder {
  const OJ& obj;
  const char* record;
  template <class T>
  void operator()(const char* key, T& v, Presence) {
    if (const OJ* found = jsonio::findMemberFold(obj, key)) dec(*found, v, Where{record, key});
  }
};

// Replaces the whole list. The entries are built in a separate vector and moved over at the end,
// so an entry of the wrong kind throws with the old list still intact.
template <class T>
void dec(const OJ& v, std::vector<T>& out, const Where& w) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) typeError(v, w, "array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& x : v) {
    // Each entry starts from a value-initialized item, so a null entry becomes that default: [1,
    // null, 3] read into a vector of int gives 1, 0, 3.
    T item{};
    dec(x, item, w);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}
template <class T>
void dec(const OJ& v, NullableList<T>& out, const Where& w) {
  if (v.is_null()) {
    out.setNull();
    return;
  }
  // Decoding into a plain vector first reuses its checks and leaves out untouched if one of them
  // throws. An empty array ends up as a list without entries, not as null.
  std::vector<T> items;
  dec(v, items, w);
  out = NullableList<T>(std::move(items));
}
template <class T>
void dec(const OJ& v, std::map<std::string, T>& out, const Where& w) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) typeError(v, w, "object");
  // Entries are merged into the map, which is not cleared: {a:1, b:2} decoded from {"b":5} becomes
  // {a:1, b:5}. An entry for an existing key is built anew, not merged with the old one. If a
  // later entry throws, the earlier ones have already been stored.
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    dec(it.value(), item, w);
    out[it.key()] = std::move(item);
  }
}
template <class T>
void dec(const OJ& v, std::optional<T>& out, const Where& w) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  // An optional that already holds a value keeps it and is decoded into, so a nested record
  // retains the members its JSON does not mention. Only an absent one starts from a default.
  if (!out) out.emplace();
  dec(v, *out, w);
}
template <Record R>
void dec(const OJ& v, R& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(v, w, recordName(static_cast<const R*>(nullptr)));
  // From here errors carry this record's own name: a bad member of a Clip inside a Track is
  // reported as a Clip field, without the path to it. Fields are assigned one by one, so after a
  // throw the ones earlier in the list have already changed.
  Decoder d{v, recordName(static_cast<const R*>(nullptr))};
  fields(out, d);
}

// The outermost value has no enclosing field, so the type's name stands in as the key. Decoding an
// array as a Project throws "json: cannot decode array into field .Project of type Project".
template <Record R>
void decodeTop(const OJ& v, R& out) {
  dec(v, out, Where{"", recordName(static_cast<const R*>(nullptr))});
}

}  // namespace jsonmap

using jsonmap::OJ;

// The enc templates are defined in this source, so these overloads are what other sources can link
// to. A record that must be encoded on its own needs one here; a nested record needs only its
// recordName and fields.
OJ toJson(const AnalysisStepState& v) { return jsonmap::enc(v); }
OJ toJson(const LangChild& v) { return jsonmap::enc(v); }
OJ toJson(const SubtitleSlice& v) { return jsonmap::enc(v); }
OJ toJson(const CloneReferenceInfo& v) { return jsonmap::enc(v); }
OJ toJson(const ShadowStyle& v) { return jsonmap::enc(v); }
OJ toJson(const SubtitleStyle& v) { return jsonmap::enc(v); }
OJ toJson(const SubtitleArea& v) { return jsonmap::enc(v); }
OJ toJson(const SubtitleItem& v) { return jsonmap::enc(v); }
OJ toJson(const Clip& v) { return jsonmap::enc(v); }
OJ toJson(const Track& v) { return jsonmap::enc(v); }
OJ toJson(const Project& v) { return jsonmap::enc(v); }
OJ toJson(const Series& v) { return jsonmap::enc(v); }
OJ toJson(const SeriesLanguageProject& v) { return jsonmap::enc(v); }
OJ toJson(const std::vector<Project>& v) { return jsonmap::enc(v); }
OJ toJson(const std::vector<Series>& v) { return jsonmap::enc(v); }
OJ toJson(const ExportOptions& v) { return jsonmap::enc(v); }

// A JSON null leaves out unchanged, and an object overwrites only the members whose keys it
// contains. Pass a fresh record when old values must not show through.
void fromJson(const OJ& j, AnalysisStepState& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, SubtitleArea& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, SubtitleStyle& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, SubtitleItem& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, Track& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, Project& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, Series& out) { jsonmap::decodeTop(j, out); }
void fromJson(const OJ& j, SeriesLanguageProject& out) { jsonmap::decodeTop(j, out); }
// A vector is no Record and has no recordName, so dec is called directly with "[]Project" as the
// name for errors. Unlike the single-record overloads, null empties the target here.
void fromJson(const OJ& j, std::vector<Project>& out) { jsonmap::dec(j, out, jsonmap::Where{"", "[]Project"}); }
void fromJson(const OJ& j, std::vector<Series>& out) { jsonmap::dec(j, out, jsonmap::Where{"", "[]Series"}); }
void fromJson(const OJ& j, ExportOptions& out) { jsonmap::decodeTop(j, out); }

// Decodes into a new Project, so absent keys, or a null document, leave the default values. Errors
// from parsing and decoding both reach the caller as exceptions.
Project decodeProject(std::string_view text) {
  Project p;
  fromJson(jsonio::parse(text), p);
  return p;
}

Series decodeSeries(std::string_view text) {
  Series s;
  fromJson(jsonio::parse(text), s);
  return s;
}

std::string encodeProjectFile(const Project& p) { return jsonio::encodeIndented(toJson(p)); }
std::string encodeSeriesFile(const Series& s) { return jsonio::encodeIndented(toJson(s)); }

}  // namespace tarvio
