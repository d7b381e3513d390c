/*
 * Renders a scene by running Manim as a Python child process inside a bubblewrap sandbox. Render
 * works in a private folder beside the output: it copies the source in, tries the sandbox, runs
 * Manim, searches the media folder for the video and copies that over the requested path. The free
 * functions build the two argument lists, the time limit and the failure log. ValidateSource and
 * Render refuse to work until the runtime manager reports ready, so EnsureRuntime has to succeed
 * first.
 */
#include "generation/manim_renderer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "generation/generation_files.h"
#include "generation/generation_manim_validation.h"
#include "generation/generation_process.h"
#include "generation/generation_render_progress.h"
#include "models/generation_project.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/process.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/quote.h"
#include "util/time_util.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// Limits the child output quoted in error messages; the failure log receives the captured output
// untrimmed.
constexpr size_t kFailureOutputTail = 1800;
// 250 × 1024 × 1024, reported as an estimate even when the runtime is already installed.
constexpr int64_t kManimDownloadSize = 262144000;

// A bare file name such as "out.mp4" has an empty parent, which is turned into the current folder.
std::string dirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Go's WalkDir: the root, then each folder's entries in lexical order, depth first.
bool walkFor(const fs::path& dir, const std::function<bool(const fs::path&, bool)>& visit) {
  // Entries are collected first because a directory iterator gives no fixed order. Sorting makes
  // the first match the same on each run.
  std::vector<fs::path> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path());
  if (ec) throw Error("open " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& p : names) {
    std::error_code sec;
    // The status is taken without following links, so a link to a folder counts as a plain entry
    // and cannot lead the walk outside the tree or into a loop.
    const bool isDir = fs::is_directory(fs::symlink_status(p, sec));
    // A true from the visitor ends the whole walk, as each level passes it up at once.
    if (visit(p, isDir)) return true;
    if (isDir && walkFor(p, visit)) return true;
  }
  return false;
}

// 2500 ms at 24 fps gives 60000 / 1000 = 60 frames; fractions are cut off, so 1990 ms gives 47.
// The product is formed in 128 bits and then limited to the int64_t range. The result is used for
// progress, not for the render itself.
int64_t manimExpectedFrames(int64_t durationMS, int64_t fps) {
  __int128 frames = static_cast<__int128>(durationMS) * fps / 1000;
  if (frames > INT64_MAX) return INT64_MAX;
  if (frames < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(frames);
}

}  // namespace

// A null manager is accepted: Capability then reports the renderer as unavailable, and the methods
// that need the runtime throw.
ManimCESceneRenderer::ManimCESceneRenderer(std::shared_ptr<ManimRuntimeManager> runtime)
    : runtime_(std::move(runtime)) {}

std::string ManimCESceneRenderer::Type() { return kGenerationRendererManimCE; }

std::string ManimCESceneRenderer::RuntimeVersion() { return std::string("manimce@") + kManimVersion; }

RendererCapability ManimCESceneRenderer::Capability() {
  RendererCapability c;
  c.type = kGenerationRendererManimCE;
  c.name = "ManimCE 数学动画";
  if (!runtime_) {
    c.available = false;
    c.requiresDownload = true;
    c.unavailableReason = "ManimCE 运行时管理器未配置";
    c.capabilities = {"manim"};
    return c;
  }
  ManimRuntimeStatus st = runtime_->Status();
  // Available means the machine is supported, not that the runtime is installed. A supported
  // machine without it shows as available with a download required.
  c.available = st.Supported;
  c.requiresDownload = !st.Ready;
  c.estimatedDownloadSize = kManimDownloadSize;
  if (!st.Supported) c.unavailableReason = st.Message;
  c.capabilities = {"manim", "formula", "geometry", "plot"};
  return c;
}

void ManimCESceneRenderer::EnsureRuntime(const Context& ctx, const RendererInstallProgress& progress) {
  if (!runtime_) throw Error("ManimCE 运行时管理器未配置");
  runtime_->Ensure(ctx, progress);
}

// Checks readiness before the source, so a missing runtime is not mistaken for a bad scene. Render
// does not call this; a caller that wants the source checked must do so beforehand.
void ManimCESceneRenderer::ValidateSource(const Context&, const SceneRenderRequest& req) {
  if (!runtime_) throw Error("ManimCE 运行时管理器未配置");
  if (!runtime_->Status().Ready) throw Error("ManimCE 数学动画环境尚未就绪");
  std::string text;
  try {
    text = readGenerationFile(req.SourcePath);
  } catch (const std::exception& e) {
    throw wrap("读取 Manim 源码失败", e);
  }
  validateGenerationManimSource(text);
}

// These arguments follow the Python interpreter. The output name "rendered" is what
// findManimRender looks for as rendered.mp4, scene.py is the copy Render makes, and the last item
// must match the class the prompt demands. Media goes under the work folder because the sandbox
// leaves that folder writable.
std::vector<std::string> manimRenderArguments(const std::string& workDir, int64_t width, int64_t height, int64_t fps) {
  return {"-m",
          "manim",
          "render",
          "--renderer",
          "cairo",
          "--format",
          "mp4",
          "--media_dir",
          workDir + "/media",
          "--resolution",
          std::to_string(width) + "," + std::to_string(height),
          "--frame_rate",
          std::to_string(fps),
          "--disable_caching",
          "--output_file",
          "rendered",
          workDir + "/scene.py",
          "GeneratedScene"};
}

std::chrono::milliseconds manimRenderTimeLimit(int64_t durationMS) {
  // Computed in 128 bits: a huge stored duration must not wrap into a short limit.
  __int128 ms = static_cast<__int128>(durationMS) * 10 + 120000;
  // Ten times the scene's length plus two minutes, held between 5 and 20 minutes. A 10 s scene
  // computes to 220000 and is raised to 300000, a 60 s scene gets 720000, and from 108 s on the
  // upper bound applies.
  ms = std::clamp<__int128>(ms, 300000, 1200000);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::vector<std::string> manimConfinementArguments(const std::string& workDir,
                                                   const std::vector<std::string>& readOnly) {
  // Bubblewrap applies mounts in order and later ones cover earlier ones, so the read-only root
  // must come first. Unsharing everything also cuts off the network, and the child dies with its
  // parent.
  std::vector<std::string> args = {
      "--unshare-all", "--die-with-parent", "--new-session", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
      "/proc",         "--tmpfs",           "/tmp"};
  // Bound again after the fresh /tmp, which would otherwise hide a runtime folder lying beneath
  // it. The writable work folder follows last for the same reason.
  for (const auto& dir : readOnly) {
    if (dir.empty()) continue;
    args.insert(args.end(), {"--ro-bind", dir, dir});
  }
  // bubblewrap adds PWD (the work folder) to the closed environment; nothing else is added.
  args.insert(args.end(), {"--bind", workDir, workDir, "--chdir", workDir, "--"});
  return args;
}

// The log lies in the output folder, outside the work folder, so it survives the cleanup after a
// failed render. It lists Manim's arguments without the sandbox options around them.
std::string writeManimRenderLog(const std::string& outputDir, const std::string& sceneID, const std::string& pythonPath,
                                const std::string& sourcePath, const std::vector<std::string>& args,
                                const std::string& output, const std::string& failure) {
  const std::string path = (fs::path(outputDir) / (sceneID + ".manim.log")).string();
  std::string quoted = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) quoted += " ";
    // Each argument is quoted separately, so a path containing spaces still reads as one argument.
    quoted += quoteGo(args[i]);
  }
  quoted += "]";
  std::string text = "ManimCE render debug log\n";
  text += "Timestamp: " + timeutil::rfc3339Nano() + "\n";
  text += "Source: " + sourcePath + "\n";
  text += "Python: " + pythonPath + "\n";
  text += "Arguments: " + quoted + "\n";
  text += "Result: " + failure + "\n";
  text += "\nCommand output:\n";
  text += output;
  // The empty test must come first, since back() on an empty string is undefined.
  if (output.empty() || output.back() != '\n') text += "\n";
  writeGenerationFile(path, text, 0644);
  return path;
}

// Manim nests its output in subfolders below the media folder, so the video is searched for by
// name. A missing media folder is an lstat error, while a media path that is not a folder ends in
// the not-found error.
std::string findManimRender(const std::string& mediaDir) {
  struct stat st;
  if (::lstat(mediaDir.c_str(), &st) != 0) throw Error("lstat " + mediaDir + ": " + errnoMessage(errno));
  std::string found;
  if (S_ISDIR(st.st_mode)) {
    walkFor(mediaDir, [&](const fs::path& p, bool isDir) {
      if (!isDir && equalFoldASCII(p.filename().string(), "rendered.mp4")) {
        found = p.string();
        return true;
      }
      return false;
    });
  }
  if (found.empty()) throw Error("ManimCE 渲染完成但未找到输出视频");
  return found;
}

SceneRenderResult ManimCESceneRenderer::Render(const Context& ctx, const SceneRenderRequest& req) {
  if (!runtime_) throw Error("ManimCE 运行时管理器未配置");
  const ManimRuntimeStatus st = runtime_->Status();
  if (!st.Ready) throw Error("ManimCE 数学动画环境尚未就绪");

  // LLM-written code must not run unconfined: without bubblewrap there is no render.
  const fs::path bwrap = findExecutable("bwrap");
  if (bwrap.empty()) throw Error("ManimCE 渲染需要 bubblewrap（bwrap）隔离运行，但系统中未找到该程序");

  const std::string outputDir = dirOf(req.OutputPath);
  std::error_code ec;
  // The work folder is created inside the output folder, so that one has to exist first.
  makeFolders(outputDir, ec);
  if (ec) throw Error("mkdir " + outputDir + ": " + ec.message());
  // The run's work folder, held while it runs: one a killed run left goes with the next render of
  // the scene.
  const std::string workPrefix = ".manim-" + req.SceneID + "-";
  removeUnheldWorkFolders(outputDir, workPrefix);
  const HeldWorkFolder held(outputDir, workPrefix);
  const std::string work = held.path();
  // Declared after the held folder and therefore destroyed before it: the tree is deleted while
  // the hold still stands. This happens on every way out, exceptions included.
  struct RemoveWork {
    std::string path;
    ~RemoveWork() {
      std::error_code ignored;
      removeTree(path, ignored);
    }
  } removeWork{work};

  copyGenerationFile(req.SourcePath, work + "/scene.py");

  // Each value falls back on its own, so width 1280 with height 0 renders at 1280x1080.
  const int64_t width = req.Width < 1 ? 1920 : req.Width;
  const int64_t height = req.Height < 1 ? 1080 : req.Height;
  const int64_t fps = req.FPS < 1 ? 24 : req.FPS;
  const std::vector<std::string> args = manimRenderArguments(work, width, height, fps);
  const std::vector<std::string> env = manimCommandEnvironment(st.SitePackages, work, st);
  const std::vector<std::string> sandbox =
      manimConfinementArguments(work, {st.DLEnvDir, st.SitePackages, st.FFmpegDir});

  // A trial run of the confinement alone, so a system that cannot give it fails clearly instead of
  // looking like a broken scene.
  {
    // A copy, so that the trial's command does not end up in the option list the real render
    // reuses.
    std::vector<std::string> probe = sandbox;
    const fs::path trueProgram = findExecutable("true");
    probe.push_back(trueProgram.empty() ? "/bin/true" : trueProgram.string());
    GenerationCommandResult trial = runGenerationCommand(ctx, bwrap.string(), probe, work, env);
    if (trial.error) {
      // The context is checked first so that a cancelled trial is not reported as a sandbox that
      // cannot start.
      ctx.check();
      throw wrapText("无法启动 ManimCE 渲染隔离环境: " + trial.error->message() + ": " +
                         generationOutputTail(trial.output, kFailureOutputTail),
                     *trial.error);
    }
  }

  // The time limit begins here, after the trial run, and adds to whatever limit the caller's
  // context already has.
  const Context renderCtx = withGenerationOutputCallback(
      ctx.withTimeout(manimRenderTimeLimit(req.DurationMS)),
      generationRenderLineProgress(req.OnProgress, "manim", manimExpectedFrames(req.DurationMS, fps)));
  std::vector<std::string> confined = sandbox;
  // The sandbox list ends in "--", so what follows is the command: the interpreter, then its
  // arguments.
  confined.push_back(st.PythonPath);
  confined.insert(confined.end(), args.begin(), args.end());
  GenerationCommandResult run = runGenerationCommand(renderCtx, bwrap.string(), confined, work, env);
  if (run.error) {
    std::string suffix;
    // A log that cannot be written must not hide the render error, so its failure is merely added
    // to the message.
    try {
      std::string log = writeManimRenderLog(outputDir, req.SceneID, st.PythonPath, req.SourcePath, args, run.output,
                                            run.error->message());
      suffix = "；完整调试日志: " + log;
    } catch (const std::exception& e) {
      suffix = std::string("；调试日志写入失败: ") + e.what();
    }
    throw wrapText("ManimCE 渲染失败: " + run.error->message() + ": " +
                       generationOutputTail(run.output, kFailureOutputTail) + suffix,
                   *run.error);
  }

  const std::string found = findManimRender(work + "/media");
  std::error_code sizeEc;
  // On error file_size returns a huge value rather than 0, so the error code has to be tested as
  // well, and after the call that sets it.
  if (fs::file_size(found, sizeEc) == 0 || sizeEc) throw Error("ManimCE 没有生成有效视频");
  // Copied from the render's own file (never a link the scene's code left in its place) over the
  // output in one step: an earlier render stays until the new one is whole.
  const FileDescriptor rendered(::open(found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat renderedStat {};
  // The open descriptor is examined rather than the name, so the file checked is the file copied.
  // Opening without blocking keeps a FIFO from stalling here, and the regular-file test then
  // rejects it.
  if (!rendered || ::fstat(rendered.get(), &renderedStat) != 0 || !S_ISREG(renderedStat.st_mode)) {
    throw Error("ManimCE 没有生成有效视频");
  }
  try {
    copyGenerationDescriptor(rendered.get(), found, req.OutputPath, 0666);
  } catch (const std::exception& e) {
    throw wrap("保存 ManimCE 视频失败", e);
  }
  // The duration returned is the requested one, not a length measured from the video.
  return SceneRenderResult{req.OutputPath, req.DurationMS, false};
}

}  // namespace tarvio
