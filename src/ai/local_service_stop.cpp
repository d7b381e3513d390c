/*
 * Shuts local services down over HTTP and waits until they have gone. A polling loop probes the
 * service's TCP port: while it accepts connections a stop request is posted, and once it refuses
 * them repeatedly the process observer is asked whether the process has ended. Success needs both
 * signs, the refused port and the ended process. Several services are handled in parallel, one
 * thread per target, and their failures are gathered into a single error after the threads have
 * finished.
 */
#include "ai/local_service_stop.h"

#include <optional>
#include <thread>

#include "ai/local_ai_auth.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/tcp_dial.h"
#include "util/errors.h"

namespace tarvio {

namespace {

// The host is kept without the square brackets of an IPv6 literal.
struct ServiceAddress {
  std::string host;
  int port = 0;
};

// Scheme http or https and a host; the port from the address, else the scheme's.
std::optional<ServiceAddress> parseServiceAddress(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  // With no path, query or fragment, end is npos and the whole rest becomes the authority.
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // Drops user info; searching from the right keeps an '@' inside the password from being taken
  // for the separator.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  ServiceAddress out;
  std::string portText;
  // IPv6 literals contain colons themselves, so the brackets must be resolved before a port is
  // looked for: "[::1]:8080" gives host "::1" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      out.host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    } else {
      out.host = authority;
    }
  }
  if (out.host.empty()) return std::nullopt;
  // Covers both "host" and "host:", since a colon with nothing after it also leaves the text
  // empty.
  if (portText.empty()) {
    out.port = scheme == "https" ? 443 : 80;
  } else {
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The length limit keeps std::stoi from overflowing; a value such as 99999 passes it and is
    // turned down by the range check.
    if (portText.size() > 5) return std::nullopt;
    out.port = std::stoi(portText);
    if (out.port > 65535) return std::nullopt;
  }
  return out;
}

std::string contextErrorText(const Context& ctx) { return ctx.expired() ? ErrDeadlineExceeded.text : ErrCanceled.text; }

}  // namespace

bool isConnectionRefused(const std::exception& e) { return isError(e, ErrConnectionRefused); }

// The process is checked before the clock, so one that has already ended gives true even with a
// zero limit. Because of the 20 ms sleeps, the wait can run slightly past the limit.
bool waitProcessExit(Process& process, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process.running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void waitProcessExit(Process& process) {
  while (process.running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Returns the exit test and a release function. Without a process the test is always true, so the
// refused port alone decides. Otherwise the lambda shares ownership, keeping the Process object
// alive as long as the test exists.
std::pair<ExitedFunc, std::function<void()>> observeLocalProcessExit(const std::shared_ptr<Process>& process) {
  if (!process) return {[] { return true; }, [] {}};
  // The process is this application's own child: whether it has ended is known without opening it.
  return {[process] { return !process->running(); }, [] {}};
}

void waitLocalServiceStopped(const Context& ctx, const std::string& rawURL, const ExitedFunc& exited,
                             const std::function<void(const std::string& message)>& progress,
                             const LocalServiceStopTiming& timing) {
  // Trailing slashes are removed so that appending "/api/stop" yields exactly one slash.
  std::string url = rawURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto address = parseServiceAddress(url);
  if (!address) throw Error("本地服务地址无效");
  auto report = [&](const std::string& message) {
    if (progress) progress(message);
  };

  HttpClient client = NewLocalAIHTTPClient(timing.requestTimeout);
  report("正在检查并关闭服务…");

  // Counts consecutive refusals; any other probe outcome sets it back to zero.
  int refusals = 0;
  // The latest failed probe or stop request, quoted in the final error; it stays "<nil>" when none
  // was recorded.
  std::string lastResult = "<nil>";
  bool stopAccepted = false;
  std::optional<std::chrono::steady_clock::time_point> lastSent;
  auto nextTick = std::chrono::steady_clock::now();

  while (!ctx.done()) {
    DialResult dial = probeTCP(address->host, address->port, timing.dialTimeout, ctx);
    if (dial.outcome == DialOutcome::Refused) {
      ++refusals;
      // One refusal is not enough. From the second in a row the process is asked on every pass, so
      // a service that has closed its port but is still running keeps the loop waiting.
      if (refusals >= 2) {
        bool gone = false;
        try {
          gone = exited();
        } catch (const std::exception& e) {
          throw wrapText(std::string("无法确认服务进程是否已退出：") + e.what(), e);
        }
        if (gone) {
          report("服务已关闭");
          return;
        }
      }
    } else if (dial.outcome == DialOutcome::Failed) {
      refusals = 0;
      lastResult = dial.error;
    } else {
      refusals = 0;
      const auto now = std::chrono::steady_clock::now();
      // Once a request is accepted no further one is sent; until then they are at least
      // resendAfter apart.
      if (!stopAccepted && (!lastSent || now - *lastSent >= timing.resendAfter)) {
        // Set before sending, so failed attempts count towards the spacing too.
        lastSent = now;
        HttpRequest req;
        req.method = "POST";
        req.url = url + "/api/stop";
        req.headers.set("Content-Type", "application/json");
        req.ctx = ctx;
        // Stays empty only when sending itself failed. If just reading the body throws, the
        // response is present and its status still counts.
        std::optional<HttpResponse> resp;
        try {
          resp.emplace(client.send(std::move(req)));
          resp->body.readAll(4096);  // discarded: only the status counts
        } catch (const std::exception& e) {
          if (!resp) lastResult = e.what();
        }
        if (resp) {
          resp->body.close();
          if (resp->status >= 200 && resp->status <= 299) {
            report("已发送关闭指令，正在等待资源释放和服务退出…");
            stopAccepted = true;
          } else if (resp->status == 401 || resp->status == 403) {
            // An authorisation refusal ends the wait at once, while other statuses are only noted
            // and tried again later.
            throw Error("关闭请求鉴权失败（HTTP " + std::to_string(resp->status) + "），请检查本地服务授权配置");
          } else {
            lastResult = "关闭请求返回 HTTP " + std::to_string(resp->status);
          }
        }
      }
    }
    // Ticks stay on a fixed grid: with a 500 ms interval and a pass of 1200 ms, the next tick
    // moves to 1500 ms and the sleep lasts 300 ms. The interval must be positive, or the catch-up
    // loop would not end.
    nextTick += timing.interval;
    const auto now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += timing.interval;  // a slow pass skips ticks, as a ticker does
    if (!ctx.sleepFor(nextTick - now)) break;
  }
  throw Error("等待服务退出超时或已取消，客户端未退出（" + contextErrorText(ctx) + "；最近结果：" + lastResult + "）");
}

// Blocks until every target has finished; one failure does not stop the others. The progress
// callback is called from the worker threads, possibly at the same time, so it must cope with
// concurrent calls.
void StopLocalServices(const Context& ctx, const std::vector<LocalServiceStopTarget>& targets,
                       const LocalServiceProgress& progress, const LocalServiceStopTiming& timing) {
  // Sized up front so that each thread writes only its own slot and no lock is needed.
  std::vector<std::optional<std::string>> errors(targets.size());
  auto report = [&](const std::string& name, const std::string& message) {
    if (progress) progress(name, message);
  };
  {
    // The jthreads join when this block closes, which is why errors may be read afterwards and the
    // captured references stay valid.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < targets.size(); ++i) {
      tasks.emplace_back([&, i] {
        const LocalServiceStopTarget& t = targets[i];
        std::pair<ExitedFunc, std::function<void()>> observer;
        try {
          observer = observeLocalProcessExit(t.Process);
        } catch (const std::exception& e) {
          errors[i] = t.Name + "：" + e.what();
          report(t.Name, "关闭未完成，请检查服务日志");
          return;
        }
        try {
          waitLocalServiceStopped(
              ctx, t.URL, observer.first, [&](const std::string& message) { report(t.Name, message); }, timing);
        } catch (const std::exception& e) {
          errors[i] = t.Name + "：" + e.what();
          report(t.Name, "关闭未完成，请检查服务日志");
        }
        // Reached after success and after a failed wait alike, so the observer is released in both
        // cases.
        observer.second();
      });
    }
  }
  // Failures are joined one per line in target order, regardless of which thread ended first.
  std::string joined;
  for (const auto& e : errors) {
    if (!e) continue;
    if (!joined.empty()) joined += "\n";
    joined += *e;
  }
  if (!joined.empty()) throw Error(joined);
}

}  // namespace tarvio
