// Narration of a generation project: the dubbing step of the stage machine (the voice cloner per
// scene, or test tones in mock mode), the monitor that turns the cloner's progress into the
// project's, the re-dubs of one or all scenes that the user starts, and the scene timeline.
#include <cmath>
#include <filesystem>

#include "generation/generation_files.h"
#include "generation/generation_scene_state.h"
#include "generation/native_video_generation_service.h"
#include "models/service_mode.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/ticker.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Gives every narrated scene a WAV in the project's audio folder, stores its path and length, and
// lays the scenes end to end on the timeline. generateAudio does this as a stage of a run for
// scenes that are not ready yet; the two Regenerate methods register their own task and finish in
// finishDubbingReview. With the cloner, both routes clone, copy, call storeDubbedScene and then
// recalculateSceneTimes, while a ticker publishes progress from the stored project. Scenes are
// addressed by index and ID from a snapshot read at the start, so later writes go through Update
// to the stored copy.
std::string dubbingText(const GenerationScene& s) {
  std::string t = gostr::trimSpace(s.TtsText);
  return t.empty() ? s.Narration : t;
}

// The scene's own voice wins over the project's. Only a truly empty path falls back, so a path of
// blanks counts as chosen here and is turned down later by generateAudio's trimmed check.
std::string sceneVoice(const GenerationProject& p, const GenerationScene& s) {
  return s.ReferenceVoicePath.empty() ? p.ReferenceVoicePath : s.ReferenceVoicePath;
}
std::string sceneModel(const GenerationProject& p, const GenerationScene& s) {
  return s.DubbingModel.empty() ? p.DubbingModel : s.DubbingModel;
}

// A re-dub's cloner file for one scene. When the cloner fails, the stored scene is marked failed
// with the cloner's text before the failure is reported as failurePrefix + that text.
std::string redubSceneAudio(const DigitalHumanVoiceCloner& clone, GenerationProjectManager& projects,
                            const Context& ctx, const std::string& id, const GenerationProject& project, size_t index,
                            const std::string& failurePrefix) {
  const GenerationScene& scene = project.Scenes[index];
  try {
    // Re-dubs pass "local" as the mode, whereas generateAudio passes the project's normalized
    // service mode.
    return clone(ctx, dubbingText(scene), sceneVoice(project, scene), sceneModel(project, scene), project.Language,
                 "local");
  } catch (const std::exception& e) {
    // Cancellation is checked first, so a clone that broke off because the task was cancelled is
    // not recorded as an error of the scene.
    NativeVideoGenerationService::contextErr(ctx);
    const std::string text = e.what();
    projects.Update(id, [&](GenerationProject& p) {
      GenerationScene& stored = generationSceneAt(p, index, scene.ID);
      stored.AudioStatus = kGenerationAssetError;
      stored.Error = text;
    });
    throw wrapText(failurePrefix + text, e);
  }
}

// Runs its function on scope exit, exceptions included. Locals are destroyed in reverse order, so
// a monitor guard declared after the task guard stops the ticker before the task is finished.
struct Cleanup {
  std::function<void()> f;
  ~Cleanup() {
    if (f) f();
  }
};

}  // namespace

// The measured length of a copied narration, in whole milliseconds; false when it is not usable
// (unreadable, or 0.1 s and shorter), so the scene keeps its previous length.
static bool measuredDuration(const FFmpegWrapper& ffmpeg, const std::string& target, int64_t& durationMS) {
  try {
    const double seconds = ffmpeg.GetAudioDuration(target);
    // The negated comparison also rejects NaN, and infinity is excluded because casting it to an
    // integer would be undefined.
    if (!(seconds > 0.1) || !std::isfinite(seconds)) return false;
    // Truncates instead of rounding: 2.3456 s is stored as 2345 ms.
    durationMS = static_cast<int64_t>(seconds * 1000);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Records a copied narration as the scene's audio. The file is measured before Update, so the
// probe does not run inside the update callback. Re-dubs pass invalidateDownstream as true because
// a render, subtitle and final video may already exist for the old narration; the run itself
// passes false.
void NativeVideoGenerationService::storeDubbedScene(const Context& ctx, const std::string& id, size_t index,
                                                    const std::string& sceneID, const std::string& target,
                                                    bool invalidateDownstream) {
  int64_t durationMS = 0;
  const bool measured = measuredDuration(ffmpeg, target, durationMS);
  projects->Update(id, [&](GenerationProject& p) {
    // Checked inside the update and before the first assignment, so a cancellation that arrives
    // during the copy or the measuring leaves the scene's fields as they were.
    if (p.Status == kGenerationStatusCanceled || ctx.cancelled()) throw Error(ErrCanceled);
    GenerationScene& s = generationSceneAt(p, index, sceneID);
    s.AudioStatus = kGenerationAssetReady;
    s.AudioPath = target;
    s.AudioSource = "generated";
    if (measured) s.DurationMS = durationMS;
    if (invalidateDownstream) {
      s.Error.clear();
      s.RenderStatus = kGenerationAssetDirty;
      s.RenderPath.clear();
      s.SubtitleStatus = kGenerationAssetDirty;
      s.SubtitlePath.clear();
      s.ComposedPath.clear();
      p.FinalVideoPath.clear();
    }
  });
}

void NativeVideoGenerationService::generateAudio(const Context& ctx, const std::string& id) {
  const GenerationProject project = projects->Get(id);
  bool allReady = true;
  for (const auto& s : project.Scenes) allReady = allReady && sceneAudioReady(s);
  // Leaves before setStage, so a run with nothing to narrate keeps its stage and progress and
  // needs no cloner.
  if (project.Scenes.empty() || allReady) return;

  setStage(id, kGenerationStageDubbing, 40, "正在生成配音", kGenerationStatusRunning);
  const fs::path audioDir = projects->ProjectDir(id) / "audio";
  makeFolders(audioDir);

  if (mockMode()) {
    for (size_t i = 0; i < project.Scenes.size(); ++i) {
      contextErr(ctx);
      const GenerationScene& s = project.Scenes[i];
      const std::string name = s.ID + ".wav";
      const std::string target = (audioDir / name).string();
      // An earlier tone is reused only if the scene is marked ready and the file still exists at
      // its expected path.
      if (!(s.AudioStatus == kGenerationAssetReady && fileExists(target))) {
        const FFmpegWrapper toner = ffmpegFor(ctx).withOutputFormatFor(name);
        WriteFolder(audioDir).replaceWith(name, [&](const std::string& tone) {
          // Each scene gets its own pitch, 20 Hz apart: the first 220, the fourth 280. The tone
          // lasts as long as the scene already does, so this branch stores no new length and
          // returns without recalculating the times.
          toner.GenerateTestAudio(tone, 220 + 20 * static_cast<int>(i), static_cast<double>(s.DurationMS) / 1000.0);
        });
      }
      projects->Update(id, [&](GenerationProject& p) {
        GenerationScene& stored = generationSceneAt(p, i, s.ID);
        stored.AudioStatus = kGenerationAssetReady;
        stored.AudioPath = target;
      });
    }
    return;
  }

  DigitalHumanVoiceCloner clone = cloner();
  if (!clone) throw Error("数字人配音服务未初始化");
  auto stopMonitor = startDubbingProgressMonitor(ctx, id, {});
  // Stops the ticker on every way out, including the throws in the loop below.
  Cleanup stop{stopMonitor};

  const std::string mode = NormalizeProjectMode(project.ServiceMode);
  const size_t n = project.Scenes.size();
  for (size_t i = 0; i < n; ++i) {
    contextErr(ctx);
    const GenerationScene& s = project.Scenes[i];
    // Finished scenes are skipped, so a run that is started again clones only what is still
    // lacking.
    if (sceneAudioReady(s)) continue;
    const std::string number = std::to_string(i + 1);
    try {
      // Integer arithmetic moves progress from 40 towards 55: with four scenes the third starts at
      // 40 + 15 * 2 / 4 = 47 and the last at 51. A failure to store this is ignored, since it
      // should not cost the narration.
      setStage(id, kGenerationStageDubbing, 40 + static_cast<int64_t>(15 * i / std::max<size_t>(n, 1)),
               "正在生成配音 " + number + "/" + std::to_string(n), kGenerationStatusRunning);
    } catch (const std::exception&) {
    }
    try {
      projects->Update(
          id, [&](GenerationProject& p) { generationSceneAt(p, i, s.ID).AudioStatus = kGenerationAssetRunning; });
    } catch (const std::exception&) {
    }
    const std::string voice = sceneVoice(project, s);
    const std::string model = sceneModel(project, s);
    // Checked when the scene's turn comes, so narrations stored for earlier scenes are kept when a
    // later scene has no voice or model.
    if (gostr::trimSpace(voice).empty() || gostr::trimSpace(model).empty()) {
      throw Error("分镜 " + number + " 尚未选择参考音色和配音模型");
    }
    std::string produced;
    try {
      produced = clone(ctx, dubbingText(s), voice, model, project.Language, mode);
    } catch (const std::exception& e) {
      throw wrapText("数字人配音生成第 " + number + " 个分镜失败: " + e.what(), e);
    }
    // The clone call can take long, so cancellation is checked again before its result is copied
    // into the project.
    contextErr(ctx);
    if (!fileExists(produced)) throw Error("分镜 " + number + " 的配音文件不存在");
    const std::string target = (audioDir / (s.ID + ".wav")).string();
    copyGenerationFile(produced, target);
    storeDubbedScene(ctx, id, i, s.ID, target, false);
  }
  // Done once after the loop, because a scene's start depends on the lengths of all scenes before
  // it.
  recalculateSceneTimes(id);
}

std::function<void()> NativeVideoGenerationService::startDubbingProgressMonitor(
    const Context& ctx, const std::string& id, const std::vector<std::string>& sceneIDs) {
  DigitalHumanVoiceProgress read = cloneProgressReader();
  // Without a progress reader the caller still gets a callable function, so it can stop the
  // monitor unconditionally.
  if (!read) return [] {};
  // Only the first ID is used; an empty list means that all scenes are counted.
  const std::string only = sceneIDs.empty() ? "" : sceneIDs.front();
  // Everything is captured by value because the ticks outlive this call. The service itself is
  // held as a bare pointer, so the returned function has to be called while the service still
  // exists.
  auto tick = [this, ctx, id, only, read] {
    if (ctx.done()) return;
    DigitalHumanVoiceProgressReport report;
    try {
      report = read();
    } catch (const std::exception&) {
      return;
    }
    GenerationProject p;
    try {
      p = projects->Get(id);
    } catch (const std::exception&) {
      return;
    }
    // A tick that finds the project in another stage or no longer running writes nothing, so it
    // does not pull the display back to dubbing.
    if (p.Status != kGenerationStatusRunning || p.Stage != kGenerationStageDubbing) return;
    int64_t count = 0;
    int64_t ready = 0;
    for (const auto& s : p.Scenes) {
      if (!only.empty() && s.ID != only) continue;
      ++count;
      if (s.AudioStatus == kGenerationAssetReady) ++ready;
    }
    // The number shown is the scene in work, capped at the total: one of four ready gives 2/4, and
    // four of four gives 4/4 instead of 5/4.
    const std::string text =
        "配音 " + std::to_string(std::min(ready + 1, count)) + "/" + std::to_string(count) + " · " + report.message;
    const double progress = std::clamp(report.progress, 0.0, 99.0);
    // Finished scenes plus the fraction of the current one, scaled to 15 points. With one of four
    // ready and the cloner at 50, the share is 15 * 1.5 / 4 = 5.625, which shows as 45.
    const double share =
        15.0 * (static_cast<double>(ready) + progress / 100.0) / static_cast<double>(std::max<int64_t>(count, 1));
    // The cap matters once all scenes are ready while the cloner still reports progress: one ready
    // scene of one at 99 would give 69 without it.
    const int64_t value = std::min<int64_t>(40 + static_cast<int64_t>(std::trunc(share)), 54);
    try {
      setStage(id, kGenerationStageDubbing, value, text, kGenerationStatusRunning);
    } catch (const std::exception&) {
    }
  };
  auto ticker = std::make_shared<Ticker>(dubbingMonitorInterval, tick);
  // The returned function shares ownership of the ticker and so keeps it alive after this method
  // has returned.
  return [ticker] { ticker->stop(); };
}

// The execution mode is checked before anything is registered, so a refusal there leaves no task
// behind. The caller must run finish, which both re-dubs do through a Cleanup.
NativeVideoGenerationService::DubbingTask NativeVideoGenerationService::beginDubbingTask(const std::string& id) {
  checkExecutionMode(id);
  auto [ctx, finish] = registerTask(id, "该项目正在生成");
  return {ctx, finish};
}

// Settles the project after a re-dub: failed with the error text, or waiting for the user's
// review. The result is passed by reference so that a failure to enter the review replaces it and
// the caller rethrows it.
void NativeVideoGenerationService::finishDubbingReview(const std::string& id, std::exception_ptr& result) {
  try {
    const GenerationProject p = projects->Get(id);
    // A cancelled project keeps its state; the caller still rethrows whatever result holds.
    if (p.Status == kGenerationStatusCanceled) return;
  } catch (const std::exception&) {
  }
  if (result) {
    const std::string text = errorText(result);
    try {
      updateProjectAndEmit(id, [&](GenerationProject& p) {
        p.Status = kGenerationStatusFailed;
        p.Error = text;
        p.Message = text;
        for (auto& s : p.Scenes) {
          // Scenes that never got their new audio go from running to dirty. A scene that
          // redubSceneAudio marked with an error keeps that status.
          if (s.AudioStatus == kGenerationAssetRunning) s.AudioStatus = kGenerationAssetDirty;
        }
      });
    } catch (const std::exception& e) {
      log("[Generation] project=" + id + " failed to store the re-dub failure: " + e.what());
    }
    return;
  }
  try {
    waitForReview(id, "配音已生成，请试听确认");
  } catch (...) {
    result = std::current_exception();
  }
}

// Re-dubs one scene with the settings in the snapshot. All checks come before the task is
// registered, so a refused request changes nothing in the project.
void NativeVideoGenerationService::RegenerateSceneDubbing(const std::string& id, const std::string& sceneID) {
  DigitalHumanVoiceCloner clone = cloner();
  if (!clone) throw Error("数字人配音服务未初始化");
  const GenerationProject project = projects->Get(id);
  if (project.Status == kGenerationStatusRunning) throw Error("cannot regenerate dubbing while generation is running");
  size_t index = 0;
  while (index < project.Scenes.size() && project.Scenes[index].ID != sceneID) ++index;
  if (index == project.Scenes.size()) throw Error("scene not found");
  const GenerationScene scene = project.Scenes[index];
  const std::string voice = sceneVoice(project, scene);
  const std::string model = sceneModel(project, scene);
  if (voice.empty() || model.empty()) throw Error("请先设置参考音色和配音模型");

  DubbingTask task = beginDubbingTask(id);
  Cleanup finishTask{task.finish};
  setStage(id, kGenerationStageDubbing, 40, "正在重新生成本段配音", kGenerationStatusRunning);

  std::exception_ptr result;
  {
    // The inner block ends the monitor before finishDubbingReview runs, so a late tick cannot
    // write over the review or failure state.
    auto stopMonitor = startDubbingProgressMonitor(task.ctx, id, {sceneID});
    Cleanup stop{stopMonitor};
    try {
      try {
        projects->Update(id, [&](GenerationProject& p) {
          generationSceneAt(p, index, sceneID).AudioStatus = kGenerationAssetRunning;
        });
      } catch (const std::exception&) {
      }
      const std::string produced = redubSceneAudio(clone, *projects, task.ctx, id, project, index, "配音生成失败: ");
      contextErr(task.ctx);
      if (!fileExists(produced)) throw Error("生成的配音文件不存在");
      const fs::path audioDir = projects->ProjectDir(id) / "audio";
      std::error_code ec;
      makeFolders(audioDir, ec);
      const std::string target = (audioDir / (sceneID + ".wav")).string();
      copyGenerationFile(produced, target);
      storeDubbedScene(task.ctx, id, index, sceneID, target, true);
      recalculateSceneTimes(id);
    } catch (...) {
      // Held back instead of thrown on, so that the project's state is settled first; the rethrow
      // follows at the end.
      result = std::current_exception();
    }
  }
  finishDubbingReview(id, result);
  if (result) std::rethrow_exception(result);
}

void NativeVideoGenerationService::RegenerateAllSceneDubbing(const std::string& id) {
  DigitalHumanVoiceCloner clone = cloner();
  if (!clone) throw Error("数字人配音服务未初始化");
  const GenerationProject project = projects->Get(id);
  if (project.Status == kGenerationStatusRunning) throw Error("cannot regenerate dubbing while generation is running");
  if (project.Scenes.empty()) throw Error("没有可配音的分镜");
  // Asks for the project-wide voice and model even if the scenes have their own.
  if (project.ReferenceVoicePath.empty() || project.DubbingModel.empty()) throw Error("请先设置参考音色和配音模型");

  DubbingTask task = beginDubbingTask(id);
  Cleanup finishTask{task.finish};
  setStage(id, kGenerationStageDubbing, 40, "正在重新生成全部配音", kGenerationStatusRunning);

  std::exception_ptr result;
  {
    std::function<void()> stopMonitor = [] {};
    // Captures the variable by reference, so it calls the empty function until the real monitor is
    // assigned further down, and the monitor's stop after that.
    Cleanup stop{[&stopMonitor] { stopMonitor(); }};
    try {
      try {
        // All scenes leave the ready state up front. The monitor starts only after this, so it
        // does not count the old narrations as finished.
        projects->Update(id, [](GenerationProject& p) {
          for (auto& s : p.Scenes) {
            s.AudioStatus = kGenerationAssetRunning;
            s.AudioPath.clear();
          }
        });
      } catch (const std::exception&) {
      }
      const fs::path audioDir = projects->ProjectDir(id) / "audio";
      std::error_code ec;
      makeFolders(audioDir, ec);
      stopMonitor = startDubbingProgressMonitor(task.ctx, id, {});
      // The first failure ends the loop. Scenes stored before it keep their new narration.
      for (size_t i = 0; i < project.Scenes.size(); ++i) {
        contextErr(task.ctx);
        const GenerationScene& s = project.Scenes[i];
        const std::string number = std::to_string(i + 1);
        const std::string produced =
            redubSceneAudio(clone, *projects, task.ctx, id, project, i, "分镜 " + number + " 配音生成失败: ");
        contextErr(task.ctx);
        if (!fileExists(produced)) throw Error("分镜 " + number + " 的配音文件不存在");
        const std::string target = (audioDir / (s.ID + ".wav")).string();
        copyGenerationFile(produced, target);
        storeDubbedScene(task.ctx, id, i, s.ID, target, true);
      }
      recalculateSceneTimes(id);
    } catch (...) {
      result = std::current_exception();
    }
  }
  finishDubbingReview(id, result);
  if (result) std::rethrow_exception(result);
}

// Lays the scenes end to end in the order they are stored, without looking at OrderIndex. Lengths
// of 2345 and 1500 ms give 0 to 2.345 s and 2.345 to 3.845 s. It has to run after any change of a
// scene's length.
void NativeVideoGenerationService::recalculateSceneTimes(const std::string& id) {
  projects->Update(id, [](GenerationProject& p) {
    double t = 0;
    for (auto& s : p.Scenes) {
      s.StartTime = t;
      t += static_cast<double>(s.DurationMS) / 1000.0;
      s.EndTime = t;
    }
  });
}

}  // namespace tarvio
