#include "agent/agent_skill.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/shared_values.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/utf8.h"

namespace tarvio {

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 0;
    utf8::decode(s, i, len);
    i += len;
  }
  return n;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The text a header value reads as: a scalar's text, "" for null or a missing key.
std::string headerText(const YAML::Node& header, const char* key) {
  const YAML::Node v = header[key];
  if (!v.IsDefined() || v.IsNull()) return {};
  if (!v.IsScalar()) throw Error(std::string("invalid metadata: ") + key + " must be a single line of text");
  // A stray byte reads as U+FFFD, as everywhere else we read outside text: the header we write
  // escapes such a byte as \xNN, which YAML reads back as a code point, so a name kept raw would
  // change on the next save.
  const std::string& raw = v.Scalar();
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0, len = 0; i < raw.size(); i += len) utf8::append(text, utf8::decode(raw, i, len));
  return text;
}

}  // namespace

nlohmann::ordered_json toJson(const AgentSkill& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["content"] = s.Content;
  j["enabled"] = s.Enabled;
  j["updatedAt"] = s.UpdatedAt;
  return j;
}

void fromJson(const nlohmann::ordered_json& j, AgentSkill& out) {
  if (!j.is_object()) throw Error("skill must be an object");
  auto text = [&](const char* key, std::string& dst) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(std::string("invalid skill field ") + key + ": expected string");
    dst = it->get<std::string>();
  };
  text("id", out.ID);
  text("name", out.Name);
  text("description", out.Description);
  text("content", out.Content);
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error("invalid skill field enabled: expected boolean");
    out.Enabled = it->get<bool>();
  }
}

bool isValidSkillID(std::string_view id) { return RE2::FullMatch(id, agentSkillIDPattern()); }

void validateAgentSkill(AgentSkill& skill) {
  skill.Name = gostr::trimSpace(skill.Name);
  skill.Description = gostr::trimSpace(skill.Description);
  skill.Content = gostr::trimSpace(skill.Content);
  if (!isValidSkillID(skill.ID)) throw Error("skill id must use lowercase letters, digits, and hyphens");
  const size_t nameChars = codePoints(skill.Name);
  if (nameChars < 1 || nameChars > kSkillNameMaxChars || hasLineBreak(skill.Name))
    throw Error("skill name must be one line and at most 80 characters");
  const size_t descChars = codePoints(skill.Description);
  if (descChars < 1 || descChars > kSkillDescriptionMaxChars || hasLineBreak(skill.Description))
    throw Error("skill description must be one line and at most 240 characters");
  if (skill.Content.empty() || skill.Content.size() > kSkillContentMaxBytes)
    throw Error("skill instructions must be between 1 and " + std::to_string(kSkillContentMaxBytes) + " bytes");
}

AgentSkill parseSkillFile(const std::string& id, std::string_view raw) {
  // Editors on Windows often start a UTF-8 file with a byte-order mark; it is no part of the text.
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (raw.substr(0, kBOM.size()) == kBOM) raw.remove_prefix(kBOM.size());
  std::string text;
  text.reserve(raw.size());
  // Carriage returns before a line feed go, also a run of them ("\r\r\n"): replacing pairs once
  // would leave a pair that the next read of the saved file takes away again.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      const size_t after = std::min(raw.find_first_not_of('\r', i), raw.size());
      if (after == raw.size() || raw[after] != '\n') text.append(raw.substr(i, after - i));
      i = after - 1;
      continue;
    }
    text += raw[i];
  }
  if (text.compare(0, 4, "---\n") != 0) throw Error("missing metadata header");
  const std::string_view rest = std::string_view(text).substr(4);
  const size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) throw Error("metadata header is not closed");
  const std::string headerText_(rest.substr(0, close));

  AgentSkill skill;
  skill.ID = id;
  try {
    const YAML::Node header = YAML::Load(headerText_);
    if (header.IsDefined() && !header.IsNull()) {
      if (!header.IsMap()) throw Error("invalid metadata: the header is not a set of keys");
      skill.Name = headerText(header, "name");
      skill.Description = headerText(header, "description");
      const YAML::Node enabled = header["enabled"];
      if (enabled.IsDefined() && !enabled.IsNull()) skill.Enabled = enabled.as<bool>();
    }
  } catch (const YAML::Exception& e) {
    throw Error(std::string("invalid metadata: ") + e.what());
  }
  skill.Content = std::string(rest.substr(close + 5));
  validateAgentSkill(skill);
  return skill;
}

std::string yamlScalar(std::string_view text) {
  // Plain when a reader gets exactly the same text back.
  bool plain = !text.empty() && !hasLineBreak(text);
  if (plain) {
    try {
      const YAML::Node n = YAML::Load("k: " + std::string(text));
      const YAML::Node v = n.IsMap() && n.size() == 1 ? n["k"] : YAML::Node();
      plain = v.IsDefined() && v.IsScalar() && v.Tag() != "!" && v.Scalar() == text;
    } catch (const YAML::Exception&) {
      plain = false;
    }
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = utf8::decode(text, i, len);
    const bool valid = utf8::validLength(text, i) != 0;
    char buf[16];
    if (!valid) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += buf;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0x2028) {
      out += "\\L";
    } else if (c == 0x2029) {
      out += "\\P";
    } else if (c == 0xFEFF || (c >= 0x80 && c < 0xA0)) {
      // Also U+0085: the YAML reader turns "\N" into a lone byte, not the character.
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string formatSkillFile(const AgentSkill& skill) {
  std::string out = "---\n";
  out += "name: " + yamlScalar(skill.Name) + "\n";
  out += "description: " + yamlScalar(skill.Description) + "\n";
  out += std::string("enabled: ") + (skill.Enabled ? "true" : "false") + "\n";
  out += "---\n\n";
  out += skill.Content;
  out += "\n";
  return out;
}

}  // namespace tarvio
