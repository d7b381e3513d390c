// Series import from a folder, grouping, deletion, and the batch export of a whole series.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "config/language_names.h"
#include "export/export_audio_check.h"
#include "export/export_lock.h"
#include "export/export_pipeline.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_views.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/natural_order.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

bool refusedInFileName(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

// Turns a project name into a file stem: "ep1.mp4" gives "ep1". A dot before the last slash is not
// taken for an extension, so "a/b.c/d" keeps it and becomes "a_b.c_d".
std::string seriesEpisodeFileName(const std::string& projectName) {
  std::string name = projectName;
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name = name.substr(0, dot);
  for (char& c : name) {
    if (refusedInFileName(c)) c = '_';
  }
  return name;
}

std::string seriesSafeFolderName(const std::string& name) {
  std::string out = name;
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative,
  // pass the < 0x20 test and turn into underscores, ruining Chinese names.
  for (char& c : out) {
    if (refusedInFileName(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  // Windows drops trailing dots and blanks; a leading dot would hide the folder.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
  // A name made of dots and blanks alone, such as "...", is empty by now; a folder still needs a
  // name.
  if (out.empty()) out = "_";
  return out;
}

// Projects and the series are created before the call returns, while media preparation goes on in
// background workers. A video whose project cannot be created is logged and left out; the import
// fails as a whole when no project could be created.
Series SeriesAutomation::BatchImportSeries(const std::string& nameArg) {
  if (!host_.selectDirectory) throw Error("folder dialog not available");
  const std::string folder = host_.selectDirectory("Select Series Folder", FolderUse::ReadMedia);
  if (folder.empty()) throw Error("no directory selected");
  std::string name = nameArg;
  if (name.empty()) name = fs::path(folder).lexically_normal().filename().string();
  // A folder path ending in a separator has an empty filename: "/media/Show/" gives "" above, and
  // its parent path "/media/Show" then gives "Show".
  if (name.empty()) name = fs::path(folder).lexically_normal().parent_path().filename().string();
  std::vector<std::string> videos = ScanVideoDirectorySorted(folder);
  if (videos.empty()) throw Error("no video files found in directory");

  struct PendingMedia {
    std::string projectID;
    std::string vidPath;
  };
  std::vector<PendingMedia> pending;
  std::vector<std::string> ids;
  for (const std::string& v : videos) {
    const std::string base = fs::path(v).filename().string();
    std::error_code ec;
    fs::path abs = fs::absolute(v, ec);
    // If the absolute path cannot be worked out, the path from the scan is used unchanged.
    const std::string path = ec ? v : abs.lexically_normal().string();
    try {
      const Project p = store().CreateProject(base, path);
      ids.push_back(p.id);
      pending.push_back({p.id, path});
    } catch (const std::exception& e) {
      log("Failed to create project for " + base + ": " + e.what());
    }
  }
  if (ids.empty()) throw Error("failed to create any projects from videos");
  const Series series = store().CreateSeries(name, ids);
  for (const std::string& id : ids) {
    try {
      // The link back to the series can be set no earlier, because the series id exists only once
      // CreateSeries has returned. A project that cannot be updated is passed over and does not
      // undo the import.
      store().UpdateProjectFields(id, [&](Project& p) { p.seriesId = series.id; });
    } catch (const std::exception&) {
    }
  }
  // Media preparation in the background: one hand-out of positions to at most five workers.
  if (host_.spawn && host_.prepareMedia) {
    auto list = std::make_shared<const std::vector<PendingMedia>>(std::move(pending));
    // No more workers than videos, and at least one: 3 videos with importWorkers at 5 start 3
    // workers, and a setting of 0 still starts 1.
    const int workers = std::min<int>(static_cast<int>(list->size()), std::max(1, timings.importWorkers));
    // The workers outlive this call, so the list and both counters are shared pointers captured by
    // value.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto remaining = std::make_shared<std::atomic<int>>(workers);
    const std::string seriesName = name;
    for (int w = 0; w < workers; ++w) {
      host_.spawn([this, list, next, remaining, seriesName](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // The atomic increment gives each worker a different position, so no video is prepared
          // twice. The counter may run past the end of the list, which is why i is checked before
          // use.
          const size_t i = next->fetch_add(1);
          if (i >= list->size()) break;
          const PendingMedia& m = (*list)[i];
          log("Processing media " + std::to_string(i + 1) + "/" + std::to_string(list->size()) + ": " + m.vidPath);
          host_.prepareMedia(m.projectID, m.vidPath, stop);
        }
        // fetch_sub returns the value before the subtraction: three workers see 3, 2 and 1, so the
        // closing line is logged once, by the last to leave.
        if (remaining->fetch_sub(1) == 1) {
          log("Finished processing all " + std::to_string(list->size()) + " episodes for series '" + seriesName + "'");
        }
      });
    }
  }
  log("Created series '" + name + "' with " + std::to_string(ids.size()) + " episodes");
  return series;
}

// Groups projects that already exist. The series is stored first, then each project is pointed at
// it; one that cannot be updated is passed over and stays in the stored id list.
Series SeriesAutomation::CreateSeries(const std::string& name, const std::vector<std::string>& projectIds) {
  if (name.empty()) throw Error("series name is required");
  if (projectIds.empty()) throw Error("at least one project ID is required");
  const Series series = store().CreateSeries(name, projectIds);
  for (const std::string& id : projectIds) {
    try {
      store().UpdateProjectFields(id, [&](Project& p) { p.seriesId = series.id; });
    } catch (const std::exception&) {
    }
  }
  log("Created series '" + name + "' with " + std::to_string(projectIds.size()) + " projects (agent)");
  return series;
}

// The set of exports has its own mutex, apart from the mu_ that guards the run slot, so an export
// task can sign off without waiting for a run state change.
bool SeriesAutomation::exporting(const std::string& seriesId) const {
  std::lock_guard lock(exportMu_);
  return exporting_.count(seriesId) > 0;
}

// The series record goes last. When a project cannot be deleted the call throws with the record
// still there, so deletion can be tried again; episodes already gone are then logged as missing
// and skipped.
void SeriesAutomation::DeleteSeries(const std::string& seriesId) {
  const Series series = store().GetSeries(seriesId);
  // Deleting the projects under a running job would pull its files away mid-run.
  if (running(seriesId)) throw Error("该剧集正在自动处理中，请先停止后再删除");
  if (exporting(seriesId)) throw Error("该剧集正在批量导出中，请等待导出结束后再删除");
  for (const std::string& id : series.projectIds) {
    Project episode;
    try {
      episode = store().GetProject(id);
    } catch (const std::exception&) {
      log("Warning: project " + id + " in series " + seriesId + " was already missing");
      continue;
    }
    // Children go before their episode, because the episode's record is where their ids are
    // listed.
    for (const LangChild& c : episode.langChildren) {
      try {
        store().DeleteProject(c.projectId);
      } catch (const std::exception& e) {
        throw wrap("failed to delete language project " + c.projectId, e);
      }
    }
    try {
      store().DeleteProject(id);
    } catch (const std::exception& e) {
      throw wrap("failed to delete episode " + id, e);
    }
  }
  store().DeleteSeries(seriesId);
}

// Exports one project on the calling thread and reports failure by throwing; the batch loop in
// ExportSeries turns that into a failed item.
void SeriesAutomation::performSeriesItemExport(const std::string& projectId,
                                               const std::function<void(int, const std::string&)>& progress,
                                               const ExportOptions& options, std::stop_token stop,
                                               std::shared_ptr<const WriteFolder> into) {
  Project project;
  try {
    project = store().GetProject(projectId);
  } catch (const std::exception& e) {
    throw Error(std::string("获取项目失败: ") + e.what());
  }
  ValidateSeriesExportAudio(project, options);
  bool hasLines = false;
  // One usable line is enough. Background music lines do not count, and an untranslated line
  // counts if the original audio is used. A subtitleOnly project may pass without such a line.
  for (const SubtitleItem& s : project.subtitles) {
    if (s.isBgm) continue;
    if (!blank(s.textTranslated) || (options.useOriginalAudio && !blank(s.textOriginal))) {
      hasLines = true;
      break;
    }
  }
  if (!hasLines && !project.subtitleOnly) throw Error("没有翻译字幕");
  // Exports of one project run one after another, whoever started them.
  ProjectExportHold hold = holdProjectForExport(projectId, stop);
  // Loaded again because the wait for the hold may last as long as another export, and the first
  // copy can be out of date by then.
  project = store().GetProject(projectId);
  ExportPipeline pipeline = NewExportPipeline(&store(), host_.pipeline.log);
  // The stop token goes to both the ffmpeg runner and the pipeline's context, so a stop reaches a
  // running encode as well as the steps around it.
  pipeline.ffmpeg = pipeline.ffmpeg.withStop(stop);
  pipeline.ctx = Context().withStopToken(stop);
  pipeline.outputFolder = std::move(into);
  pipeline.RunExport(project, projectId, progress, options);
}

// Works in two phases. The caller's thread picks the folder and plans every output path, and
// errors there are thrown to the caller. A background task then exports the items one by one, and
// errors there are collected and sent with series:exportDone.
void SeriesAutomation::ExportSeries(const std::string& seriesId, const ExportOptions& options) {
  const std::vector<Project> episodes = GetSeriesProjects(seriesId);
  if (!host_.selectDirectory) throw Error("folder dialog not available");
  std::string dir;
  try {
    dir = host_.selectDirectory("选择批量导出目录", FolderUse::WriteInto);
  } catch (const std::exception& e) {
    throw wrap("选择目录失败", e);
  }
  if (dir.empty()) throw Error("未选择导出目录");
  // Held from here to the end of the batch: every episode goes into the very folder the dialog
  // returned (refused when it was swapped since), into language folders of the export's own made
  // and entered inside it without following a link. Folders there already keep their modes.
  const auto chosen = std::make_shared<const WriteFolder>(fs::path(dir));
  std::map<std::string, std::shared_ptr<const WriteFolder>> languageFolders;  // by folder name

  auto items = std::make_shared<std::vector<SeriesExportItem>>();
  auto itemFolders = std::make_shared<std::vector<std::shared_ptr<const WriteFolder>>>();
  std::set<std::string> taken;  // planned output paths, compared without regard to case
  for (size_t i = 0; i < episodes.size(); ++i) {
    const Project& e = episodes[i];
    const std::string episodeName = seriesEpisodeFileName(e.name);
    std::vector<std::pair<std::string, std::string>> targets;  // project id, language code
    // An episode with language children is exported through them and not itself. Without children
    // it is its own target, filed under its target language or, if that is empty, its source
    // language.
    if (!e.langChildren.empty()) {
      for (const LangChild& c : e.langChildren) targets.emplace_back(c.projectId, c.lang);
    } else {
      targets.emplace_back(e.id, e.tgtLang.empty() ? e.srcLang : e.tgtLang);
    }
    for (const auto& [pid, code] : targets) {
      const std::string lang = LangDisplayName(code);
      const std::string folderName = seriesSafeFolderName(lang);
      // A reference into the map, so the assignment below stores the folder for later items.
      // Languages that end up with the same folder name share one WriteFolder.
      std::shared_ptr<const WriteFolder>& languageFolder = languageFolders[folderName];
      if (!languageFolder) {
        try {
          languageFolder = std::make_shared<const WriteFolder>(chosen->ownSubfolder(folderName));
        } catch (const std::exception& e) {
          throw wrap("无法创建导出目录", e);
        }
      }
      const fs::path folder = languageFolder->path();
      // Two episodes with one stem (ep1.mp4, ep1.mkv) must not write one file.
      std::string stem = episodeName;
      fs::path out = folder / (stem + "." + options.format);
      // With format "mp4", ep1.mp4 and ep1.mkv in one language give "ep1.mp4" and "ep1 (2).mp4".
      // The check covers paths planned in this batch, not files already on disk.
      for (int n = 2; taken.count(lowerASCII(out.string())); ++n) {
        stem = episodeName + " (" + std::to_string(n) + ")";
        out = folder / (stem + "." + options.format);
      }
      taken.insert(lowerASCII(out.string()));
      SeriesExportItem item;
      // The index counts items over all languages, the episode number counts episodes: two
      // episodes with three languages each give indexes 1 to 6 and episode numbers 1 and 2.
      item.index = static_cast<int>(items->size()) + 1;
      item.projectId = pid;
      item.episodeNumber = static_cast<int>(i) + 1;
      item.episodeName = stem;
      item.lang = lang;
      item.outputPath = out.string();
      item.status = "pending";
      items->push_back(item);
      // Pushed together with the item, since the task looks up the folder by the item's position.
      itemFolders->push_back(languageFolder);
    }
  }
  if (items->empty()) throw Error("没有可导出的分集（需要先完成翻译或配音）");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& it : *items) list.push_back(toJson(it));
  emit("series:exportStart",
       {{"seriesId", seriesId}, {"totalCount", items->size()}, {"exportDir", dir}, {"items", list}});
  {
    std::lock_guard lock(exportMu_);
    // Marked before the task is handed over, because a quick task could otherwise erase the mark
    // before it was set and leave it behind for good.
    exporting_.insert(seriesId);
  }
  auto task = [this, items, itemFolders, options, seriesId, dir](std::stop_token stop) {
    const int total = static_cast<int>(items->size());
    int completedCount = 0, failedCount = 0;
    std::vector<std::string> errors;
    for (int k = 0; k < total; ++k) {
      SeriesExportItem& item = (*items)[k];
      item.status = "exporting";
      log("[ExportSeries] Exporting " + std::to_string(k + 1) + "/" + std::to_string(total) + ": " + item.episodeName +
          " (" + item.lang + ") project=" + item.projectId);
      // Holds the item and the counters by reference, so each event shows their values at the time
      // of the call, including the status changes made further down.
      auto progress = [&](int percent, const std::string& message) {
        emit("series:exportProgress", {{"seriesId", seriesId},
                                       {"current", k + 1},
                                       {"totalCount", total},
                                       {"episodeName", item.episodeName},
                                       {"lang", item.lang},
                                       {"item", toJson(item)},
                                       {"completedCount", completedCount},
                                       {"failedCount", failedCount},
                                       {"itemPercent", percent},
                                       {"message", message}});
      };
      progress(0, "正在检查导出素材");
      ExportOptions o = options;
      o.outputPath = item.outputPath;
      try {
        performSeriesItemExport(item.projectId, progress, o, stop, (*itemFolders)[k]);
        ++completedCount;
        item.status = "completed";
        log("[ExportSeries] Completed: " + item.lang + "/" + item.episodeName + "." + options.format);
        // completedCount already includes this item, so its percentage is sent as 0; a reader
        // adding the two would otherwise count the item twice.
        progress(0, "当前视频导出成功");
      } catch (const std::exception& e) {
        // A failed item does not end the batch. Its error goes into the item and into the list
        // sent at the end, and the loop moves on.
        ++failedCount;
        item.status = "failed";
        item.error = e.what();
        const std::string line = item.episodeName + "(" + item.lang + "): " + e.what();
        errors.push_back(line);
        log("[ExportSeries] Failed: " + line);
        progress(0, "当前视频导出失败，详见下方列表");
      }
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& it : *items) list.push_back(toJson(it));
    // With three items, no failure gives "completed", one failure "partial" and three "failed".
    const std::string status = failedCount == 0 ? "completed" : (completedCount > 0 ? "partial" : "failed");
    {
      std::lock_guard lock(exportMu_);
      // Taken out before the event is sent, so a listener that deletes the series in response is
      // not refused by DeleteSeries.
      exporting_.erase(seriesId);
    }
    emit("series:exportDone", {{"seriesId", seriesId},
                               {"status", status},
                               {"completedCount", completedCount},
                               {"failedCount", failedCount},
                               {"totalCount", total},
                               {"exportDir", dir},
                               {"errors", errors},
                               {"items", list}});
  };
  // No task will run to clear the mark, so it is cleared here; left in place, it would keep
  // DeleteSeries refusing this series.
  if (!host_.spawn || !host_.spawn(task)) {
    std::lock_guard lock(exportMu_);
    exporting_.erase(seriesId);
    throw Error("application is shutting down");
  }
}

}  // namespace tarvio
