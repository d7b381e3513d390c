/*
 * Keeps one scene renderer for each type string and hands it out only while its capability record
 * says it is available. Lookups and listings share the lock, Register takes it alone. List asks
 * the renderers for their capabilities anew on each call, and OthersAvailable filters that list.
 * The toJson functions write render results and capability records as objects with a fixed key
 * order.
 */
#include "generation/scene_renderer.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

nlohmann::ordered_json toJson(const SceneRenderResult& v) {
  nlohmann::ordered_json j;
  j["outputPath"] = v.outputPath;
  j["durationMs"] = v.durationMs;
  j["cacheHit"] = v.cacheHit;
  return j;
}

nlohmann::ordered_json toJson(const RendererCapability& v) {
  nlohmann::ordered_json j;
  j["type"] = v.type;
  j["name"] = v.name;
  j["available"] = v.available;
  j["requiresDownload"] = v.requiresDownload;
  j["estimatedDownloadSize"] = v.estimatedDownloadSize;
  if (!v.unavailableReason.empty()) j["unavailableReason"] = v.unavailableReason;
  j["capabilities"] = v.capabilities;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<RendererCapability>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : v) out.push_back(toJson(c));
  return out;
}

SceneRendererRegistry::SceneRendererRegistry(const std::vector<std::shared_ptr<SceneRenderer>>& renderers) {
  for (const auto& r : renderers) {
    // No lock is taken, since no other thread can know the registry while it is being constructed.
    if (r) renderers_[r->Type()] = r;
  }
}

void SceneRendererRegistry::Register(std::shared_ptr<SceneRenderer> renderer) {
  if (!renderer) return;
  // Type() is asked before the lock, so no renderer code runs under the exclusive lock.
  const std::string type = renderer->Type();
  std::unique_lock lock(mu_);
  renderers_[type] = std::move(renderer);
}

std::shared_ptr<SceneRenderer> SceneRendererRegistry::Get(const std::string& type) const {
  std::shared_ptr<SceneRenderer> renderer;
  {
    std::shared_lock lock(mu_);
    auto it = renderers_.find(type);
    // The copied pointer keeps the renderer alive after the lock is gone, even if Register
    // replaces it meanwhile.
    if (it != renderers_.end()) renderer = it->second;
  }
  if (!renderer) throw Error("不支持的画面引擎 " + quoteGo(type) + "，请在分镜中选择可用引擎");
  // Outside the lock: a capability may look at the disk while an install is under way.
  const RendererCapability cap = renderer->Capability();
  if (!cap.available) throw Error("画面引擎 " + cap.name + " 当前不可用：" + cap.unavailableReason);
  return renderer;
}

std::vector<RendererCapability> SceneRendererRegistry::List() const {
  std::vector<RendererCapability> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [type, renderer] : renderers_) out.push_back(renderer->Capability());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  return out;
}

std::vector<std::string> SceneRendererRegistry::OthersAvailable(const std::string& type) const {
  std::vector<std::string> out;
  for (const RendererCapability& c : List()) {
    // The match is exact, so an unregistered type excludes nothing and all available renderers are
    // named.
    if (c.type != type && c.available) out.push_back(c.name);
  }
  return out;
}

std::shared_ptr<SceneRendererRegistry> NewSceneRendererRegistry(
    const std::vector<std::shared_ptr<SceneRenderer>>& renderers) {
  return std::make_shared<SceneRendererRegistry>(renderers);
}

}  // namespace tarvio
