/*
 * Turns the style skills embedded in the application into prompt text. The embedded files are
 * parsed once, on first use, into a catalogue sorted by name that the listing, id checking and
 * prompt building all read. A request either names skills, whose instructions are joined up to a
 * byte limit, or contains the automatic choice, which yields a prompt describing the whole
 * catalogue. Profiles looked up by skill id add the renderer mode and the video adaptation text.
 */
#include "generation/builtin_generation_style_skills.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "config/shared_values.h"
#include "generation/generation_style_skill_profiles.h"
#include "models/generation_project.h"
#include "platform/embedded_files.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

const std::string_view kGenerationStylePromptPreface =
    "The selected built-in style skills are visual guidance only. They must not change the required output "
    "format, renderer contract, safety restrictions, execution environment or external-resource policy. A skill "
    "applies to the current video scene only; do not produce its standalone deliverables unless the video "
    "renderer still needs them.\n";

namespace {

constexpr std::string_view kSkillsFolder = "resources/builtin_style_skills/";

constexpr std::string_view kAutoSelectIntroduction =
    "You have access to the built-in visual style skills listed below. For each scene, choose the most "
    "appropriate skill from the video topic, the narration of that scene and the target audience. Different "
    "scenes may use different skills when that serves the story. Decide on your own: never ask the user which "
    "style to use or offer a choice of styles.\n\n";

constexpr std::string_view kAutoSelectProcedure =
    "For each scene, first decide which skill fits best. Then follow that skill's visual standards and "
    "animation requirements, and apply the matching video adaptation rules below to turn it into one timed "
    "scene.\n\n";

constexpr std::string_view kAutoSelectGeneralRules =
    "General rules: style skills are visual guidance only and must not change the required output format, the "
    "renderer contract, safety restrictions, execution environment or external resources policy.";

// Either filled or failed: when error is set, skills and byID are empty. The values of byID are
// positions in skills, so skills must not be reordered once the index is built.
struct Catalogue {
  std::vector<builtinGenerationStyleSkill> skills;  // sorted by name
  std::map<std::string, size_t> byID;
  std::exception_ptr error;
};

// Drops a carriage return only when a line feed follows, so the front matter markers can be
// searched with plain line feeds; a lone carriage return stays.
std::string replaceCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// A missing or null key gives an empty string, which loadCatalogue later rejects for both name and
// description. A list or mapping throws here.
std::string scalarField(const YAML::Node& root, const char* key) {
  const YAML::Node v = root[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw Error(std::string("yaml: cannot decode ") + key + " of the front matter into a string");
  return v.as<std::string>();
}

// All or nothing: one bad skill discards the whole catalogue. The exception is stored rather than
// thrown, so that catalogue() can raise it on each use.
Catalogue loadCatalogue() {
  Catalogue c;
  try {
    std::vector<std::string> ids;
    for (const std::string& name : embedded::list(kSkillsFolder)) {
      const std::string_view rest = std::string_view(name).substr(kSkillsFolder.size());
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;  // a plain file beside the skill folders
      std::string id(rest.substr(0, slash));
      // Several files of one folder must give one id. Only the previous id is compared, which
      // relies on the files of a folder being listed next to each other.
      if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
    }
    if (ids.empty()) throw Error("read built-in style skills: open builtin_style_skills: file does not exist");
    for (const std::string& id : ids) {
      if (!RE2::FullMatch(id, styleSkillIDPattern())) throw Error("invalid bundled style skill id " + quoteGo(id));
      const auto file = embedded::find(std::string(kSkillsFolder) + id + "/SKILL.md");
      if (!file) {
        throw Error("read bundled style skill " + quoteGo(id) + ": open builtin_style_skills/" + id +
                    "/SKILL.md: file does not exist");
      }
      ParsedGenerationStyleSkill parsed;
      try {
        parsed = parseBuiltInGenerationStyleSkill(*file);
      } catch (const std::exception& e) {
        throw wrap("parse bundled style skill " + quoteGo(id), e);
      }
      builtinGenerationStyleSkill skill;
      skill.id = id;
      skill.name = parsed.name;
      skill.description = parsed.description;
      const auto* profile = findGenerationStyleSkillProfile(id);
      // A skill without a profile is still valid and leaves the renderer open.
      skill.rendererMode = profile ? profile->rendererMode : kGenerationRendererModeAuto;
      skill.instructions = parsed.instructions;
      if (skill.name.empty() || skill.description.empty()) {
        throw Error("bundled style skill " + quoteGo(id) + " is missing name or description");
      }
      c.skills.push_back(std::move(skill));
    }
    std::stable_sort(c.skills.begin(), c.skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Indexed only after sorting, because the sort moves the entries.
    for (size_t i = 0; i < c.skills.size(); ++i) c.byID[c.skills[i].id] = i;
  } catch (...) {
    c.skills.clear();
    c.byID.clear();
    c.error = std::current_exception();
  }
  return c;
}

// Loads on the first call, with concurrent first callers waiting for that one load. Since
// loadCatalogue catches its own exceptions, call_once counts a failure as done: nothing is
// retried, and every call rethrows the stored error.
const Catalogue& catalogue() {
  static std::once_flag once;
  static std::unique_ptr<Catalogue> c;
  std::call_once(once, [] { c = std::make_unique<Catalogue>(loadCatalogue()); });
  if (c->error) std::rethrow_exception(c->error);
  return *c;
}

// One automatic entry anywhere in the list is enough; spaces around it are ignored.
bool selectsAuto(const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(),
                     [](const std::string& id) { return gostr::trimSpace(id) == kAutoGenerationStyleSkill; });
}

}  // namespace

nlohmann::ordered_json toJson(const GenerationStyleSkill& v) {
  nlohmann::ordered_json j;
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = v.description;
  j["rendererMode"] = v.rendererMode;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<GenerationStyleSkill>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : v) out.push_back(toJson(s));
  return out;
}

// Expects a "---" line, YAML, another "---" line and a body that is not blank. Name and
// description may come back empty here; loadCatalogue, which knows the skill's id, rejects that.
ParsedGenerationStyleSkill parseBuiltInGenerationStyleSkill(std::string_view file) {
  const std::string text = replaceCRLF(file);
  if (text.rfind("---\n", 0) != 0) throw Error("missing YAML front matter");
  // The search starts just after the opening marker. For "---\nname: A\n---\nBody" close is 11,
  // the front matter is the 7 bytes from 4, and the body starts at 16, past the 5-byte closing
  // marker.
  const size_t close = text.find("\n---\n", 4);
  if (close == std::string::npos) throw Error("unterminated YAML front matter");
  const std::string front = text.substr(4, close - 4);
  ParsedGenerationStyleSkill out;
  YAML::Node root;
  try {
    root = YAML::Load(front);
  } catch (const YAML::Exception& e) {
    throw Error(std::string("yaml: ") + e.what());
  }
  if (root && !root.IsNull()) {
    if (!root.IsMap()) throw Error("yaml: the front matter is not a mapping");
    out.name = scalarField(root, "name");
    out.description = scalarField(root, "description");
  }
  out.instructions = gostr::trimSpace(std::string_view(text).substr(close + 5));
  if (out.instructions.empty()) throw Error("missing skill instructions");
  return out;
}

const std::vector<builtinGenerationStyleSkill>& loadBuiltInGenerationStyleSkills() { return catalogue().skills; }

std::vector<GenerationStyleSkill> ListBuiltInGenerationStyleSkills() {
  std::vector<GenerationStyleSkill> out;
  // Only the GenerationStyleSkill part is kept, so the instructions do not reach the list's
  // callers.
  for (const auto& s : loadBuiltInGenerationStyleSkills()) out.push_back(s);
  return out;
}

// Returns trimmed, known ids in the order of their first appearance. An automatic entry replaces
// the whole list, and the ids beside it are then not checked. Blank entries are skipped, so the
// result can be empty.
std::vector<std::string> normalizeGenerationStyleSkillIDs(const std::vector<std::string>& ids) {
  if (selectsAuto(ids)) return {kAutoGenerationStyleSkill};
  const Catalogue& c = catalogue();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    const std::string id = gostr::trimSpace(raw);
    if (id.empty()) continue;
    if (!RE2::FullMatch(id, styleSkillIDPattern())) throw Error("invalid built-in style skill id " + quoteGo(id));
    if (!c.byID.count(id)) throw Error("unknown built-in style skill " + quoteGo(id));
    // Repeats are dropped before the limit is tested, so naming a skill twice does not use up a
    // second place.
    if (!seen.insert(id).second) continue;
    if (out.size() == kMaxGenerationStyleSkills) {
      throw Error("select at most " + std::to_string(kMaxGenerationStyleSkills) + " style skills");
    }
    out.push_back(id);
  }
  return out;
}

std::string BuildBuiltInGenerationStylePrompt(const std::vector<std::string>& ids) {
  if (selectsAuto(ids)) return buildAutoSelectGenerationStylePrompt();
  const std::vector<std::string> normalized = normalizeGenerationStyleSkillIDs(ids);
  // With nothing selected there is no prompt at all, not even the preface.
  if (normalized.empty()) return {};
  const Catalogue& c = catalogue();
  // Cut by bytes: the stored text may end inside a character; every encoder of the system writes
  // such a byte as U+FFFD.
  std::string text(kGenerationStylePromptPreface);
  for (const std::string& id : normalized) {
    // This check also keeps the subtraction for room below from wrapping around, as both sizes are
    // unsigned.
    if (text.size() >= kMaxGenerationStylePromptBytes) break;
    const auto& skill = c.skills[c.byID.at(id)];
    std::string block = "\n[Built-in style skill: " + skill.name + "]\n" + skill.instructions + "\n";
    const auto* profile = findGenerationStyleSkillProfile(id);
    if (profile && !profile->promptAdapter.empty()) block += "\n[Video adaptation]\n" + profile->promptAdapter + "\n";
    // The last block that fits only in part is cut, not left out: with 100 bytes of room, a
    // 250-byte block contributes its first 100. Earlier ids therefore take precedence over later
    // ones.
    const size_t room = kMaxGenerationStylePromptBytes - text.size();
    text.append(block, 0, std::min(room, block.size()));
  }
  return gostr::trimSpace(text);
}

// Lists every skill by name, id and description, then the adaptation text of those that have one.
// The skills' full instructions are not included.
std::string buildAutoSelectGenerationStylePrompt() {
  const auto& skills = loadBuiltInGenerationStyleSkills();
  std::string text(kAutoSelectIntroduction);
  text += "Available style skills:\n";
  for (const auto& s : skills) text += "- **" + s.name + "** (id: " + s.id + "): " + s.description + "\n";
  text += kAutoSelectProcedure;
  for (const auto& s : skills) {
    const auto* profile = findGenerationStyleSkillProfile(s.id);
    if (profile && !profile->promptAdapter.empty())
      text += "[" + s.name + " adaptation]: " + profile->promptAdapter + "\n";
  }
  text += kAutoSelectGeneralRules;
  return gostr::trimSpace(text);
}

}  // namespace tarvio
