#include "projects/project_merge.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// What a dubbing of a line is made from: a change of any of them makes its audio stale.
const std::set<std::string> kTextKeys = {"textOriginal", "textTranslated", "speakerId",
                                         "speakerName",  "startTime",      "endTime"};
// What the user edits on a line: where a job's result and a later edit both changed one, the
// edit stays.
const std::set<std::string> kUserKeys = {"textOriginal", "textTranslated", "speakerId",   "speakerName", "startTime",
                                         "endTime",      "style",          "vocalVolume", "bgmVolume",   "locked"};
// What a dubbing leaves on a line: its audio is for the text the dubbing read.
const std::set<std::string> kDubbedAudioKeys = {"cloneAudioPath", "cloneAudioAdjustPath", "cloneAudioDuration",
                                                "cloneAudioAdjustDuration"};
// Maps whose entries are changed one at a time by different writers.
const std::set<std::string> kKeyedMaps = {"analysisSteps", "speakerNameOverrides"};

const OJ& field(const OJ& object, const std::string& key) {
  static const OJ absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

void put(OJ& object, const std::string& key, const OJ& value) {
  if (value.is_null()) {
    object.erase(key);
  } else {
    object[key] = value;
  }
}

std::vector<std::string> keysOf(std::initializer_list<const OJ*> objects) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const OJ* o : objects) {
    if (!o->is_object()) continue;
    for (auto it = o->begin(); it != o->end(); ++it) {
      if (seen.insert(it.key()).second) keys.push_back(it.key());
    }
  }
  return keys;
}

// One key: the writer's value where it changed it, else the stored one; where both changed, the
// writer's unless `storedWins`.
void mergeKey(const OJ& base, const OJ& mine, OJ& result, const std::string& key, bool storedWins) {
  const OJ& b = field(base, key);
  const OJ& m = field(mine, key);
  const OJ& t = field(result, key);
  if (m == b || m == t) return;
  if (t != b && storedWins) return;
  put(result, key, m);
}

bool filled(const OJ& v) { return v.is_string() && !v.get<std::string>().empty(); }

bool changedAny(const OJ& from, const OJ& to, const std::set<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return field(from, k) != field(to, k); });
}

OJ mergeLine(const OJ& base, const OJ& mine, const OJ& theirs, ChangeOwner owner, std::vector<std::string>* notes) {
  OJ result = theirs;
  for (const std::string& key : keysOf({&theirs, &mine, &base})) {
    mergeKey(base, mine, result, key, owner == ChangeOwner::Job && kUserKeys.count(key));
  }
  const std::string id = field(theirs, "id").is_string() ? field(theirs, "id").get<std::string>() : "";
  auto note = [&](const std::string& line) {
    if (notes) notes->push_back(line);
  };

  const bool textByStored = changedAny(base, theirs, kTextKeys);
  const bool textByWriter = changedAny(base, mine, kTextKeys);
  if (owner == ChangeOwner::Job && field(base, "textOriginal") != field(theirs, "textOriginal") &&
      field(base, "textTranslated") != field(mine, "textTranslated") &&
      field(result, "textTranslated") == field(mine, "textTranslated")) {
    // A translation of a text that has since been edited would be wrong for the line.
    put(result, "textTranslated", field(theirs, "textTranslated"));
    note("line=" + id + " original text edited meanwhile, translation left for the next translation");
  }
  const bool dubbed = filled(field(result, "cloneAudioPath")) || filled(field(result, "cloneAudioAdjustPath"));
  if (dubbed && field(result, "isBgm") != OJ(true)) {
    // The line's audio speaks a text it no longer shows.
    bool stale = false;
    if (owner == ChangeOwner::Job) {
      stale = (textByStored && changedAny(base, mine, kDubbedAudioKeys)) ||
              (textByWriter && changedAny(theirs, result, kTextKeys) && changedAny(base, theirs, kDubbedAudioKeys));
    } else if (changedAny(theirs, result, kTextKeys)) {
      stale = field(result, "textOriginal") != field(result, "originalTextOriginal") ||
              field(result, "textTranslated") != field(result, "originalTextTranslated") ||
              field(result, "speakerId") != field(result, "originalSpeakerId") ||
              field(result, "startTime") != field(result, "originalStartTime") ||
              field(result, "endTime") != field(result, "originalEndTime");
    }
    if (stale && field(result, "needsRedub") != OJ(true)) {
      result["needsRedub"] = true;
      note("line=" + id + " text changed while its audio was made: text kept, marked needsRedub");
    }
  }
  return result;
}

std::string lineKey(const OJ& line, size_t index) {
  const OJ& id = field(line, "id");
  if (id.is_string() && !id.get<std::string>().empty()) return id.get<std::string>();
  return std::string("\x01#") + std::to_string(index);
}

std::map<std::string, const OJ*> byKey(const OJ& list) {
  std::map<std::string, const OJ*> out;
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace(lineKey(list[i], i), &list[i]);
  return out;
}

OJ mergeLines(const OJ& base, const OJ& mine, const OJ& theirs, ChangeOwner owner, std::vector<std::string>* notes) {
  if (mine == base) return theirs;
  if (theirs == base || !theirs.is_array()) return mine;
  const auto baseBy = byKey(base);
  const auto mineBy = byKey(mine);
  const auto theirsBy = byKey(theirs);
  OJ out = OJ::array();
  for (size_t i = 0; i < theirs.size(); ++i) {
    const std::string key = lineKey(theirs[i], i);
    auto m = mineBy.find(key);
    auto b = baseBy.find(key);
    if (m != mineBy.end()) {
      out.push_back(mergeLine(b != baseBy.end() ? *b->second : theirs[i], *m->second, theirs[i], owner, notes));
    } else if (b == baseBy.end()) {
      out.push_back(theirs[i]);  // added meanwhile
    }
    // else: the writer removed it
  }
  if (mine.is_array()) {
    for (size_t i = 0; i < mine.size(); ++i) {
      const std::string key = lineKey(mine[i], i);
      if (theirsBy.count(key)) continue;
      if (baseBy.count(key)) {
        if (notes) notes->push_back("line=" + key + " removed meanwhile, the change to it is dropped");
        continue;
      }
      out.push_back(mine[i]);
    }
  }
  auto start = [](const OJ& l) {
    const OJ& s = field(l, "startTime");
    return s.is_number() ? s.get<double>() : 0.0;
  };
  std::stable_sort(out.begin(), out.end(), [&](const OJ& a, const OJ& b) { return start(a) < start(b); });
  return out;
}

}  // namespace

void mergeProjectChange(const Project& base, const Project& changed, Project& stored, ChangeOwner owner,
                        std::vector<std::string>* notes) {
  const OJ b = toJson(base);
  const OJ m = toJson(changed);
  OJ result = toJson(stored);
  for (const std::string& key : keysOf({&result, &m, &b})) {
    if (key == "subtitles" || key == "tracks" || key == "revision" || key == "id") continue;
    const OJ& bv = field(b, key);
    const OJ& mv = field(m, key);
    if (kKeyedMaps.count(key) && (bv.is_object() || bv.is_null()) && (mv.is_object() || mv.is_null())) {
      OJ merged = field(result, key).is_object() ? field(result, key) : OJ::object();
      const OJ bo = bv.is_object() ? bv : OJ::object();
      const OJ mo = mv.is_object() ? mv : OJ::object();
      for (const std::string& sub : keysOf({&merged, &mo, &bo})) mergeKey(bo, mo, merged, sub, false);
      put(result, key, merged.empty() ? OJ() : merged);
      continue;
    }
    // A job's status is the job's outcome only where nothing else moved it meanwhile.
    mergeKey(b, m, result, key, owner == ChangeOwner::Job && key == "status");
  }
  result["subtitles"] =
      mergeLines(field(b, "subtitles"), field(m, "subtitles"), field(result, "subtitles"), owner, notes);
  if (field(m, "tracks") != field(b, "tracks")) result["tracks"] = field(m, "tracks");
  const int64_t revision = stored.revision;
  Project out;
  fromJson(result, out);
  out.revision = revision;
  stored = std::move(out);
}

Project pageEditView(const Project& project) {
  Project v;
  v.id = project.id;
  v.name = project.name;
  v.speakerNameOverrides = project.speakerNameOverrides;
  v.subtitleAreas = project.subtitleAreas;
  v.revision = project.revision;
  std::vector<SubtitleItem> lines;
  lines.reserve(project.subtitles.size());
  for (const SubtitleItem& s : project.subtitles) {
    SubtitleItem l;
    l.id = s.id;
    l.startTime = s.startTime;
    l.textOriginal = s.textOriginal;
    l.textTranslated = s.textTranslated;
    l.speakerId = s.speakerId;
    l.speakerName = s.speakerName;
    l.style = s.style;
    l.vocalVolume = s.vocalVolume;
    l.bgmVolume = s.bgmVolume;
    lines.push_back(std::move(l));
  }
  v.subtitles = NullableList<SubtitleItem>(std::move(lines));
  return v;
}

void mergePageSave(const Project& base, const Project& page, Project& stored, std::vector<std::string>* notes) {
  // The page's copy may carry anything; only the fields it edits count, line by line as in base.
  const Project baseView = pageEditView(base);
  Project mine = baseView;
  mine.name = page.name;
  mine.speakerNameOverrides = page.speakerNameOverrides;
  mine.subtitleAreas = page.subtitleAreas;
  std::map<std::string, const SubtitleItem*> pageLines;
  for (const SubtitleItem& s : page.subtitles) pageLines.emplace(s.id, &s);
  for (SubtitleItem& l : mine.subtitles) {
    auto it = pageLines.find(l.id);
    if (it == pageLines.end()) continue;
    const SubtitleItem& s = *it->second;
    l.textOriginal = s.textOriginal;
    l.textTranslated = s.textTranslated;
    l.speakerId = s.speakerId;
    l.speakerName = s.speakerName;
    l.style = s.style;
    l.vocalVolume = s.vocalVolume;
    l.bgmVolume = s.bgmVolume;
  }
  // The views leave every other field at its default, which the stored record's values replace
  // nowhere: a field equal in base and mine keeps the stored value.
  mergeProjectChange(baseView, mine, stored, ChangeOwner::User, notes);
}

}  // namespace tarvio
