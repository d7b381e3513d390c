/*
 * Holds process-wide constants as function-local statics: each accessor builds its value on the
 * first call and returns the same reference from then on, with C++ making that first call safe
 * across threads. Regular expressions go through one helper that stops the process if a pattern
 * does not compile. The clone-language table is decoded from embedded JSON by a parser that can
 * also be called on other text and reports problems by throwing. Calling initSharedValues() early
 * moves the building cost, and any abort over built-in data, to that moment.
 */
#include "config/shared_values.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "config/engine_table.h"
#include "config/language_names.h"
#include "platform/embedded_files.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// The object is never freed, so references to it stay valid even while other statics are destroyed
// at exit.
const re2::RE2& compiled(const char* pattern) {
  // Callers keep the reference in a function-local static, so each pattern is compiled once.
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "invalid built-in pattern %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

const re2::RE2& agentSkillIDPattern() {
  static const re2::RE2& re = compiled("^[a-z0-9][a-z0-9-]{0,63}$");
  return re;
}

const re2::RE2& repoSourcePattern() {
  // The first character must be a letter or digit, so "." and ".." are refused, and a slash cannot
  // occur at all. Length is 1 to 100.
  static const re2::RE2& re = compiled("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$");
  return re;
}

const re2::RE2& styleSkillIDPattern() {
  static const re2::RE2& re = compiled("^[a-z0-9][a-z0-9-]{0,63}$");
  return re;
}

CloneLanguageCapabilities parseCloneLanguageCapabilities(std::string_view text) {
  try {
    auto doc = jsonio::parse(text);
    CloneLanguageCapabilities caps;
    // A JSON null passes and yields empty capabilities, since contains() is false for anything but
    // an object.
    if (!doc.is_object() && !doc.is_null()) throw Error("clone language capabilities: not an object");
    if (doc.contains("models") && !doc.at("models").is_null()) {
      for (const auto& [engine, codes] : doc.at("models").items()) {
        auto& list = caps.models[engine];
        // The engine was already entered in the map above, so a null list leaves it present with
        // no languages.
        if (codes.is_null()) continue;
        for (const auto& c : codes) list.push_back(c.get<std::string>());
      }
    }
    if (doc.contains("aliases") && !doc.at("aliases").is_null()) {
      for (const auto& [alias, code] : doc.at("aliases").items()) caps.aliases[alias] = code.get<std::string>();
    }
    return caps;
  } catch (const Error&) {
    // Errors already of the promised type pass unchanged; the handler below converts those of the
    // JSON library, such as a code that is not a string.
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

const CloneLanguageCapabilities& cloneLanguageCapabilities() {
  static const CloneLanguageCapabilities caps = [] {
    try {
      auto text = embedded::find("resources/languages/clone_language_capabilities.json");
      if (!text) throw Error("embedded file missing");
      return parseCloneLanguageCapabilities(*text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "invalid embedded clone language capabilities: %s\n", e.what());
      std::abort();
    }
  }();
  return caps;
}

// Works byte by byte and keeps the length: "a/b:c?" becomes "a_b_c_". Multi-byte UTF-8 characters
// are untouched, because their bytes are all above the ASCII range.
std::string replaceFileNameChars(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

const re2::RE2& qualityPattern() {
  static const re2::RE2& re = compiled("All:([0-9.]+)");
  return re;
}

const re2::RE2& scriptNetworkCallPattern() {
  // Case is ignored and blanks before the parenthesis are allowed, so "Fetch (" matches. The
  // leading word boundary keeps "prefetch(" from matching.
  static const re2::RE2& re = compiled(
      R"((?i)\b(?:(?:fetch|sendBeacon|requestAnimationFrame|setInterval|import)\s*\(|window\s*\.\s*open\s*\(|(?:document\s*\.\s*location|location\s*\.\s*href)\b|XMLHttpRequest\b|WebSocket\b|EventSource\b))");
  return re;
}

const re2::RE2& terminalEscapePattern() {
  static const re2::RE2& re = compiled(R"(\x1b\[[0-9;?]*[A-Za-z])");
  return re;
}

const re2::RE2& percentPattern() {
  static const re2::RE2& re = compiled(R"(([0-9]+(?:\.[0-9]+)?)%)");
  return re;
}

const re2::RE2& manimProgressPattern() {
  // The lazy middle part skips bars that are not followed by a count: "Animation 3: 40%|##  |
  // 24/60" captures 3, 24 and 60.
  static const re2::RE2& re = compiled(R"(Animation\s+([0-9]+).*?\|\s*([0-9]+)/([0-9]+))");
  return re;
}

const std::set<std::string>& rendererCapabilityNames() {
  static const std::set<std::string> names = {"html", "svg", "canvas", "threejs", "manim"};
  return names;
}

const std::map<std::string, std::string>& cloneEngineDisplayNames() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    for (const char* code : {"qk-v01", "qk-v02", "qk-v03"}) m[code] = EngineDisplayName(code);
    return m;
  }();
  return names;
}

const std::set<std::string>& sharedArtifactNames() {
  static const std::set<std::string> names = {"project.json", "translation_data.json"};
  return names;
}

const re2::RE2& archiveProgressPattern() {
  // The number must follow white space or the start of the text, so " 45%" captures 45 while
  // "1234%" and "x45%" do not match.
  static const re2::RE2& re = compiled(R"((?:^|\s)(\d{1,3})%)");
  return re;
}

const re2::RE2& mediaAddressPattern() {
  static const re2::RE2& re = compiled("/media/[a-f0-9]{64}");
  return re;
}

void initSharedValues() {
  agentSkillIDPattern();
  repoSourcePattern();
  styleSkillIDPattern();
  cloneLanguageCapabilities();
  qualityPattern();
  scriptNetworkCallPattern();
  terminalEscapePattern();
  percentPattern();
  manimProgressPattern();
  rendererCapabilityNames();
  languageNameTable();
  cloneEngineDisplayNames();
  sharedArtifactNames();
  archiveProgressPattern();
  mediaAddressPattern();
}

}  // namespace tarvio
