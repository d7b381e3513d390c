// The loopback agent LLM proxy: started once by the gated start-up task, right after the media
// server; the page reads its port and this run's token through two bound methods.
#include <cstdio>

// The local AI client's header brings the HTTP client's records, which must be declared before
// the server's records of the same names.
#include "ai/local_ai_service.h"
#include "app/app.h"

#include "agent/agent_llm_proxy.h"
#include "platform/bind.h"
#include "platform/window_shell.h"

#ifndef TARVIO_DEVELOPMENT_BUILD
#define TARVIO_DEVELOPMENT_BUILD 0
#endif

namespace tarvio {

void App::startAgentProxyServer() {
  AgentLLMProxy::Options opts;
  // The provider settings are read anew for every call, so a change takes effect at once.
  opts.settings = [this]() -> std::optional<AgentLLMProvider> {
    auto client = localAIClient();
    if (!client) throw Error(ErrAgentLocalAIUnavailable);
    AIServiceConfigGetBody body = client->getAIServiceConfigBody();
    if (body.TranslationLLM.empty()) return std::nullopt;
    const TranslationLLMConfig& first = body.TranslationLLM.front();
    return AgentLLMProvider{first.Provider, first.APIKey, first.APIBase};
  };
  opts.interfaceOrigin = [this] {
    WindowShell* window = shell();
    return window ? window->interfaceOrigin() : std::string();
  };
  opts.allowDevelopmentOrigins = TARVIO_DEVELOPMENT_BUILD != 0;
  auto proxy = std::make_shared<AgentLLMProxy>(std::move(opts));
  try {
    proxy->start();
  } catch (const std::exception& e) {
    std::printf("Failed to start agent proxy server: %s\n", e.what());
    std::fflush(stdout);
    return;
  }
  {
    std::lock_guard lock(agentProxyMu);
    agentProxy = proxy;
  }
  agentProxyPort.store(proxy->port());
  std::printf("Agent proxy server started on port %d\n", proxy->port());
  std::fflush(stdout);
}

std::string App::GetAgentProxyToken() {
  std::lock_guard lock(agentProxyMu);
  return agentProxy ? agentProxy->token() : std::string();
}

void registerAgentProxyBindings(App& app) {
  bindMethod(app.bindings(), "GetAgentProxyPort", [&app] { return app.GetAgentProxyPort(); });
  bindMethod(app.bindings(), "GetAgentProxyToken", [&app] { return app.GetAgentProxyToken(); });
}

}  // namespace tarvio
