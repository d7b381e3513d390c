// Requests to the agent LLM proxy from anything on the machine: whatever arrives, the answer never
// carries the provider key or the run's token, and nothing goes upstream (the settings here always
// stop a request before the provider call). "PORT" and "TOKEN" in an input become the proxy's own
// port and token, so seeds get past the host and token checks.
// An input that starts with "/" is a decoded request path instead: what it adds to the provider's
// base address never climbs out of it and reads back as the same segments.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_llm_proxy.h"
#include "fuzz/connection_feed.h"
#include "fuzz/fuzz_support.h"

using namespace tarvio;

namespace {

constexpr const char* kKey = "sk-fuzz-provider-key-0000";
int gMode = 0;

AgentLLMProxy& proxy() {
  static std::unique_ptr<AgentLLMProxy> p = [] {
    AgentLLMProxy::Options o;
    o.settings = []() -> std::optional<AgentLLMProvider> {
      switch (gMode % 5) {
        case 0:
          return std::nullopt;
        case 1:
          return AgentLLMProvider{"nobody", kKey, ""};
        case 2:
          return AgentLLMProvider{"openai", "", "http://127.0.0.1:1"};
        case 3:
          throw Error(ErrAgentLocalAIUnavailable);
        default:
          return AgentLLMProvider{"openai", kKey, "file:///etc"};
      }
    };
    o.interfaceOrigin = [] { return std::string("http://127.0.0.1:5999"); };
    auto made = std::make_unique<AgentLLMProxy>(std::move(o));
    made->start();
    return made;
  }();
  return *p;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

void checkSubPath(const std::string& path) {
  const std::optional<std::string> sub = agentLLMSubPath(path);
  if (!sub) return;
  FUZZ_CHECK(sub->empty() || sub->front() == '/', "a sub-path that does not start at a slash: %s", sub->c_str());
  size_t start = 1;
  while (start <= sub->size() && !sub->empty()) {
    const size_t slash = sub->find('/', start);
    const std::string seg = sub->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    FUZZ_CHECK(seg != "." && seg != "..", "a dot segment went upstream: %s", sub->c_str());
    for (unsigned char c : seg)
      FUZZ_CHECK(std::isalnum(c) || std::strchr("-._~%$&+:=@", c), "an unescaped byte 0x%02x in %s", c, sub->c_str());
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == '/') {
    checkSubPath(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  AgentLLMProxy& p = proxy();
  gMode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  replaceAll(bytes, "PORT", std::to_string(p.port()));
  replaceAll(bytes, "TOKEN", p.token());
  const std::string answer = fuzz::feedConnection([&](int fd) { p.serveConnection(fd); }, bytes);
  FUZZ_CHECK(answer.find(kKey) == std::string::npos, "the provider key reached the caller:\n%s", answer.c_str());
  FUZZ_CHECK(answer.find(p.token()) == std::string::npos, "the token was echoed:\n%s", answer.c_str());
  return 0;
}
