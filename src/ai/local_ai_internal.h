#pragma once
// Helpers shared by the local AI client's sources (not for other callers; pulls in json.hpp).
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dubbing/api_clone_segment.h"
#include "models/project.h"

namespace tarvio::localai {

// The reply envelope {code, message, data}; other keys stay in the parsed body.
struct Envelope {
  int code = 0;
  std::string message;
  nlohmann::json data;  // null when absent
};

// Parses a reply body; throws the decoding error.
nlohmann::json parseBody(std::string_view text);
// Reads the envelope of a parsed body; throws on wrong types.
Envelope decodeEnvelope(const nlohmann::json& body);
// The processing-call rule: code 200, else "API Error: <message>".
Envelope requireCode200(const nlohmann::json& body);

// The raw reply for a log entry: the JSON itself, or the text when it is not JSON.
nlohmann::json rawForLog(const std::string& text);

// Font "Arial", size 24, colour "#FFFFFF", background "#000000".
// A new item with the id (and, when asked, the default style) and the segment merged in.
SubtitleItem itemFromSegment(const ApiCloneSegment& s, const std::string& id, bool withStyle);

// The four voice-clone paths, which run without a client time-out.
bool isClonePath(std::string_view path);

}  // namespace tarvio::localai
