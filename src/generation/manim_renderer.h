#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "generation/manim_runtime_manager.h"
#include "generation/scene_renderer.h"

// The scene renderer of type "manimce": one scene's Manim source (a class GeneratedScene) to an MP4
// with Manim Community Edition 0.19.0 and the Cairo renderer, in the managed runtime. The source is
// written by a language model, so the Manim process runs confined (bubblewrap: no network,
// everything read-only but its work folder, a private /tmp); a render whose confinement cannot
// start fails rather than run unconfined. A failed render leaves a debug log beside the output for
// the self-repair.
namespace tarvio {

class ManimCESceneRenderer : public SceneRenderer {
 public:
  explicit ManimCESceneRenderer(std::shared_ptr<ManimRuntimeManager> runtime);
  RendererCapability Capability() override;
  int Concurrency() override { return 1; }
  void EnsureRuntime(const Context& ctx, const RendererInstallProgress& progress) override;
  SceneRenderResult Render(const Context& ctx, const SceneRenderRequest& req) override;
  std::string RuntimeVersion() override;
  std::string Type() override;
  void ValidateSource(const Context& ctx, const SceneRenderRequest& req) override;

 private:
  std::shared_ptr<ManimRuntimeManager> runtime_;
};

// The 18 arguments of one Manim render.
std::vector<std::string> manimRenderArguments(const std::string& workDir, int64_t width, int64_t height, int64_t fps);
// 10 times the scene's length plus 120 s, kept between 300 s and 1200 s.
std::chrono::milliseconds manimRenderTimeLimit(int64_t durationMS);
// The confinement around a Manim command: bubblewrap with no network, a private /tmp, everything
// read-only except workDir, with readOnly folders bound again (they may lie under /tmp).
std::vector<std::string> manimConfinementArguments(const std::string& workDir,
                                                   const std::vector<std::string>& readOnly);

// Writes <outputDir>/<sceneID>.manim.log (mode 0644, replacing an older one) and returns its path.
std::string writeManimRenderLog(const std::string& outputDir, const std::string& sceneID, const std::string& pythonPath,
                                const std::string& sourcePath, const std::vector<std::string>& args,
                                const std::string& consoleOutput, const std::string& failure);
// The first file named rendered.mp4 (any letter case) below mediaDir, walking in lexical order.
std::string findManimRender(const std::string& mediaDir);

}  // namespace tarvio
