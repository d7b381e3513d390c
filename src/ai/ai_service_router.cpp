/*
 * Maps a mode string to a shared AI service, or throws a user-facing refusal. The local branch
 * hands out Local after a readiness check that a mock skips. The remote branch reuses the current
 * service if it is already a remote one; otherwise it runs the switch and asks Current a second
 * time.
 */
#include "ai/ai_service_router.h"

#include "ai/mock_ai_service.h"
#include "config/feature_flags.h"
#include "util/errors.h"
#include "util/quote.h"

// Defined only by test programs: -1 keeps the embedded flag, 0 or 1 replaces it.
extern "C" int tarvio_cloud_enabled_test_override() __attribute__((weak));

namespace tarvio {

bool AIServiceRouter::cloudEnabled() {
  // The symbol is weak, so its address is null when no program defines it; this test must come
  // before the call.
  if (tarvio_cloud_enabled_test_override) {
    const int v = tarvio_cloud_enabled_test_override();
    if (v >= 0) return v != 0;
  }
  return featureflags::CloudEnabled();
}

std::shared_ptr<IAIService> AIServiceRouter::Resolve(const std::string& mode) const {
  if (mode.empty() || mode == "local") {
    if (!Local) throw Error("视频智能翻译服务不可用，请先在功能中心启动翻译服务");
    if (!dynamic_cast<MockAIService*>(Local.get()) && CheckLocalReady) {
      bool ready = false;
      try {
        ready = CheckLocalReady();
      } catch (const std::exception&) {
        ready = false;
      }
      if (!ready) throw Error("视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务");
    }
    return Local;
  }
  if (mode == "remote") {
    if (!cloudEnabled()) throw Error("当前版本未启用云端服务及积分功能");
    if (Current) {
      auto current = Current();
      if (current && dynamic_cast<IRemoteAIService*>(current.get())) return current;
    }
    if (!SwitchToRemote) throw Error("远程服务不可用，请先登录");
    try {
      SwitchToRemote();
    } catch (const std::exception& e) {
      throw wrap("无法切换到远程服务", e);
    }
    if (Current) {
      if (auto current = Current()) return current;
    }
    throw Error("远程服务切换后不可用");
  }
  throw Error("无效的 AI 服务选项 " + quoteGo(mode) + "，请选择 local 或 remote");
}

}  // namespace tarvio
