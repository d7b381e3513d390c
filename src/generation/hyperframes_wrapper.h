#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "generation/hyperframes_runtime_manager.h"
#include "generation/scene_renderer.h"
#include "util/context.h"

// HTML scenes to video: the wrapper turns one HTML scene file into one MP4 file with the
// HyperFrames command-line tool under Node.js (FFmpeg on the search path, the managed runtime's
// headless browser); the scene renderer of type "hyperframes" ensures the runtime, validates
// sources and renders through the wrapper with render progress.
namespace tarvio {

// Turns one HTML scene file into one MP4 file.
class GenerationRenderer {
 public:
  virtual ~GenerationRenderer() = default;
  virtual void Render(const Context& ctx, const std::string& htmlPath, const std::string& outputPath,
                      const std::string& sceneID, int64_t durationMS) = 0;
};

// The program to start and the arguments that come before the tool's own.
struct HyperframesCommand {
  std::string executable;
  std::vector<std::string> preceding;
};

class HyperframesWrapper : public GenerationRenderer {
 public:
  // configuredPath: the tool's path (empty: searched for); timeout: the longest one render runs.
  explicit HyperframesWrapper(std::string configuredPath, std::chrono::milliseconds timeout = std::chrono::minutes(10));
  void Render(const Context& ctx, const std::string& htmlPath, const std::string& outputPath,
              const std::string& sceneID, int64_t durationMS) override;

  // Finds the tool (the configured one, the managed runtime's, copies beside the program or in the
  // working folder, the development copy, "hyperframes" on the search path) and, for a script, the
  // Node.js to run it with.
  HyperframesCommand resolveCommand() const;
  // The browser a render would get (resolveHyperframesBrowser for the resolved command).
  std::string resolveBrowser() const;

 private:
  std::string configuredPath_;
  std::chrono::milliseconds timeout_;
};

// The wrapper with HYPERFRAMES_PATH (trimmed) and the 10-minute limit.
std::shared_ptr<HyperframesWrapper> NewHyperframesWrapper();

// The scene as rendered: every data-duration attribute set to the seconds with three decimals, and
// right after the head start tag (or in front of everything without one) a content security
// policy that forbids every network connection, frame, worker and plug-in, followed by the pinned
// GSAP and Three.js from the render folder.
std::string prepareHyperframesHTML(std::string_view html, double seconds);
// The browser to hand the tool: the managed runtime's, or one beside the executable or the
// program; empty when there is none.
std::string packagedHyperframesBrowser(const std::string& executable);
// The browser the tool is started with, one that starts (started once headless, it shows an
// empty page; a start is trusted for ten minutes while the file stays the same): the one
// HYPERFRAMES_BROWSER_PATH names when that is set, and then no other; else the packaged one, else
// Debian's chromium-headless-shell or chromium as scripts/setup installs them. The tool always gets
// it explicitly, so it never looks for a browser of its own, let alone downloads one. Throws a
// failure told in words (what to install) with the places tried as its detail when none starts.
std::string resolveHyperframesBrowser(const std::string& executable);
// Copies the pinned gsap.min.js and three.min.js into <renderDir>/vendor from the tool's own
// package root or the managed runtime.
void installHyperframesSceneDependencies(const std::string& executable, const std::vector<std::string>& preceding,
                                         const std::string& renderDir);
// This process's environment with FFmpeg's folder first on the search path; fails when FFmpeg or
// FFprobe is missing.
std::vector<std::string> hyperframesRenderEnv();
// The environment with every switch that keeps the tool from calling out (its usage events, update
// and skills checks off; Node.js refusing fetches but to loopback, after any NODE_OPTIONS already
// given). A render also passes "--json", which turns off the tool's update and skills checks.
std::vector<std::string> offlineHyperframesEnv(std::vector<std::string> env);
// The variable's trimmed value when it is one of the allowed texts exactly, else the default.
std::string envGenerationChoice(const char* name, const std::string& fallback,
                                std::initializer_list<std::string_view> allowed);
// HYPERFRAMES_RENDER_CONCURRENCY when it is a whole number above 0 (at most the logical
// processors), else 1.
int generationRenderConcurrency();
// The folder in front of the first search-path entry (its name kept as written), or a new PATH.
std::vector<std::string> prependGenerationPath(std::vector<std::string> env, const std::string& folder);
// The first entry of that name (compared without regard to case) replaced, or one added.
std::vector<std::string> setGenerationEnv(std::vector<std::string> env, const std::string& name,
                                          const std::string& value);

class HyperFramesSceneRenderer : public SceneRenderer {
 public:
  HyperFramesSceneRenderer(std::shared_ptr<GenerationRenderer> wrapper,
                           std::shared_ptr<HyperframesRuntimeManager> runtime);
  RendererCapability Capability() override;
  int Concurrency() override;
  void EnsureRuntime(const Context& ctx, const RendererInstallProgress& progress) override;
  SceneRenderResult Render(const Context& ctx, const SceneRenderRequest& req) override;
  std::string RuntimeVersion() override;
  std::string Type() override;
  void ValidateSource(const Context& ctx, const SceneRenderRequest& req) override;

 private:
  std::shared_ptr<GenerationRenderer> wrapper_;
  std::shared_ptr<HyperframesRuntimeManager> runtime_;
};

}  // namespace tarvio
