// Bound methods of exports: video exports queued for the one export worker (its loop lives here
// too), their status, and the subtitle files and editor drafts the local AI server makes.
#include "app/app_export.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "config/language_names.h"
#include "dubbing/duration_review.h"
#include "export/editor_draft_export.h"
#include "export/export_audio_check.h"
#include "export/export_lock.h"
#include "export/export_pipeline.h"
#include "export/export_queue.h"
#include "media/media_handover.h"
#include "media/media_preparation.h"
#include "models/free_json.h"
#include "platform/bind.h"
#include "platform/fonts.h"
#include "projects/project_manager.h"
#include "subtitles/ass_writer.h"
#include "subtitles/subtitle_file_export.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/lexical_path.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

constexpr auto kSRTTimeout = std::chrono::seconds(30);
constexpr auto kDraftTimeout = std::chrono::seconds(120);

ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

ExportQueue& queue(App& app) {
  if (!app.exportQueue) throw Error("export queue not available");
  return *app.exportQueue;
}

std::string aiServerURL(App& app) {
  return app.configManager ? app.configManager->GetConfig().EffectiveAIServiceURL()
                           : AppConfig().EffectiveAIServiceURL();
}

// A project has something to burn in: a spoken line with a translation (or, for the original
// sound, with its original text), unless it is subtitle-only.
bool hasExportSubtitles(const Project& p, bool useOriginalAudio) {
  if (p.subtitleOnly) return true;
  for (const SubtitleItem& item : p.subtitles) {
    if (item.isBgm) continue;
    if (!gostr::trimSpace(item.textTranslated).empty()) return true;
    if (useOriginalAudio && !gostr::trimSpace(item.textOriginal).empty()) return true;
  }
  return false;
}

// The queue's record comes before its event; a vanished task cannot happen for the worker's own.
template <class F>
void updateQueue(App& app, F&& f) {
  try {
    f(queue(app));
  } catch (const std::exception& e) {
    app.log(std::string("[Export] queue update ignored: ") + e.what());
  }
}

void failTask(App& app, const std::string& taskId, const std::string& projectId, const std::string& error) {
  updateQueue(app, [&](ExportQueue& q) { q.FailTask(taskId, error); });
  app.emit("export:status",
           json{{"taskId", taskId}, {"projectId", projectId}, {"status", "failed"}, {"progress", 0}, {"error", error}});
}

// The folder the local AI server reads a project from, once the project's dubbed durations pass
// review.
fs::path reviewedProjectFolder(App& app, const std::string& projectId) {
  ProjectManager& pm = store(app);
  const Project project = pm.GetProject(projectId);
  ValidateDurationReviewForExport(project, pm, app.logFunc());
  try {
    return fs::absolute(pm.EnsureProjectDirectory(projectId));
  } catch (const std::exception& e) {
    throw Error(std::string("获取项目目录失败: ") + e.what());
  }
}

}  // namespace

void refreshExportLanguageNames(App& app, const std::string& projectId) {
  std::string lang;
  try {
    const Project p = store(app).GetProject(projectId);
    lang = p.tgtLang.empty() ? p.srcLang : p.tgtLang;
  } catch (const std::exception& e) {
    app.log("[Export] Failed to refresh language display names for " + projectId + ": " + e.what());
    return;
  }
  if (lang.empty() || HasLanguageDisplayName(lang)) return;
  try {
    app.bindings().call("GetSupportedLanguages", json::array({"clone"}));
  } catch (const std::exception& e) {
    app.log("[Export] Failed to refresh language display names for " + lang + ": " + e.what());
  }
}

void checkExportFormat(const std::string& format) {
  const bool plain = format.size() <= 8 &&
                     std::all_of(format.begin(), format.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!plain) throw Error("不支持的导出格式: " + quoteGo(format));
}

std::string ExportVideo(App& app, const std::string& projectId, const ExportOptions& requested) {
  ExportOptions options = requested;
  checkExportFormat(options.format);
  options.outputMustBeNew = false;
  if (!options.outputPath.empty()) {
    const WriteTarget target = app.pathGrants.checkWriteTarget(options.outputPath);
    options.outputPath = target.path().string();
    options.outputMustBeNew = target.mustBeNew;
  }
  ProjectManager& pm = store(app);
  // 1.
  const Project project = pm.GetProject(projectId);
  // 2.
  if (!project.seriesId.empty()) ValidateSeriesExportAudio(project, options);
  // 3.
  if (!options.useOriginalAudio) ValidateDurationReviewForExport(project, pm, app.logFunc());
  // 4.
  refreshExportLanguageNames(app, projectId);
  // 5.
  return queue(app).AddTask(projectId, options);
}

void performExport(App& app, const std::string& taskId, const std::string& projectId, const ExportOptions& options,
                   std::stop_token stop) {
  // 1.
  updateQueue(app, [&](ExportQueue& q) { q.UpdateTaskStatus(taskId, "processing", 10); });
  app.emit("export:status",
           json{{"taskId", taskId}, {"projectId", projectId}, {"status", "processing"}, {"progress", 10}});

  // Exports of one project run one after another (the series export takes the same lock); a
  // project another kind of job holds is refused with the busy registry's text.
  ProjectExportHold hold;
  try {
    hold = holdProjectForExport(projectId, stop);
  } catch (const std::exception& e) {
    failTask(app, taskId, projectId, e.what());
    return;
  }

  // 2. A copy of the stored record, read once the lock is held.
  Project project;
  try {
    project = store(app).GetProject(projectId);
  } catch (const std::exception& e) {
    failTask(app, taskId, projectId, std::string("Failed to get project: ") + e.what());
    return;
  }
  // 3.
  if (!hasExportSubtitles(project, options.useOriginalAudio)) {
    failTask(app, taskId, projectId, "项目还没有翻译字幕，请先执行翻译获取字幕后再导出");
    return;
  }
  // 4.
  ExportPipeline pipeline = NewExportPipeline(app.projectManager.get(), app.logFunc());
  // A closing application ends the run: its FFmpeg children are killed at once.
  pipeline.ffmpeg = pipeline.ffmpeg.withStop(stop);
  pipeline.ctx = Context().withStopToken(stop);
  // 5.
  int lastProgress = -1;
  std::string lastMessage;
  auto onProgress = [&](int percent, const std::string& message) {
    if (percent == lastProgress && message == lastMessage) return;
    lastProgress = percent;
    lastMessage = message;
    updateQueue(app, [&](ExportQueue& q) { q.UpdateTaskStatus(taskId, "processing", percent); });
    app.emit("export:status", json{{"taskId", taskId},
                                   {"projectId", projectId},
                                   {"status", "processing"},
                                   {"progress", percent},
                                   {"message", message}});
  };
  // 6.
  std::string output;
  try {
    output = pipeline.RunExport(project, projectId, onProgress, options);
  } catch (const std::exception& e) {
    // 7.
    failTask(app, taskId, projectId, e.what());
    return;
  }
  hold.release();
  // 8.
  updateQueue(app, [&](ExportQueue& q) { q.CompleteTask(taskId, output); });
  app.emit("export:completed", json(taskId));
  app.emit("export:status", json{{"taskId", taskId},
                                 {"projectId", projectId},
                                 {"status", "completed"},
                                 {"progress", 100},
                                 {"resultUrl", output}});
}

void App::startExportWorker(std::stop_token stop) {
  if (!exportQueue) return;
  while (!stop.stop_requested()) {
    std::optional<ExportTask> task = exportQueue->WaitNextPendingTask(stop);
    if (!task) continue;
    log("Processing export task " + task->id + " for project " + task->projectId);
    performExport(*this, task->id, task->projectId, task->options, stop);
  }
}

json ExportSRT(App& app, const std::string& projectId, const std::string& language) {
  // The language code becomes part of the subtitle file's name; none at all asks for the source.
  const bool code = language.size() <= 16 && std::all_of(language.begin(), language.end(), [](unsigned char c) {
                      return std::isalnum(c) != 0 || c == '-' || c == '_';
                    });
  if (!code) throw Error("无效的语言代码: " + quoteGo(language));
  const fs::path folder = reviewedProjectFolder(app, projectId);
  if (language == "auto") {
    json out = json::object();
    try {
      const auto files = ExportAvailableSubtitleFiles(folder.string());
      out["files"] = files.empty() ? json(nullptr) : json(toSortedJson(toJson(files)));
      out["error"] = "";
    } catch (const SubtitleExportError& e) {
      out["files"] = e.written().empty() ? json(nullptr) : json(toSortedJson(toJson(e.written())));
      out["error"] = e.what();
    } catch (const std::exception& e) {
      out["files"] = nullptr;
      out["error"] = e.what();
    }
    return out;
  }
  return requestServerSRT(NewLocalAIHTTPClient(kSRTTimeout), aiServerURL(app), folder.string(), language);
}

void checkDraftName(const std::string& name) {
  if (!name.empty() && !isPlainName(name)) throw Error(std::string(kDraftNameText) + ": " + name);
}

jianyingBatchResponse postJianyingBatch(App& app, const std::vector<jianyingExportItem>& items) {
  for (const jianyingExportItem& item : items) checkDraftName(item.project_name);
  return postJianyingBatch(NewLocalAIHTTPClient(kDraftTimeout), aiServerURL(app), items);
}

namespace {

// The AI server makes the draft from the project's folder and reads its video: the video is checked
// as real media first.
void checkDraftVideo(const Project& project) {
  if (!project.videoPath.empty()) checkMediaHandOver(localMediaInput(project.videoPath), MediaNeed::Video);
}

}  // namespace

std::string ExportToJianying(App& app, const std::string& projectId, const std::string& projectName) {
  checkDraftName(projectName);
  checkDraftVideo(store(app).GetProject(projectId));
  const fs::path folder = reviewedProjectFolder(app, projectId);
  return jianyingDraftPath(postJianyingBatch(app, {jianyingExportItem{folder.string(), projectName}}));
}

std::vector<jianyingBatchRow> ExportToJianyingBatch(App& app, const std::vector<std::string>& projectIds,
                                                    const std::vector<std::string>& projectNames) {
  if (projectIds.empty()) throw Error("没有要导出的项目");
  for (const std::string& name : projectNames) checkDraftName(name);
  ProjectManager& pm = store(app);
  std::vector<jianyingExportItem> items;
  for (size_t i = 0; i < projectIds.size(); ++i) {
    const std::string& id = projectIds[i];
    const Project project = pm.GetProject(id);
    try {
      ValidateDurationReviewForExport(project, pm, app.logFunc());
      checkDraftVideo(project);
    } catch (const Error& e) {
      throw wrap("项目 " + id, e);
    }
    fs::path folder;
    try {
      folder = fs::absolute(pm.EnsureProjectDirectory(id));
    } catch (const std::exception& e) {
      throw Error("获取项目 " + id + " 目录失败: " + e.what());
    }
    items.push_back(jianyingExportItem{folder.string(), i < projectNames.size() ? projectNames[i] : ""});
  }
  return jianyingBatchRows(projectIds, postJianyingBatch(app, items));
}

void registerExportBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "ExportVideo", {"projectId", "options"},
             [&app](const std::string& projectId, const ExportOptions& o) { return ExportVideo(app, projectId, o); });
  bindMethod(b, "GetExportStatus", {"taskId"},
             [&app](const std::string& taskId) { return toJson(queue(app).GetTask(taskId)); });
  bindMethod(b, "ExportSRT", {"projectId", "lang"},
             [&app](const std::string& projectId, const std::string& lang) { return ExportSRT(app, projectId, lang); });
  // The font size is accepted for the page's sake; the draft has its own styles.
  bindMethod(b, "ExportToJianying", {"projectId", "projectName", "fontSize"},
             [&app](const std::string& projectId, const std::string& projectName, int64_t) {
               return ExportToJianying(app, projectId, projectName);
             });
  bindMethod(b, "ExportToJianyingBatch", {"projectIds", "projectNames"},
             [&app](const std::vector<std::string>& ids, const std::vector<std::string>& names) {
               return toJson(ExportToJianyingBatch(app, ids, names));
             });
  // The one face an export burns a line in (see withFacesByScript), so the editor's preview draws
  // the line in that face too rather than in the browser's mix of faces.
  bindMethod(b, "GetSubtitleFontFamily", {"preferred", "text"},
             [](const std::string& preferred, const std::string& text) {
               return platform::fontFamilyForText(preferred.empty() ? "Arial" : preferred, text);
             });
  // The lines an export writes for a line of text (see burntLines): the font size for a 1080-line
  // frame as the line has it, else the export's (24 when below 1); its width in per cent of the frame.
  // The previews draw these lines, so a line breaks on screen where it breaks in the video.
  bindMethod(b, "GetSubtitleBurnLines", {"text", "fontSize", "width", "frameWidth", "frameHeight"},
             [](const std::string& text, int64_t fontSize, double width, int64_t frameWidth, int64_t frameHeight) {
               const auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 16)); };
               return burntLines(text, fontSize >= 1 ? clamp(fontSize) : 24, width, clamp(frameWidth),
                                 clamp(frameHeight));
             });
}

}  // namespace tarvio
