// Agent LLM proxy benchmark: server-sent events stamped by the chat stand-in as it sends them, read
// directly from the stand-in and through the proxy in the same run. Prints the added latency per
// event (p50, p99), the time to the first byte and the throughput of a large streamed answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace tarvio {
using ClientRequest = HttpRequest;
using ClientResponse = HttpResponse;
}  // namespace tarvio

#include "agent/agent_llm_proxy.h"
#include "bench_support.h"

using namespace tarvio;
using namespace tarvio::bench;
using json = nlohmann::json;

namespace {

constexpr const char* kKey = "sk-bench";

// The result is subtracted from a stamp made in another process, so it has to come from the system
// clock, in nanoseconds since its epoch. A steady clock has its own starting point and would give
// differences without meaning.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Run {
  double firstByteMs = 0;
  std::vector<double> latencyMs;  // arrival minus the stand-in's stamp, per event
  double seconds = 0;
  size_t bytes = 0;
};

// Sends one streaming chat request and reads the answer to its end. With stamps set it also cuts
// the body into events and records a latency for each event that carries a stamp; without it the
// bytes are only counted, so parsing does not weigh on the throughput figures.
Run stream(const std::string& url, const std::string& bearer, bool stamps) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + bearer);
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"model":"bench","messages":[{"role":"user","content":"go"}],"stream":true})";
  CurlTransport transport(CurlTransportOptions{.proxyFromEnvironment = false});
  Run run;
  const auto start = Clock::now();
  ClientResponse resp = transport.roundTrip(std::move(req));
  if (resp.status != 200) fail("status " + std::to_string(resp.status) + " from " + url);
  std::string pending;
  char buf[65536];
  while (size_t n = resp.body.read(buf, sizeof buf)) {
    // Taken once per read and before any parsing, so the work on one event is not charged to the
    // next. Events that arrive in the same read share this time.
    const int64_t arrived = nowNs();
    // A byte count of zero marks the first read. The clock started before the request was sent, so
    // this figure includes connecting and waiting for the response head.
    if (run.bytes == 0) run.firstByteMs = since(start) * 1000;
    run.bytes += n;
    if (!stamps) continue;
    pending.append(buf, n);
    size_t end;
    // A blank line ends an event, and a read may stop in the middle of one. After "data:
    // {...}\n\ndata: {" one event is taken out and the last seven characters wait in pending for
    // the next read.
    while ((end = pending.find("\n\n")) != std::string::npos) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      // Skips events whose data is not a JSON object, such as the "[DONE]" that ends an
      // OpenAI-style stream, because json::parse would throw on it. The prefix before the brace is
      // six characters long, hence substr(6) below.
      if (event.rfind("data: {", 0) != 0) continue;
      const json j = json::parse(event.substr(6));
      if (j.contains("stamp")) run.latencyMs.push_back(double(arrived - j["stamp"].get<int64_t>()) / 1e6);
    }
  }
  run.seconds = since(start);
  return run;
}

double percentile(std::vector<double> v, double p) {
  // Without this check, v.size() - 1 would wrap around for an empty list.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank, without interpolation: for 2000 values and p = 0.99, 0.99 * 1999 + 0.5
  // is 1979.51, so index 1979 of the sorted copy.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: agent_proxy_bench <source dir> [events] [MB]");
  const fs::path source = argv[1];
  const int events = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int megabytes = argc > 3 ? std::atoi(argv[3]) : 50;
  Standin chat({python3(), (source / "tests/standins/chat_server.py").string(), "--port", "0", "--key", kKey});
  const std::string base = "http://127.0.0.1:" + std::to_string(chat.port()) + "/v1";

  AgentLLMProxy::Options o;
  // The lambda holds base by reference, so base must outlive the proxy; it is declared earlier and
  // therefore destroyed later.
  o.settings = [&] { return std::optional<AgentLLMProvider>(AgentLLMProvider{"openai", kKey, base}); };
  AgentLLMProxy proxy(std::move(o));
  proxy.start();
  const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/agent/llm/chat/completions";

  section("per-event latency");
  // Paced as a model writes (a few ms apart), so each figure is the hop itself, not a backlog.
  chat.post("/_standin/chat", {{"count", events}, {"chunk_bytes", 16}, {"stamp", true}, {"chunk_delay", 0.002}});
  const Run direct = stream(base + "/chat/completions", kKey, true);
  const Run proxied = stream(viaProxy, proxy.token(), true);
  std::printf("events: %zu direct, %zu through the proxy\n", direct.latencyMs.size(), proxied.latencyMs.size());
  std::printf("latency p50 ms: direct %.3f, proxy %.3f, added %.3f\n", percentile(direct.latencyMs, 0.5),
              percentile(proxied.latencyMs, 0.5),
              percentile(proxied.latencyMs, 0.5) - percentile(direct.latencyMs, 0.5));
  std::printf("latency p99 ms: direct %.3f, proxy %.3f, added %.3f\n", percentile(direct.latencyMs, 0.99),
              percentile(proxied.latencyMs, 0.99),
              percentile(proxied.latencyMs, 0.99) - percentile(direct.latencyMs, 0.99));
  std::printf("time to first byte ms: direct %.2f, proxy %.2f\n", direct.firstByteMs, proxied.firstByteMs);

  section("throughput");
  const int chunkBytes = 64 * 1024;
  // The next post names neither stamp nor chunk_delay, so it relies on this clear to drop the
  // paced settings of the latency part.
  chat.post("/_standin/chat", {{"clear", true}});
  // The integer division rounds down: 50 MB gives 50000000 / 65536 = 762 chunks, about 49.9 MB of
  // content.
  chat.post("/_standin/chat", {{"count", megabytes * 1000000 / chunkBytes}, {"chunk_bytes", chunkBytes}});
  const Run bigDirect = stream(base + "/chat/completions", kKey, false);
  const Run bigProxied = stream(viaProxy, proxy.token(), false);
  std::printf("%.1f MB: direct %.2f s (%.1f MB/s), proxy %.2f s (%.1f MB/s), ratio %.2f\n", bigDirect.bytes / 1e6,
              bigDirect.seconds, bigDirect.bytes / 1e6 / bigDirect.seconds, bigProxied.seconds,
              bigProxied.bytes / 1e6 / bigProxied.seconds, bigProxied.seconds / bigDirect.seconds);
  std::printf("peak RSS MiB: %.1f\n", peakRSSMiB());
  return 0;
}
