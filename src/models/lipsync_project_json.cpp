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

enum Presence { Always, OmitEmpty };

constexpr const char* recordName(const LipSyncSubtitle*) { return "LipSyncSubtitle"; }
constexpr const char* recordName(const LipSyncProject*) { return "LipSyncProject"; }
constexpr const char* recordName(const ActiveLipSyncState*) { return "ActiveLipSyncState"; }
constexpr const char* recordName(const CloneProgressState*) { return "CloneProgressState"; }

template <class R>
concept Record = requires {
  recordName(static_cast<const R*>(nullptr));
};

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, LipSyncSubtitle>
void fields(R& r, F&& f) {
  f("index", r.Index, Always);
  f("start", r.Start, Always);
  f("end", r.End, Always);
  f("text", r.Text, Always);
}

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
  f("subtitles", r.Subtitles, Always);
  f("srtPath", r.SrtPath, Always);
  f("fineTune", r.FineTune, Always);
  f("faceId", r.FaceID, Always);
}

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

// ---- encoding ----

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(double v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}

OJ enc(const std::string& v) { return OJ(v); }
OJ enc(int64_t v) { return OJ(v); }
OJ enc(double v) { return OJ(v); }
OJ enc(bool v) { return OJ(v); }
template <Record R>
OJ enc(const R& r);
template <class T>
OJ enc(const std::vector<T>& v) {
  OJ a = OJ::array();
  for (const auto& x : v) a.push_back(enc(x));
  return a;
}
template <class T>
OJ enc(const NullableList<T>& v) {
  if (v.isNull()) return OJ();
  return enc(static_cast<const std::vector<T>&>(v));
}

struct Encoder {
  OJ out = OJ::object();
  template <class T>
  void operator()(const char* key, const T& v, Presence p) {
    if (p == OmitEmpty && isEmpty(v)) return;
    out.emplace(key, enc(v));
  }
};

template <Record R>
OJ enc(const R& r) {
  Encoder e;
  fields(r, e);
  return std::move(e.out);
}

// ---- decoding ----

struct Where {
  const char* record;
  const char* key;
};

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
    default:
      return "null";
  }
}

[[noreturn]] void typeError(const OJ& v, const Where& w, const char* want) {
  throw Error(std::string("json: cannot decode ") + kindName(v) + " into field " + w.record + "." + w.key +
              " of type " + want);
}

void dec(const OJ& v, std::string& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_string()) typeError(v, w, "string");
  out = v.get_ref<const std::string&>();
}
void dec(const OJ& v, int64_t& out, const Where& w) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      typeError(v, w, "integer (out of range)");
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole value written with a fraction or exponent still names an integer.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  typeError(v, w, "integer");
}
void dec(const OJ& v, double& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_number()) typeError(v, w, "number");
  out = v.get<double>();
}
void dec(const OJ& v, bool& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeError(v, w, "bool");
  out = v.get<bool>();
}
template <Record R>
void dec(const OJ& v, R& out, const Where& w);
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
  std::vector<T> items;
  dec(v, items, w);
  out = NullableList<T>(std::move(items));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct Decoder {
  const OJ& obj;
  const char* record;
  template <class T>
  void operator()(const char* key, T& v, Presence) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
        if (equalFold(jt.key(), key)) it = jt;  // the last of several spellings wins
      }
      if (it == obj.end()) return;
    }
    dec(*it, v, Where{record, key});
  }
};

template <Record R>
void dec(const OJ& v, R& out, const Where& w) {
  if (v.is_null()) return;
  if (!v.is_object()) typeError(v, w, recordName(static_cast<const R*>(nullptr)));
  Decoder d{v, recordName(static_cast<const R*>(nullptr))};
  fields(out, d);
}

template <Record R>
void decodeTop(const OJ& v, R& out) {
  dec(v, out, Where{"", recordName(static_cast<const R*>(nullptr))});
}

}  // namespace

OJ toJson(const LipSyncSubtitle& v) { return enc(v); }
OJ toJson(const LipSyncProject& v) { return enc(v); }
OJ toJson(const std::vector<LipSyncProject>& v) { return enc(v); }
OJ toJson(const std::vector<LipSyncSubtitle>& v) { return enc(v); }
OJ toJson(const ActiveLipSyncState& v) { return enc(v); }
OJ toJson(const CloneProgressState& v) { return enc(v); }

void fromJson(const OJ& j, LipSyncSubtitle& out) { decodeTop(j, out); }
void fromJson(const OJ& j, LipSyncProject& out) { decodeTop(j, out); }
void fromJson(const OJ& j, std::vector<LipSyncProject>& out) { dec(j, out, Where{"", "[]LipSyncProject"}); }
void fromJson(const OJ& j, std::vector<LipSyncSubtitle>& out) { dec(j, out, Where{"", "[]LipSyncSubtitle"}); }

std::string encodeLipSyncProjectFile(const LipSyncProject& p) { return jsonio::encodeIndented(toJson(p)); }

LipSyncProject decodeLipSyncProject(std::string_view text) {
  LipSyncProject p;
  fromJson(jsonio::parse(text), p);
  return p;
}

std::string encodeLipSyncProjectList(const std::vector<LipSyncProject>& list) {
  return jsonio::encodeIndented(toJson(list));
}

std::vector<LipSyncProject> decodeLipSyncProjectList(std::string_view text) {
  std::vector<LipSyncProject> list;
  fromJson(jsonio::parse(text), list);
  return list;
}

}  // namespace tarvio
