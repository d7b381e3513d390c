// JSON mapping of the lip-sync records. Same rules as the project records: keys in field order,
// omit-when-empty keys left out when empty, keys matched in any letter case on reading, unknown
// keys ignored, values of the wrong kind refused with the record and key named.
#include <cmath>
#include <concepts>
#include <limits>

#include <nlohmann/json.hpp>

#include "models/lipsync_project.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// Maps lip-sync projects, their subtitles and two progress payloads to ordered JSON, and reads
// projects and subtitles back. The fields templates list key, member and presence once per record,
// and the included codec uses these lists with the recordName overloads for either direction.
// Project files and project lists pass through toJson or fromJson on their way to or from text,
// while the progress payloads are only written. The helpers sit in an unnamed namespace, so other
// sources can define the same names around the same include.
enum Presence { Always, OmitEmpty };

// Overloads are chosen by pointer type alone. A record added here must precede the concept below,
// which finds only the overloads already declared in this namespace.
constexpr const char* recordName(const LipSyncSubtitle*) { return "LipSyncSubtitle"; }
constexpr const char* recordName(const LipSyncProject*) { return "LipSyncProject"; }
constexpr const char* recordName(const ActiveLipSyncState*) { return "ActiveLipSyncState"; }
constexpr const char* recordName(const CloneProgressState*) { return "CloneProgressState"; }

// Lets the codec tell records from other values at compile time: LipSyncProject qualifies through
// its overload, while double or a std::vector of projects does not.
template <class R>
concept Record = requires {
  recordName(static_cast<const R*>(nullptr));
};

// Accepts both LipSyncSubtitle and const LipSyncSubtitle, because the constraint strips const
// before comparing. Without the constraint, the equal signatures of the fields templates would
// collide.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, LipSyncSubtitle>
void fields(R& r, F&& f) {
  f("index", r.Index, Always);
  f("start", r.Start, Always);
  f("end", r.End, Always);
  f("text", r.Text, Always);
}

// Of the 29 keys, 5 are OmitEmpty, so a default project is written with 24, among them skipScript
// as false and faceId as 0.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, LipSyncProject>
void fields(R& r, F&& f) {
  f("serviceMode", r.ServiceMode, Always);
  f("id", r.ID, Always);
  f("name", r.Name, Always);
  f("status", r.Status, Always);
  f("createdAt", r.CreatedAt, Always);
  f("updatedAt", r.UpdatedAt, Always);
  f("faceVideoPath", r.FaceVideoPath, Always);
  f("faceProxyVideoPath", r.FaceProxyVideoPath, Always);
  f("scriptText", r.ScriptText, Always);
  f("skipScript", r.SkipScript, Always);
  f("scriptLLMProvider", r.ScriptLLMProvider, OmitEmpty);
  f("contentVideoPath", r.ContentVideoPath, Always);
  f("contentASRProvider", r.ContentASRProvider, OmitEmpty);
  f("contentSrcLang", r.ContentSrcLang, OmitEmpty);
  f("voiceVideoPath", r.VoiceVideoPath, OmitEmpty);
  f("voiceRefMode", r.VoiceRefMode, Always);
  f("voiceRefPath", r.VoiceRefPath, Always);
  f("voiceRefName", r.VoiceRefName, Always);
  f("voiceToneId", r.VoiceToneID, Always);
  f("cloneLang", r.CloneLang, Always);
  f("cloneModel", r.CloneModel, Always);
  f("dubAudioPath", r.DubAudioPath, Always);
  f("dubAudioSource", r.DubAudioSource, OmitEmpty);
  f("resultVideoPath", r.ResultVideoPath, Always);
  f("asrProvider", r.AsrProvider, Always);
  // Must stay Always: the list is written as null while unset and as [] once given but empty, and
  // leaving out the key would lose that difference.
  f("subtitles", r.Subtitles, Always);
  f("srtPath", r.SrtPath, Always);
  f("fineTune", r.FineTune, Always);
  f("faceId", r.FaceID, Always);
}

// Every key is Always, so an update without a failure still carries error as an empty string and
// the payload keeps one shape.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, ActiveLipSyncState>
void fields(R& r, F&& f) {
  f("projectId", r.ProjectID, Always);
  f("isRunning", r.IsRunning, Always);
  f("progress", r.Progress, Always);
  f("status", r.Status, Always);
  f("message", r.Message, Always);
  f("resultPath", r.ResultPath, Always);
  f("error", r.Error, Always);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, CloneProgressState>
void fields(R& r, F&& f) {
  f("isRunning", r.IsRunning, Always);
  f("progress", r.Progress, Always);
  f("status", r.Status, Always);
  f("message", r.Message, Always);
}

#include "models/record_codec.inc"

}  // namespace

OJ toJson(const LipSyncSubtitle& v) { return enc(v); }
OJ toJson(const LipSyncProject& v) { return enc(v); }
OJ toJson(const std::vector<LipSyncProject>& v) { return enc(v); }
OJ toJson(const std::vector<LipSyncSubtitle>& v) { return enc(v); }
OJ toJson(const ActiveLipSyncState& v) { return enc(v); }
OJ toJson(const CloneProgressState& v) { return enc(v); }

void fromJson(const OJ& j, LipSyncSubtitle& out) { decodeTop(j, out); }
void fromJson(const OJ& j, LipSyncProject& out) { decodeTop(j, out); }
// A vector has no recordName overload, so the list forms call dec directly and supply the type
// label by hand; decodeTop serves the single records.
void fromJson(const OJ& j, std::vector<LipSyncProject>& out) { dec(j, out, Where{"", "[]LipSyncProject"}); }
void fromJson(const OJ& j, std::vector<LipSyncSubtitle>& out) { dec(j, out, Where{"", "[]LipSyncSubtitle"}); }

std::string encodeLipSyncProjectFile(const LipSyncProject& p) { return jsonio::encodeIndented(toJson(p)); }

LipSyncProject decodeLipSyncProject(std::string_view text) {
  // A fresh record supplies the defaults for absent keys, for example subtitles stays unset and
  // faceId stays 0.
  LipSyncProject p;
  fromJson(jsonio::parse(text), p);
  return p;
}

std::string encodeLipSyncProjectList(const std::vector<LipSyncProject>& list) {
  return jsonio::encodeIndented(toJson(list));
}

std::vector<LipSyncProject> decodeLipSyncProjectList(std::string_view text) {
  // The list is local, so an exception while reading any entry discards the entries before it too;
  // the caller gets the whole list or none.
  std::vector<LipSyncProject> list;
  fromJson(jsonio::parse(text), list);
  return list;
}

}  // namespace tarvio
