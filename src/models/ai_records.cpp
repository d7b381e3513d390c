#include "models/ai_records.h"

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

[[noreturn]] void typeError(const char* record, const char* key, const char* want) {
  throw Error(std::string("json: cannot decode into field ") + record + "." + key + " of type " + want);
}

void readString(const OJ& j, const char* record, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) typeError(record, key, "string");
  out = it->get<std::string>();
}

void readBool(const OJ& j, const char* record, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) typeError(record, key, "bool");
  out = it->get<bool>();
}

}  // namespace

OJ toJson(const CloneAllRequest& r) {
  OJ segments = OJ::array();
  for (const auto& s : r.Segments) segments.push_back(toJson(s));
  OJ j = OJ::object();
  j["defer_subtitle_alignment"] = r.DeferSubtitleAlignment;
  j["resume_existing"] = r.ResumeExisting;
  j["project_path"] = r.ProjectPath;
  j["segments"] = std::move(segments);
  j["src_lang"] = r.SrcLang;
  j["tgt_lang"] = r.TgtLang;
  j["model"] = r.Model;
  j["enable_fine_dubbing"] = r.EnableFineDubbing;
  j["enable_lipsync"] = r.EnableLipsync;
  return j;
}

void fromJson(const OJ& j, CloneAllRequest& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("json: cannot decode into CloneAllRequest: not an object");
  readBool(j, "CloneAllRequest", "defer_subtitle_alignment", out.DeferSubtitleAlignment);
  readBool(j, "CloneAllRequest", "resume_existing", out.ResumeExisting);
  readString(j, "CloneAllRequest", "project_path", out.ProjectPath);
  if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) typeError("CloneAllRequest", "segments", "array");
    out.Segments.clear();
    for (const auto& s : *it) {
      SubtitleItem item;
      fromJson(s, item);
      out.Segments.push_back(std::move(item));
    }
  }
  readString(j, "CloneAllRequest", "src_lang", out.SrcLang);
  readString(j, "CloneAllRequest", "tgt_lang", out.TgtLang);
  readString(j, "CloneAllRequest", "model", out.Model);
  readBool(j, "CloneAllRequest", "enable_fine_dubbing", out.EnableFineDubbing);
  readBool(j, "CloneAllRequest", "enable_lipsync", out.EnableLipsync);
}

OJ toJson(const Model& m) {
  OJ j = OJ::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["type"] = m.Type;
  return j;
}

OJ toJson(const std::vector<Model>& models) {
  OJ j = OJ::array();
  for (const auto& m : models) j.push_back(toJson(m));
  return j;
}

void fromJson(const OJ& j, Model& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("json: cannot decode into Model: not an object");
  readString(j, "Model", "id", out.ID);
  readString(j, "Model", "name", out.Name);
  readString(j, "Model", "type", out.Type);
}

}  // namespace tarvio
