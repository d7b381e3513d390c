#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/project.h"

// Request and reply records of the AI service interface that the dubbing pipeline shares with the
// AI clients. The JSON keys are the local AI server's snake_case names (requests) or the
// interface's camelCase names (catalogue records).
namespace tarvio {

// One whole-project voice-clone request.
struct CloneAllRequest {
  bool DeferSubtitleAlignment = false;  // defer_subtitle_alignment
  bool ResumeExisting = false;          // resume_existing
  std::string ProjectPath;              // project_path
  std::vector<SubtitleItem> Segments;   // segments
  std::string SrcLang;                  // src_lang
  std::string TgtLang;                  // tgt_lang
  std::string Model;                    // model
  bool EnableFineDubbing = false;       // enable_fine_dubbing
  bool EnableLipsync = false;           // enable_lipsync
};

// One selectable model of a catalogue.
struct Model {
  std::string ID;    // id
  std::string Name;  // name
  std::string Type;  // type
};

// A selectable provider: the local AI server's provider lists and the backend's speech-recognition
// providers share it.
struct ProviderInfo {
  std::string ID;             // id
  std::string NameZh;         // name_zh
  std::string NameEn;         // name_en
  std::string DescriptionZh;  // description_zh, left out when empty
  std::string DescriptionEn;  // description_en, left out when empty
};

nlohmann::ordered_json toJson(const CloneAllRequest& r);
void fromJson(const nlohmann::ordered_json& j, CloneAllRequest& out);
nlohmann::ordered_json toJson(const Model& m);
nlohmann::ordered_json toJson(const std::vector<Model>& models);
void fromJson(const nlohmann::ordered_json& j, Model& out);

}  // namespace tarvio
