/*
 * Builds the data behind the series screens. Projects are loaded one at a time through the store
 * and cut down by seriesProjectSummary, either into a plain list of episodes or into a grid whose
 * rows are episodes and whose columns are target languages. The grid marries two sources: the
 * child project of a language supplies its own progress, the episode supplies what all its
 * languages share. Nothing is written back, so states adjusted here exist only in the returned
 * copies. The folder scans at the end are independent of the store.
 */
#include "series/series_views.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "models/service_mode.h"
#include "projects/project_manager.h"
#include "subtitles/subtitle_edit.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/natural_order.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Copies field by field into a fresh Project, so whatever is not named here reaches the screens
// with its default value; a field newly needed by a series view has to be added to this list.
Project seriesProjectSummary(const Project& p) {
  Project s;
  s.id = p.id;
  s.seriesId = p.seriesId;
  s.name = p.name;
  s.status = p.status;
  s.duration = p.duration;
  s.sourceDuration = p.sourceDuration;
  s.serviceMode = NormalizeProjectMode(p.serviceMode);
  s.srcLang = p.srcLang;
  s.tgtLang = p.tgtLang;
  s.videoPath = p.videoPath;
  s.proxyVideoPath = p.proxyVideoPath;
  s.oriAudioPath = p.oriAudioPath;
  s.vocalAudioPath = p.vocalAudioPath;
  s.translateStep = p.translateStep;
  s.parentId = p.parentId;
  s.isLangChild = p.isLangChild;
  s.createdAt = p.createdAt;
  s.analysisSteps = p.analysisSteps;
  s.targetLangs = p.targetLangs;
  s.langChildren = p.langChildren;
  // The lines whose dubbing is out of date come along (only those), so the series views and the
  // batch export can tell that the episode needs re-dubbing.
  for (const SubtitleItem& line : p.subtitles) {
    if (!line.isBgm && lineAwaitsRedub(line)) s.subtitles.push_back(line);
  }
  // A project marked dubbed, with no dubbing checkpoint and an alignment step that is recorded but
  // neither completed nor degraded, is shown as failed in dubbing with alignment blocked. This
  // must follow the copy of analysisSteps above, which would otherwise overwrite both entries.
  auto it = p.analysisSteps.find("dubbing_alignment");
  if (p.status == kStatusDubbed && p.dubbingCheckpoint.empty() && it != p.analysisSteps.end() &&
      it->second.status != "completed" && it->second.status != "degraded") {
    AnalysisStepState dubbing;
    dubbing.status = "failed";
    dubbing.error = "配音产物未通过完整性检查，请继续处理或检查缺失配音的片段";
    AnalysisStepState align;
    align.status = "blocked";
    align.message = "配音未完成，暂不能进行字幕对齐";
    s.analysisSteps["dubbing"] = dubbing;
    s.analysisSteps["dubbing_alignment"] = align;
  }
  return s;
}

// A series that cannot be read throws to the caller; only failures of single episodes are
// swallowed, so the result may be shorter than projectIds.
std::vector<Project> GetSeriesProjectSummaries(ProjectManager& store, const std::string& seriesId) {
  const Series series = store.GetSeries(seriesId);
  std::vector<Project> out;
  for (const std::string& id : series.projectIds) {
    try {
      out.push_back(seriesProjectSummary(store.GetProject(id)));
    } catch (const std::exception&) {
      // Episodes that cannot be loaded are left out.
    }
  }
  return out;
}

// Works in three passes: collect the languages, load the episodes, then fill the grid row by row.
// Two episodes with languages en and ja give four cells in the order 1/en, 1/ja, 2/en, 2/ja.
std::vector<SeriesLanguageProject> GetSeriesLanguageProjects(ProjectManager& store, const std::string& seriesId) {
  const Series series = store.GetSeries(seriesId);
  std::vector<std::string> langs;
  std::set<std::string> seen;
  // Keeps first-seen order while dropping blanks and repeats, so "en", " en " and "" add a single
  // column.
  auto addLang = [&](const std::string& raw) {
    const std::string l = trimmed(raw);
    if (!l.empty() && seen.insert(l).second) langs.push_back(l);
  };
  for (const std::string& l : series.tgtLangs) addLang(l);
  if (langs.empty()) addLang(series.tgtLang);
  std::vector<Project> episodes;
  for (const std::string& id : series.projectIds) {
    try {
      episodes.push_back(store.GetProject(id));
    } catch (const std::exception&) {
    }
  }
  // A series without its own language list gets columns from its episodes as well, which is why
  // they are loaded before the languages are final.
  if (series.tgtLangs.empty()) {
    for (const Project& e : episodes) {
      for (const std::string& l : e.targetLangs) addLang(l);
      for (const LangChild& c : e.langChildren) addLang(c.lang);
      addLang(e.tgtLang);
    }
  }
  std::vector<SeriesLanguageProject> cells;
  for (const Project& e : episodes) {
    for (const std::string& lang : langs) {
      SeriesLanguageProject cell;
      cell.episodeId = e.id;
      cell.language = lang;
      std::optional<Project> project;
      bool child = false;
      const LangChild* entry = nullptr;
      for (const LangChild& c : e.langChildren) {
        if (c.lang == lang) {
          entry = &c;
          break;
        }
      }
      // The entry points into the episode's own list. If its project fails to load, the cell
      // carries an error and stays pending instead of dropping out of the grid.
      if (entry) {
        try {
          project = store.GetProject(entry->projectId);
          child = true;
        } catch (const std::exception&) {
          cell.error = "该语种项目文件不可用";
        }
      } else if (e.langChildren.empty() && langs.size() == 1 && (e.tgtLang == lang || e.tgtLang.empty())) {
        project = e;
      }
      if (project) {
        cell.ready = true;
        cell.project = seriesProjectSummary(*project);
      } else {
        cell.project.status = "pending_language";
        cell.project.translateStep = "pending";
        cell.project.duration = e.duration;
      }
      // Set after the summary is assigned, which would otherwise replace them: the row shows the
      // episode's name even when the data comes from a child.
      cell.project.name = e.name;
      cell.project.tgtLang = lang;
      // The lookup with [] inserts an empty step when none exists, so it is erased first and only
      // put back when the child's status says something about dubbing. A child that is merely
      // translated thus ends up without a dubbing step.
      if (child && cell.project.analysisSteps["dubbing"].status.empty()) {
        cell.project.analysisSteps.erase("dubbing");
        const std::string& st = project->status;
        if (st == "dubbed" || st == "completed" || st == "exported") {
          cell.project.analysisSteps["dubbing"].status = "completed";
        } else if (st == "dubbing") {
          cell.project.analysisSteps["dubbing"].status = "processing";
        } else if (st == "failed" && project->translateStep == "completed") {
          AnalysisStepState d;
          d.status = "failed";
          // Read from the loaded child, not from the cell, whose entry was just erased.
          auto own = project->analysisSteps.find("dubbing");
          if (own != project->analysisSteps.end()) d.error = own->second.error;
          cell.project.analysisSteps["dubbing"] = d;
        }
      }
      // These steps come from the episode and replace the child's entries, as does the vocal track
      // below.
      for (const char* key : {"separation", "transcription"}) {
        auto it = e.analysisSteps.find(key);
        if (it != e.analysisSteps.end()) cell.project.analysisSteps[key] = it->second;
      }
      cell.project.vocalAudioPath = e.vocalAudioPath;
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

std::vector<std::string> ScanVideoDirectory(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error("open " + folder + ": " + systemErrorText(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("readdirent " + folder + ": " + systemErrorText(ec.value()));
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    // The link test comes first because is_directory follows links and would judge the target.
    if (entry.is_symlink(sec) || entry.is_directory(sec)) continue;
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Only the part from the last dot counts: "a.b.MKV" gives ".mkv".
    const std::string ext = lowerASCII(name.substr(dot));
    if (ext == ".mp4" || ext == ".mkv" || ext == ".mov" || ext == ".avi") names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back((fs::path(folder) / n).string());
  return out;
}

std::vector<std::string> ScanVideoDirectorySorted(const std::string& folder) {
  std::vector<std::string> out = ScanVideoDirectory(folder);
  // Plain order puts "ep10.mp4" before "ep2.mp4"; this compares numbers as numbers. Being stable,
  // it leaves names that compare equal in their plain order.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return naturalLess(fs::path(a).filename().string(), fs::path(b).filename().string());
  });
  return out;
}

}  // namespace tarvio
