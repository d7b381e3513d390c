#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/context.h"

// The contract every scene renderer fulfils (an HTML composition renderer and a Manim renderer),
// the records that pass through it, and the registry that holds one renderer per type.
namespace tarvio {

// One scene to render; never serialised.
struct SceneRenderRequest {
  std::string ProjectID;
  std::string SceneID;
  std::string SourcePath;  // the scene's source file (HTML or Python)
  std::string OutputPath;  // the video file to write
  int64_t DurationMS = 0;
  int64_t Width = 0;  // asked for; a renderer may ignore width, height and frame rate
  int64_t Height = 0;
  int64_t FPS = 0;
  std::function<void(int64_t)> OnProgress;  // the render percentage; optional
};

struct SceneRenderResult {
  std::string outputPath;
  int64_t durationMs = 0;
  bool cacheHit = false;
};
nlohmann::ordered_json toJson(const SceneRenderResult& v);

// A renderer as the interface lists it; available false makes the registry refuse it.
struct RendererCapability {
  std::string type;
  std::string name;
  bool available = false;
  bool requiresDownload = false;      // its runtime must be installed before the first render
  int64_t estimatedDownloadSize = 0;  // bytes still to download, 0 when not given
  std::string unavailableReason;      // left out when empty
  std::vector<std::string> capabilities;
};
nlohmann::ordered_json toJson(const RendererCapability& v);
nlohmann::ordered_json toJson(const std::vector<RendererCapability>& v);

// Progress of a runtime install: percent 0..100 and a Chinese status text.
using RendererInstallProgress = std::function<void(int percent, const std::string& message)>;

class SceneRenderer {
 public:
  virtual ~SceneRenderer() = default;
  // Computed afresh on each call (may look at the disk); must allow concurrent calls, also while
  // the runtime is being installed.
  virtual RendererCapability Capability() = 0;
  // How many renders of this type may run at once (callers use at least 1).
  virtual int Concurrency() = 0;
  // Installs or repairs what the renderer needs before its first render; progress is optional.
  virtual void EnsureRuntime(const Context& ctx, const RendererInstallProgress& progress) = 0;
  virtual SceneRenderResult Render(const Context& ctx, const SceneRenderRequest& req) = 0;
  // Identifies the runtime exactly; part of the source fingerprint, so a new runtime makes
  // earlier renders stale.
  virtual std::string RuntimeVersion() = 0;
  virtual std::string Type() = 0;
  // Checks the file named by req.SourcePath (the only field read; it may be a temporary file).
  virtual void ValidateSource(const Context& ctx, const SceneRenderRequest& req) = 0;
};

class SceneRendererRegistry {
 public:
  // Absent renderers are skipped; of two with the same type the later wins.
  explicit SceneRendererRegistry(const std::vector<std::shared_ptr<SceneRenderer>>& renderers = {});

  // Stores the renderer under its type, replacing an earlier one; an absent renderer is ignored.
  void Register(std::shared_ptr<SceneRenderer> renderer);
  // The renderer of the type. Throws "不支持的画面引擎 %q，请在分镜中选择可用引擎" when none is
  // registered, "画面引擎 %s 当前不可用：%s" when its capability says it is not available.
  std::shared_ptr<SceneRenderer> Get(const std::string& type) const;
  // The capabilities of all renderers, sorted by type; empty (never absent) for no renderers.
  std::vector<RendererCapability> List() const;
  // The names of the renderers other than `type` that are available now: what a scene refused its
  // engine could switch to.
  std::vector<std::string> OthersAvailable(const std::string& type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SceneRenderer>> renderers_;
};

std::shared_ptr<SceneRendererRegistry> NewSceneRendererRegistry(
    const std::vector<std::shared_ptr<SceneRenderer>>& renderers);

}  // namespace tarvio
