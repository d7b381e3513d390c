// The render pass: every selected scene whose clip is missing is rendered by its renderer into a
// silent video of the scene's length, checked (size, rate, length) and merged with its narration
// into renders/<scene id>.mp4. A few workers share the jobs, each renderer type bounded by its own
// semaphore; the first failure stops the pass and the renders still running.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "generation/generation_files.h"
#include "generation/generation_renderer_selection.h"
#include "generation/generation_source_errors.h"
#include "generation/hyperframes_wrapper.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// The scene is a copy taken when the pass began. Changes go to the stored project instead, where
// the zero-based index and the scene id together find the scene again.
struct renderJob {
  size_t index = 0;
  GenerationScene scene;
  std::string path;
};

// Places of one renderer type; a wait ends early when the pass ends.
class renderSemaphore {
 public:
  explicit renderSemaphore(int places) : free_(places) {}
  // Returns false only when the pass has stopped and no place is free; a free place is taken even
  // after a stop. Each true must be matched by one release.
  bool acquire(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One place came free, so one waiter is enough. Notifying after the lock is dropped spares
    // that waiter from blocking on it at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

// Gives the messages two decimals, where std::to_string would print six.
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Runs f when the scope ends, by return or by exception. Since it runs in a destructor, f must not
// throw, and a copy of the object would run it a second time.
struct Cleanup {
  std::function<void()> f;
  ~Cleanup() {
    if (f) f();
  }
};

}  // namespace

void validateGenerationRender(const FFmpegWrapper& ffmpeg, const std::string& video, int64_t durationMS) {
  ffmpeg.ValidateVideoStream(video);
  const auto [w, h] = ffmpeg.GetVideoResolution(video);
  if (w != kGenerationWidth || h != kGenerationHeight) {
    throw Error("输出尺寸为 " + std::to_string(w) + "x" + std::to_string(h) + "，需要 " +
                std::to_string(kGenerationWidth) + "x" + std::to_string(kGenerationHeight));
  }
  const double rate = ffmpeg.GetVideoFrameRate(video);
  // Leaves room for fractional rates: 29.97 against a wanted 30 differs by 0.03 and passes.
  if (std::fabs(rate - kGenerationFPS) > 0.1) {
    throw Error("输出帧率为 " + fixed2(rate) + "，需要 " + std::to_string(kGenerationFPS) + " FPS");
  }
  const double actual = ffmpeg.GetVideoDuration(video);
  const double target = static_cast<double>(durationMS) / 1000.0;
  // The larger allowance wins. A 2 second scene may be off by 0.5 s, as 20 percent would be just
  // 0.4 s; a 10 second scene may be off by 2 s, so 8 to 12 s pass. The two meet at 2.5 s.
  if (std::fabs(actual - target) > std::max(0.5, target * 0.2)) {
    throw Error("输出时长 " + fixed2(actual) + " 秒与目标 " + fixed2(target) + " 秒不一致");
  }
}

// Blocks until its workers have ended, then throws the first failure. An empty sceneIDs selects
// every scene, and a null llm turns off the repair of failed Manim scenes.
void NativeVideoGenerationService::renderScenesWithLLM(const Context& ctx, const std::string& id,
                                                       const std::shared_ptr<GenerationLLM>& llm,
                                                       const std::vector<std::string>& sceneIDs) {
  const GenerationProject project = projects->Get(id);
  const fs::path dir = projects->ProjectDir(id);
  const fs::path renders = dir / "renders";
  makeFolders(renders);

  std::vector<renderJob> jobs;
  for (size_t i = 0; i < project.Scenes.size(); ++i) {
    const GenerationScene& s = project.Scenes[i];
    if (!sceneIDs.empty() && std::find(sceneIDs.begin(), sceneIDs.end(), s.ID) == sceneIDs.end()) continue;
    const std::string number = std::to_string(i + 1);
    // The id becomes a file name below, so it must be a plain UUID. A throw in this loop comes
    // before a worker has started.
    if (!generationIDValid(s.ID)) throw Error("渲染阶段，分镜 " + number + "：场景标识无效");
    if (!s.SourcePath.empty() && !pathInside(s.SourcePath, dir)) {
      throw Error("渲染阶段，分镜 " + number + "：源码路径超出项目目录");
    }
    const std::string path = (renders / (s.ID + ".mp4")).string();
    // Both must hold for a scene to be skipped: one marked ready whose file was deleted is
    // rendered again.
    if (s.RenderStatus != kGenerationAssetReady || !fileExists(path)) jobs.push_back({i, s, path});
  }
  if (jobs.empty()) return;

  // A context of its own lets a failure stop this pass's renders without ending ctx, which is
  // asked separately at the end.
  auto [pass, cancelPass] = ctx.withCancel();
  auto registry = rendererRegistry();
  std::map<std::string, std::shared_ptr<renderSemaphore>> semaphores;
  for (const auto& cap : registry->List()) {
    try {
      auto r = registry->Get(cap.type);
      // A renderer that reports 0 still gets one place; with none, its jobs would wait until the
      // pass ended. A renderer that Get refuses gets no semaphore, and its jobs fail at their own
      // Get.
      semaphores[cap.type] = std::make_shared<renderSemaphore>(std::max(1, r->Concurrency()));
    } catch (const std::exception&) {
    }
  }

  const size_t total = project.Scenes.size();
  // Captures the locals of this function by reference, so the workers must be joined before it
  // returns.
  auto job = [&, pass = pass](const renderJob& j) {
    const int k = static_cast<int>(j.index + 1);
    const std::string number = std::to_string(k);
    const GenerationScene& scene = j.scene;
    const std::string& type = scene.RendererType;
    // A failure of a stopped pass is no failure of the scene: it is redone by the next pass.
    auto failScene = [&](const Error& failure, const std::exception& cause) {
      contextErr(pass);
      // The scene stores the bare cause, while the error thrown on to the caller can also name the
      // stage and the scene number.
      markSceneError(id, j.index, scene.ID, cause.what(), "render");
      throw failure;
    };

    setStage(id, kGenerationStageRender, 55, "正在渲染分镜 " + number + "/" + std::to_string(total),
             kGenerationStatusRunning);
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& s = generationSceneAt(p, j.index, scene.ID);
      s.RenderStatus = kGenerationAssetRunning;
      s.RenderProgress = 0;
    });
    if (scene.SourceStatus != kGenerationAssetReady || !fileExists(scene.SourcePath)) {
      throw Error("渲染阶段，分镜 " + number + "，" + type + "：源码尚未就绪；请重新生成该分镜");
    }
    std::shared_ptr<SceneRenderer> renderer;
    try {
      renderer = registry->Get(type);
    } catch (const std::exception& e) {
      failScene(wrapText("渲染阶段，分镜 " + number + "，" + type + "：" + e.what(), e), e);
    }
    std::string source;
    try {
      source = readGenerationFile(scene.SourcePath);
    } catch (const std::exception&) {
      throw Error("渲染阶段，分镜 " + number + "，" + type + "：读取源码失败");
    }
    // The runtime version is part of the hash, so it can differ from the stored one though the
    // source text is the same. Failing to store the new value doesn't stop the render.
    const std::string hash = generationSourceHash(project, source, renderer->RuntimeVersion(), scene);
    if (hash != scene.SourceHash) {
      try {
        projects->Update(id, [&](GenerationProject& p) { generationSceneAt(p, j.index, scene.ID).SourceHash = hash; });
      } catch (const std::exception&) {
      }
    }

    // Turns "<id>.mp4" into "<id>.silent.mp4", which keeps the renderer away from the finished
    // clip.
    const std::string silent = fs::path(j.path).replace_extension(".silent.mp4").string();
    SceneRenderRequest req;
    req.ProjectID = id;
    req.SceneID = scene.ID;
    req.SourcePath = scene.SourcePath;
    req.OutputPath = silent;
    req.DurationMS = scene.DurationMS;
    req.Width = kGenerationWidth;
    req.Height = kGenerationHeight;
    req.FPS = kGenerationFPS;
    req.OnProgress = [this, id, index = j.index, sceneID = scene.ID, k](int64_t percent) {
      try {
        updateProjectAndEmit(id, [&](GenerationProject& p) {
          // A report that comes after the project has stopped running, or after the scene left the
          // running state, changes nothing.
          if (p.Status != kGenerationStatusRunning) return;
          GenerationScene& s = generationSceneAt(p, index, sceneID);
          if (s.RenderStatus != kGenerationAssetRunning) return;
          // Progress never falls and stops at 99: with 40 stored, a report of 35 keeps 40 and one
          // of 100 gives 99. The value 100 is written only after the merge.
          s.RenderProgress = std::max(s.RenderProgress, std::min<int64_t>(percent, 99));
          p.Stage = kGenerationStageRender;
          p.Message = "正在生成画面 " + std::to_string(k) + "/" + std::to_string(p.Scenes.size()) + " · 当前画面 " +
                      std::to_string(s.RenderProgress) + "%";
        });
      } catch (const std::exception&) {
      }
    };

    try {
      // Done before a place is taken, so a source that is refused holds up no other render.
      renderer->ValidateSource(pass, req);
    } catch (const std::exception& e) {
      failScene(generationSceneFailure("源码校验阶段", k, type, e), e);
    }

    std::shared_ptr<renderSemaphore> sem;
    if (auto it = semaphores.find(type); it != semaphores.end()) sem = it->second;
    // A failed acquire has to leave by the exception here, since the cleanup below would otherwise
    // give back a place never taken.
    if (sem && !sem->acquire(pass.stopToken())) contextErr(pass);
    // The place is held to the end of the job, through the check and the merge. Cleanups run in
    // reverse order, so the temporary videos are removed before it is given back.
    Cleanup releasePlace{[sem] {
      if (sem) sem->release();
    }};

    Cleanup removeSilent{[silent] {
      std::error_code ec;
      removeMadeFile(silent, ec);
    }};
    SceneRenderResult result;
    try {
      try {
        result = renderer->Render(pass, req);
      } catch (const Error& e) {
        // Without a model, or for another renderer, the original error goes on to the outer
        // handler, which marks the scene failed.
        if (type != kGenerationRendererManimCE || !llm) throw;
        result = repairAndRenderManimScene(pass, id, j.index, scene.ID, *renderer, req, e, *llm);
      }
    } catch (const std::exception& e) {
      failScene(generationSceneFailure("渲染阶段", k, type, e), e);
    }
    // An empty path means the renderer wrote to the requested one. Both cleanups then name the
    // same file, and the second removal's error code is ignored.
    const std::string video = result.outputPath.empty() ? silent : result.outputPath;
    Cleanup removeVideo{[video] {
      std::error_code ec;
      removeMadeFile(video, ec);
    }};
    try {
      validateGenerationRender(ffmpegFor(pass), video, scene.DurationMS);
    } catch (const std::exception& e) {
      failScene(wrapText("渲染校验阶段，分镜 " + number + "，" + type + "：" + e.what(), e), e);
    }
    if (scene.AudioStatus != kGenerationAssetReady || !fileExists(scene.AudioPath)) {
      throw Error("scene " + number + " narration is not ready");
    }
    // The merge writes beside the scene's render and replaces it only once whole, so a failed or
    // cancelled re-render leaves the earlier good one in place.
    const fs::path target(j.path);
    // The merge writes under a working name, so the output format is taken from the target's name
    // instead.
    const FFmpegWrapper merger = ffmpegFor(pass).withOutputFormatFor(target.filename().string());
    try {
      WriteFolder(target.parent_path()).replaceWith(target.filename().string(), [&](const std::string& merged) {
        merger.MergeVideoAudioToDuration(video, scene.AudioPath, merged,
                                         static_cast<double>(scene.DurationMS) / 1000.0);
      });
    } catch (const Error& e) {
      failScene(e, e);
    } catch (const std::exception& e) {
      // Any other failure marks the scene failed too, never leaves it running.
      failScene(wrapText(e.what(), e), e);
    }
    // Marked ready only once the clip is in place, which lets the next pass skip this scene.
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& s = generationSceneAt(p, j.index, scene.ID);
      s.RenderStatus = kGenerationAssetReady;
      s.RenderProgress = 100;
      s.RenderPath = j.path;
      s.Error.clear();
    });
  };

  // Jobs are handed out in scene order; none is taken once the pass has ended, so after the first
  // failure no further job starts.
  std::mutex mu;
  size_t next = 0;
  std::exception_ptr firstFailure;
  auto worker = [&, pass = pass, cancelPass = cancelPass] {
    for (;;) {
      const renderJob* j = nullptr;
      {
        std::lock_guard lock(mu);
        // Testing and taking happen under one lock, so no two workers get the same job.
        if (pass.done() || next >= jobs.size()) return;
        j = &jobs[next++];
      }
      try {
        job(*j);
      } catch (...) {
        std::lock_guard lock(mu);
        // Renders stopped by cancelPass throw as well; keeping only the first exception stops them
        // from hiding the cause.
        if (!firstFailure) {
          firstFailure = std::current_exception();
          cancelPass();
        }
        return;
      }
    }
  };
  // Two jobs with a limit of 4 give two threads, and a limit of 0 still gives one.
  const size_t workers = std::min(jobs.size(), static_cast<size_t>(std::max(1, generationRenderConcurrency())));
  {
    // The threads join when this block ends, so firstFailure can be read below without the lock.
    std::vector<std::jthread> threads;
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
  }
  cancelPass();
  if (firstFailure) std::rethrow_exception(firstFailure);
  // When ctx ends between jobs, the workers return without a failure; this line then reports the
  // end instead of letting the pass look complete.
  contextErr(ctx);
}

}  // namespace tarvio
