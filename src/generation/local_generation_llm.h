#pragma once
#include <functional>
#include <string>

#include "generation/generation_llm.h"

// The generation LLM that reaches the provider the user configured on the local AI server,
// through that server's LLM relay.
namespace tarvio {

class LocalAIService;

// One chat call: (context, system prompt, user prompt, JSON mode) -> reply text.
using GenerationChatFunc = std::function<std::string(const Context&, const std::string&, const std::string&, bool)>;

// Every request of the three operations is one call of localChat.
class OpenAICompatibleGenerationLLM : public GenerationLLM {
 public:
  explicit OpenAICompatibleGenerationLLM(GenerationChatFunc localChat) : localChat_(std::move(localChat)) {}

  GeneratedSceneSource GenerateSceneSource(const Context& ctx, const GenerationProject& project, GenerationScene scene,
                                           const std::string& styleReference, bool thinking) override;
  std::vector<GenerationScriptLine> GenerateScript(const Context& ctx, const GenerationProject& project,
                                                   bool thinking) override;
  std::vector<GenerationScene> GenerateStoryboard(const Context& ctx, const GenerationProject& project,
                                                  bool thinking) override;

 private:
  GenerationChatFunc localChat_;
};

// Upper bound of a relay reply body.
inline constexpr size_t kGenerationReplyLimit = 8 * 1024 * 1024;

// POST /api/digital_human/llm on the local AI server with the provider id as model; the server
// uses the model configured for that provider. Returns the reply text as received. Throws
// "本地 LLM 转发失败: %w" (transport, cancellation), "本地 LLM 响应无法解析: %w" (undecodable or over
// 8 MiB), "大模型调用失败: %s" (HTTP or envelope code other than 200) and
// "大模型未返回有效内容，请重试或调整翻译服务商配置" (blank response).
std::string ChatGeneration(LocalAIService& client, const Context& ctx, const std::string& provider,
                           const std::string& systemPrompt, const std::string& userPrompt, bool jsonMode);

}  // namespace tarvio
