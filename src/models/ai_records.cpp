/*
 * Turns the AI request and model records into JSON and back, one key per field. Decoding leaves
 * the record untouched for a JSON null and throws for any other value that is not an object.
 */
#include "models/ai_records.h"

#include "models/record_fields.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

OJ toJson(const CloneAllRequest& r) {
  OJ j = OJ::object();
  j["defer_subtitle_alignment"] = r.DeferSubtitleAlignment;
  j["resume_existing"] = r.ResumeExisting;
  j["project_path"] = r.ProjectPath;
  j["segments"] = jsonArrayOf(r.Segments);
  j["src_lang"] = r.SrcLang;
  j["tgt_lang"] = r.TgtLang;
  j["model"] = r.Model;
  j["enable_fine_dubbing"] = r.EnableFineDubbing;
  j["enable_lipsync"] = r.EnableLipsync;
  return j;
}

// Fields are written straight into the caller's record in reading order, so when a later one
// throws, those before it have already changed. Decode into a fresh record if the old values
// matter.
void fromJson(const OJ& j, CloneAllRequest& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("json: cannot decode into CloneAllRequest: not an object");
  const FieldReader f(j, "CloneAllRequest", decodeFieldText);
  f.boolean("defer_subtitle_alignment", out.DeferSubtitleAlignment);
  f.boolean("resume_existing", out.ResumeExisting);
  f.text("project_path", out.ProjectPath);
  if (const OJ* segments = f.value("segments")) {
    if (!segments->is_array()) f.fail(*segments, "segments", "array");
    // Cleared first, so decoding into a used record replaces its segments instead of adding to
    // them.
    out.Segments.clear();
    for (const auto& s : *segments) {
      // A new item for each element keeps values of one segment from carrying over into the next.
      SubtitleItem item;
      fromJson(s, item);
      out.Segments.push_back(std::move(item));
    }
  }
  f.text("src_lang", out.SrcLang);
  f.text("tgt_lang", out.TgtLang);
  f.text("model", out.Model);
  f.boolean("enable_fine_dubbing", out.EnableFineDubbing);
  f.boolean("enable_lipsync", out.EnableLipsync);
}

OJ toJson(const Model& m) {
  OJ j = OJ::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["type"] = m.Type;
  return j;
}

OJ toJson(const std::vector<Model>& models) { return jsonArrayOf(models); }

void fromJson(const OJ& j, Model& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("json: cannot decode into Model: not an object");
  const FieldReader f(j, "Model", decodeFieldText);
  f.text("id", out.ID);
  f.text("name", out.Name);
  f.text("type", out.Type);
}

}  // namespace tarvio
