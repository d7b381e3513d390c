#include "media/media_preparation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "models/project.h"
#include "platform/bindings.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

std::string percentMessage(const char* prefix, double percent) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s %.0f%%", prefix, percent);
  return buf;
}

// Only a file that was read and holds no sound counts; a probe that cannot read the file leaves
// the extraction's own error standing.
bool hasNoAudioStream(const FFmpegWrapper& ffmpeg, const std::string& input) {
  try {
    ffmpeg.ValidateAudioStream(input);
    return false;
  } catch (const std::exception& e) {
    return isError(e, ErrNoAudioStream);
  }
}

}  // namespace

std::string localMediaInput(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

std::string EnsureProjectThumbnail(ProjectManager& store, const std::string& projectId, const FFmpegWrapper& ffmpeg) {
  Project p = store.GetProject(projectId);
  const fs::path folder = fs::absolute(store.EnsureProjectDirectory(projectId));
  const fs::path target = folder / kThumbnailFile;
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0) return target.string();

  std::string source;
  for (const std::string& candidate : {p.proxyVideoPath, p.videoPath}) {
    if (!candidate.empty() && fs::is_regular_file(localMediaInput(candidate), ec)) {
      source = localMediaInput(candidate);
      break;
    }
  }
  if (source.empty()) return "";

  // Written beside the target and renamed over it once whole, so a run cut short leaves nothing a
  // later sweep would not remove.
  try {
    WriteFolder(folder).replaceWith(
        kThumbnailFile,
        [&](const std::string& tmp) {
          CombinedRun run = ffmpeg.runFFmpeg({"-i", source, "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "4", "-f",
                                              "image2", "-c:v", "mjpeg", "-y", tmp});
          if (!run.ok()) throw Error(*run.error);
          struct stat st {};
          if (::stat(tmp.c_str(), &st) != 0 || st.st_size == 0) throw Error("no frame written");
        },
        FileMode{0644, false});
  } catch (const Error& e) {
    throw wrap("failed to make thumbnail", e);
  }
  return target.string();
}

MediaPreparationService::MediaPreparationService(FFmpegWrapper ffmpeg, ProjectManager* projectManager, LogFunc logFn)
    : ffmpeg_(std::move(ffmpeg)), projectManager_(projectManager), logFn_(logFn ? std::move(logFn) : noLog()) {}

MediaPreparationService NewMediaPreparationService(ProjectManager* projectManager, LogFunc logFn) {
  return MediaPreparationService(NewFFmpegWrapper(), projectManager, std::move(logFn));
}

void MediaPreparationService::PrepareMediaWithProgress(const std::string& projectId, const std::string& videoPath,
                                                       const MediaProgressFunc& progress, std::stop_token stop) const {
  const FFmpegWrapper ffmpeg = ffmpeg_.withStop(stop);
  auto report = [&progress](double percent, const std::string& message) {
    if (progress) progress(message, percent);
  };
  // Each result is stored on its own as soon as it exists; a failed store does not stop the
  // preparation (the file is still there for the next step), but it is logged.
  auto store = [&](const char* what, const std::function<void(Project&)>& change) {
    try {
      projectManager_->UpdateProjectFields(projectId, change);
    } catch (const std::exception& e) {
      logFn_(std::string("[MediaPreparation] Failed to store ") + what + " for project " + projectId + ": " + e.what());
    }
  };
  // The output of a failed step is incomplete: nothing may mistake it for a result.
  auto removeOutput = [&](const fs::path& file) {
    std::error_code ec;
    removeMadeFile(file, ec);
    if (ec) {
      logFn_("[MediaPreparation] Failed to remove incomplete " + file.string() + ": " + ec.message());
    }
  };

  report(2, "正在读取视频信息...");
  if (!projectManager_) throw Error("failed to get project: project store not available");
  try {
    projectManager_->GetProject(projectId);
  } catch (const std::exception& e) {
    throw wrap("failed to get project", e);
  }
  fs::path folder;
  try {
    folder = fs::absolute(projectManager_->EnsureProjectDirectory(projectId));
  } catch (const std::exception& e) {
    throw wrap("failed to create project directory", e);
  }
  // The path may come from outside the application (the agent names files by text); FFmpeg reads it
  // only as a local file.
  const std::string input = localMediaInput(videoPath);
  double duration = 0;
  try {
    duration = ffmpeg.GetVideoDuration(input);
  } catch (const std::exception& e) {
    throw wrap("failed to get video duration", e);
  }
  store("duration", [duration](Project& p) {
    p.duration = duration;
    p.sourceDuration = duration;
  });

  report(6, "正在生成预览视频...");
  const fs::path proxy = folder / kProxyVideoFile;
  // Each output is made beside its name and renamed over it once whole: a link at the name is
  // replaced, never written through, and a cut-off run leaves no half file under it.
  try {
    const FFmpegWrapper proxyMaker = ffmpeg.withOutputFormatFor(proxy.filename().string());
    replaceFileWith(proxy, [&](const std::string& out) {
      proxyMaker.GenerateProxyVideoWithProgress(
          input, out, [&](double p) { report(6 + 0.78 * p, percentMessage("正在生成预览视频", p)); }, duration);
    });
  } catch (const std::exception& e) {
    removeOutput(proxy);
    throw wrap("failed to generate proxy video", e);
  }
  store("proxy video path", [&proxy](Project& p) { p.proxyVideoPath = proxy.string(); });

  report(85, "正在提取视频音频...");
  const fs::path audio = folder / kOriginalAudioFile;
  const ProgressFunc audioProgress = [&](double p) { report(85 + 0.14 * p, percentMessage("正在提取视频音频", p)); };
  const FFmpegWrapper audioMaker = ffmpeg.withOutputFormatFor(audio.filename().string());
  bool silent = false;
  try {
    replaceFileWith(audio, [&](const std::string& out) {
      audioMaker.ExtractAudioWithProgress(input, out, audioProgress, duration);
    });
  } catch (const std::exception& e) {
    removeOutput(audio);
    if (stop.stop_requested() || !hasNoAudioStream(ffmpeg, input)) throw wrap("failed to extract audio", e);
    // Screen recordings and stock footage often have no sound. The later steps expect the working
    // WAV, so the video gets silence of its own length instead of a failed import.
    logFn_("[MediaPreparation] No audio stream in the video of project " + projectId + ", writing " +
           std::to_string(duration) + " s of silence");
    try {
      replaceFileWith(audio, [&](const std::string& out) {
        audioMaker.GenerateSilentAudioWithProgress(out, duration, audioProgress);
      });
    } catch (const std::exception& failure) {
      removeOutput(audio);
      throw wrap("failed to extract audio", failure);
    }
    silent = true;
  }
  // The interface tells the user at once, and speech analysis refuses such a video up front.
  store("original audio path", [&audio, silent](Project& p) {
    p.oriAudioPath = audio.string();
    p.noAudioStream = silent;
  });

  const std::string status = projectManager_->MarkMediaReadyIfPending(projectId);
  if (status != kStatusMediaReady && status != kStatusAnalyzed) {
    logFn_("[MediaPreparation] Prepared media for project " + projectId + ", keeping status=" + status);
  }
  report(100, "视频加载完成");
}

void runProjectMediaPreparation(const MediaPreparationService& service, ProjectManager& store,
                                const std::string& projectId, const std::string& videoPath,
                                const MediaPreparationReport& report, std::stop_token stop) {
  auto emit = [&report](const std::string& name, const nlohmann::json& payload) {
    if (report.events) report.events->emit(name, payload);
  };
  double last = 0;
  MediaProgressFunc progress = [&](const std::string& message, double percent) {
    if (stop.stop_requested()) throw Error(ErrCanceled);
    last = percent;
    emit("project:mediaPreparationProgress",
         {{"projectId", projectId}, {"status", "processing"}, {"progress", percent}, {"message", message}});
  };

  try {
    service.PrepareMediaWithProgress(projectId, videoPath, progress, stop);
  } catch (const std::exception& e) {
    // Whatever failed once the close began may be the close's doing (a killed FFmpeg, a probe cut
    // short): the project is left as it was, to be prepared again at the next start.
    if (stop.stop_requested()) return;
    emit("project:mediaPreparationProgress", {{"projectId", projectId},
                                              {"status", "failed"},
                                              {"progress", last},
                                              {"message", "视频加载失败"},
                                              {"error", e.what()}});
    if (report.handleProcessingError) report.handleProcessingError(projectId, e.what());
    return;
  }

  emit("project:mediaPreparationProgress",
       {{"projectId", projectId}, {"status", "completed"}, {"progress", 100}, {"message", "视频加载完成"}});
  std::string status = kStatusMediaReady;
  try {
    Project p = store.GetProject(projectId);
    if (!p.status.empty()) status = p.status;
  } catch (const std::exception&) {
    // An unreadable project still ends its preparation as media_ready for the interface.
  }
  emit("project:status", {{"projectId", projectId}, {"status", status}});
}

}  // namespace tarvio
