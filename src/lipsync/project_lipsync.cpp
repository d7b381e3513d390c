// The whole-project lip-sync run:
//  1. plan the dubbed timeline on one global frame grid (the frame rate of the fitted segments);
//  2. build the 48 kHz driver voice (dubbed speech only) and the frame-exact driver video;
//  3. submit both to the digital-human service under the dubbing GPU workflow's token;
//  4. poll the task every tick until it ends;
//  5. accept the result only after the frame check, finishing it to the exact frame count.
// Every step is saved in lipsync_state.json first, so a run cut off anywhere resumes where it stood.
#include "lipsync/project_lipsync.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>

#include "ai/local_ai_auth.h"
#include "dubbing/dubbing_timeline.h"
#include "dubbing/duration_review.h"
#include "lipsync/lipsync_service.h"
#include "media/playback_preview.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/parallel.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultServiceURL = "http://127.0.0.1:11224";
constexpr int kQueryFailureLimit = 15;

std::string fixed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

int64_t totalFrames(double end, double fps) { return static_cast<int64_t>(std::ceil(end * fps - 0.0000001)); }

bool isFinalFailure(const std::string& status) {
  return status == "error" || status == "failed" || status == "stopped" || status == "canceled" ||
         status == "cancelled";
}

constexpr const char* kTimelinePrefix = "lipsync-timeline-";
constexpr const char* kResultName = "lipsync-video.mp4";

// A new folder "lipsync-timeline-<random>" in the project folder; it stays (the run's records name
// what is in it).
fs::path makeTimelineFolder(const fs::path& folder) {
  const WriteFolder into(folder);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const std::string name = kTimelinePrefix + std::string(suffix);
    if (into.newSubfolder(name)) return folder / name;
  }
  throw Error("mkdirtemp " + (folder / (kTimelinePrefix + std::string("*"))).string() + ": " + systemErrorText(EEXIST));
}

// Whether a driver file the state names lies where a run puts one: directly in a
// "lipsync-timeline-<suffix>" folder directly in the project folder, named without "." or "..".
// The finished video goes beside the driver video, so a state file that came with a project (a
// downloaded one) can name no other folder to write into.
bool inTimelineFolder(const std::string& path, const fs::path& folder) {
  const fs::path file(path);
  if (!file.is_absolute() || file != file.lexically_normal() || !file.has_filename()) return false;
  const fs::path work = file.parent_path();
  const std::string name = work.filename().string();
  return work.parent_path() == folder && name.size() > std::strlen(kTimelinePrefix) &&
         name.rfind(kTimelinePrefix, 0) == 0;
}

// A probe of the wrapper, which ends with the run: cut short, it fails with the context's error.
template <class F>
auto probe(const Context& ctx, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    ctx.check();
    throw;
  }
}

struct Driver {
  std::string video;
  std::string voice;
  double fps = 0;
  int64_t frames = 0;
  double duration = 0;
};

// Builds the driver voice and video of the project in a new working folder. Nothing is recorded
// here: the caller records the files only once both exist and passed their checks, so a half-built
// or rejected driver is never taken for a usable one by a later run.
Driver prepareDriver(const Context& ctx, const FFmpegWrapper& ff, const Project& project, const fs::path& folder,
                     const ProjectLipSyncProgress& report) {
  if (std::optional<Error> review = ValidateDurationReview(project)) throw *review;
  const double fps = probe(ctx, [&] { return ff.GetVideoFrameRate(project.subtitles.front().segAdjustVideoPath); });
  ProjectLipSyncPlan plan = projectLipSyncPlan(project, fps);

  const fs::path work = makeTimelineFolder(folder);
  Driver d;
  d.fps = fps;
  d.video = (work / "driver-video.mp4").string();
  d.voice = (work / "driver-voice.wav").string();

  report("正在按统一时间轴合成纯人声（不含背景声）", 5);
  double end = project.duration;
  for (AudioClipInfo& clip : plan.clips) {
    ctx.check();
    const double measured = probe(ctx, [&] { return ff.GetAudioDuration(clip.FilePath); });
    if (measured - clip.Duration > 0.002) {
      throw Error("配音超过槽位 " + fixed("%.6f", measured - clip.Duration) +
                  "s，停止合成以避免截断对白: " + clip.FilePath);
    }
    clip.Duration = std::max(clip.Duration, measured);
    end = std::max(end, clip.StartTime + measured);
  }
  d.frames = totalFrames(end, fps);
  plan.slots.back().EndFrame = d.frames;
  d.duration = static_cast<double>(d.frames) / fps;

  // The voice and the picture are independent, so the mix (one thread, a second or two) runs beside
  // the picture's encodes instead of before them. Either one failing stops the other, and the run
  // ends with the error that came first.
  report("正在按全局帧边界拼接驱动视频", 12);
  auto [both, stopBoth] = ctx.withCancel();
  std::mutex firstMu;
  std::exception_ptr first;
  forEachConcurrently(2, 2, [&, &both = both, &stopBoth = stopBoth](std::size_t i) {
    try {
      if (i == 0) {
        mixLipSyncTimelineAudio(ff, both, plan.clips, d.voice, d.duration, 2);
      } else {
        prepareLipSyncTimelineVideo(ff, both, plan.slots, d.video, fps);
      }
    } catch (...) {
      {
        std::lock_guard lock(firstMu);
        if (!first) first = std::current_exception();
      }
      stopBoth();
    }
  });
  if (first) {
    // Cut off from outside, either task may have seen it first in its own words (an encoder killed
    // mid-piece); the run ends as cancelled all the same, as it does between the steps.
    ctx.check();
    std::rethrow_exception(first);
  }
  return d;
}

}  // namespace

ProjectLipSyncPlan projectLipSyncPlan(const Project& project, double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) throw Error("无效帧率");
  for (const Track& track : project.tracks) {
    if (track.type != "video") continue;
    for (const Clip& clip : track.clips) {
      if (!managedMainVideoClip(project, track, clip)) {
        throw Error("精准对口型需要完整配音时间轴，检测到手工裁剪或变速的视频轨，请先恢复完整主视频轨");
      }
    }
  }
  std::vector<SubtitleItem> items = project.subtitles;
  std::stable_sort(items.begin(), items.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });
  const double end = dubbedTimelineEnd(items);
  if (!(end > 0) || !std::isfinite(end) || std::abs(end - project.duration) > 0.002) {
    throw Error("工程与配音时间轴长度不一致，请先完成时间轴适配");
  }

  ProjectLipSyncPlan plan;
  plan.frames = totalFrames(end, fps);
  double previousEnd = 0;
  int64_t previousFrame = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SubtitleItem& s = items[i];
    if (std::isnan(s.startTime) || std::isnan(s.endTime) || s.startTime >= s.endTime ||
        std::abs(s.startTime - previousEnd) > 0.001) {
      throw Error("片段 " + s.id + " 时间轴有缺口、重叠或无效时间，禁止猜测对齐");
    }
    if (!usablePreviewFile(s.segAdjustVideoPath)) throw Error("缺少适配后视频: " + s.id);
    // A slot starts where the previous one ended, not at its own rounded start: neighbours that
    // meet within a millisecond may straddle a frame boundary, and the grid must stay unbroken.
    const int64_t endFrame = i + 1 == items.size() ? plan.frames : std::llround(s.endTime * fps);
    if (previousFrame < endFrame) {
      plan.slots.push_back(lipSyncSlot{s.segAdjustVideoPath, previousFrame, endFrame});
      previousFrame = endFrame;
    }
    if (!s.isBgm) {
      if (s.needsRedub || !usablePreviewFile(s.cloneAudioAdjustPath)) throw Error("片段 " + s.id + " 尚未完成配音");
      plan.clips.push_back(AudioClipInfo{s.cloneAudioAdjustPath, s.startTime, 0, s.endTime - s.startTime, 1});
    }
    previousEnd = s.endTime;
  }
  if (plan.clips.empty() || plan.slots.empty()) throw Error("没有可驱动的配音或视频");
  return plan;
}

bool CanReuseProjectLipSyncDubbing(const Project& project, const fs::path& folder) {
  try {
    const ProjectLipSyncState state = readProjectLipSync(folder);
    if (!state.enabled || state.revision.empty()) return false;
    if (projectLipSyncRevision(project) != state.revision) return false;
    return !ValidateDurationReview(project).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void RunProjectLipSync(const Context& ctx, const Project& project, const fs::path& folder,
                       const std::string& serviceURL, const std::string& workflowToken,
                       const ProjectLipSyncProgress& progress, const LogFunc& log) {
  RunProjectLipSync(ctx, project, folder, serviceURL, workflowToken, progress, log, ProjectLipSyncRunOptions{});
}

void RunProjectLipSync(const Context& ctx, const Project& project, const fs::path& projectFolder,
                       const std::string& serviceURL, const std::string& workflowToken,
                       const ProjectLipSyncProgress& progress, const LogFunc& log,
                       const ProjectLipSyncRunOptions& options) {
  auto report = [&progress](const std::string& message, double percent) {
    if (progress) progress(message, percent);
  };
  auto note = [&log](const std::string& message) {
    if (log) log(message);
  };
  if (project.subtitles.empty()) throw Error("没有可驱动的配音时间轴");
  ctx.check();
  // The service works in this folder and every recorded path lies in it: absolute, so neither the
  // service nor a later run depends on the working directory.
  const fs::path folder = fs::absolute(projectFolder).lexically_normal();

  const std::string revision = projectLipSyncRevision(project);
  const ProjectLipSyncState stored = readProjectLipSync(folder);
  ProjectLipSyncState state;
  state.enabled = true;
  state.status = "preparing";
  state.revision = revision;
  if (stored.revision == revision && stored.enabled) state = stored;  // resume
  const std::string label = projectLipSyncProfileLabel();
  if (state.renderProfile != label) {
    state.renderProfile = label;
    state.taskId.clear();
    state.resultPath.clear();
    state.status = "preparing";
  }

  // Probes end with the run too, not only the steps that take the context.
  const FFmpegWrapper ff = NewFFmpegWrapper().withStop(ctx.stopToken());
  LipSyncService service;
  service.BaseURL = serviceURL.empty() ? kDefaultServiceURL : serviceURL;
  service.workflowToken = workflowToken;
  service.client = NewLocalAIHTTPClient(std::chrono::seconds(30));
  service.logFn = log;
  bool finalStatus = false;  // the service's task ended: its models may be released afterwards
  auto releaseIfFinal = [&] {
    if (!finalStatus) return;
    try {
      service.releaseAfterTimeline();
    } catch (const std::exception& e) {
      note(std::string("[WholeLipSync] WARNING: 结果保留，但显存清理失败: ") + e.what());
    }
  };

  try {
    if (state.status == "ready" && usablePreviewFile(state.resultPath) && usablePreviewFile(state.voicePath)) {
      report("整段对口型结果仍有效", 100);
      return;
    }
    if (state.status == "ready") {
      state.status = "preparing";
      state.taskId.clear();
    }
    state.error.clear();
    if (state.taskId.empty()) state.status = "preparing";
    saveProjectLipSync(folder, state);

    if (!inTimelineFolder(state.videoPath, folder) || !inTimelineFolder(state.voicePath, folder) ||
        !usablePreviewFile(state.videoPath) || !usablePreviewFile(state.voicePath)) {
      const Driver d = prepareDriver(ctx, ff, project, folder, report);
      state.fps = d.fps;
      state.frames = d.frames;
      state.duration = d.duration;
      state.videoPath = d.video;
      state.voicePath = d.voice;
      saveProjectLipSync(folder, state);
    }

    if (state.taskId.empty()) {
      report("正在交接显存并提交整段精准对口型", 20);
      LipSyncRequest req;
      req.ProjectPath = folder.string();
      req.AudioPath = state.voicePath;
      req.VideoPath = state.videoPath;
      const LipSyncResponse accepted = service.StartLipSync(req);
      if (accepted.TaskID.empty()) throw Error("数字人服务未返回任务编号");
      state.taskId = accepted.TaskID;
      state.status = "processing";
      saveProjectLipSync(folder, state);
    }

    // Ticks at fixed steps from here, like a ticker: a slow query drops the ticks it overran.
    int failures = 0;
    const auto interval = std::max(options.pollInterval, std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now() + interval;
    while (true) {
      ctx.sleepFor(next - std::chrono::steady_clock::now());
      ctx.check();
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += interval;

      LipSyncProgressResponse reply;
      try {
        reply = service.GetProgress(state.taskId);
      } catch (const std::exception& e) {
        if (isError(e, errLipSyncTaskNotFound)) {
          state.taskId.clear();
          throw;
        }
        if (++failures >= kQueryFailureLimit) {
          throw wrap("对口型查询中断，任务可能仍在运行，保留任务编号供恢复", e);
        }
        continue;
      }
      failures = 0;
      report(reply.Message, std::min(reply.Progress, 100.0) * 0.75 + 20);

      if (reply.Status == "success" || reply.Status == "completed") {
        finalStatus = true;
        report("正在校验帧数与时长，移除数字人临时音轨", 96);
        const std::string work = fs::path(state.videoPath).parent_path().filename().string();
        state.resultPath = (folder / work / kResultName).string();
        try {
          // The service's answer is taken in only from the project's own folder, as a regular file
          // of one name: never a file elsewhere it names, nor one a link leads to anywhere on the
          // way. It is opened once, beneath the folder, and FFmpeg reads that very file.
          const std::string refused = "数字人服务返回的结果不在工程文件夹中: " + reply.ResultPath;
          const SourceFile result = openInsideFolder(folder, reply.ResultPath, kMaxMediaSourceBytes, refused);
          if (hasOtherNames(result.fd())) throw Error(refused);
          // Made through the writer in the driver's folder, entered without following a link: a
          // link at the result's name is replaced, never written through, and a finish that fails
          // leaves whatever was there.
          const FFmpegWrapper finisher = ff.withOutputFormatFor(kResultName);
          WriteFolder(folder).ownSubfolder(work).replaceWith(kResultName, [&](const std::string& output) {
            finishLipSyncVideo(finisher, ctx, result.readerPath(), output, state.frames, state.fps);
          });
        } catch (const std::exception& e) {
          // Cut off by the application's exit, the result is still the service's to hand over:
          // the next run polls the same task and finishes it instead of rendering again.
          if (!isError(e, ErrCanceled) && !isError(e, ErrDeadlineExceeded)) state.taskId.clear();
          throw;
        }
        state.status = "ready";
        state.error.clear();
        saveProjectLipSync(folder, state);
        note("[WholeLipSync] ready project=" + project.id + " frames=" + std::to_string(state.frames) +
             " fps=" + fixed("%.8f", state.fps) + " duration=" + fixed("%.6f", state.duration) +
             " voice=" + state.voicePath + " video=" + state.resultPath);
        report("整段精准对口型完成", 100);
        break;
      }
      if (isFinalFailure(reply.Status)) {
        finalStatus = true;
        state.taskId.clear();
        throw Error("整段对口型失败，配音已保留: " + reply.Message);
      }
    }
  } catch (const std::exception& e) {
    state.error = e.what();
    if (state.taskId.empty()) state.status = "failed";
    try {
      saveProjectLipSync(folder, state);
    } catch (const std::exception& saveError) {
      note(std::string("[WholeLipSync] state not saved after failure: ") + saveError.what());
    }
    releaseIfFinal();
    throw;
  }
  releaseIfFinal();
}

void installProjectLipSyncHook() {
  ProjectLipSyncHook hook;
  hook.run = [](const Context& ctx, const Project& project, const fs::path& folder, const std::string& serviceURL,
                const std::string& workflowToken, const ProjectLipSyncProgress& progress, const LogFunc& log) {
    RunProjectLipSync(ctx, project, folder, serviceURL, workflowToken, progress, log);
  };
  hook.canReuseDubbing = CanReuseProjectLipSyncDubbing;
  hook.setEnabled = SetProjectLipSyncEnabled;
  setProjectLipSyncHook(std::move(hook));
}

}  // namespace tarvio
