// Benchmark of the loopback servers under held connections (run through scripts/bench/http_idle).
//
// Against the HTTP shell: 1,000 idle connections (connected, nothing sent), 200 slowloris
// connections (a request head sent a few bytes at a time, never finished) and 200 open event
// streams; against the media server: 1,000 idle and 200 slowloris connections. While all of them
// are held, bound calls (POST /__tarvio/call/Echo) and media range requests (a 64 KiB range of a
// 16 MiB file), each on a fresh connection, one after another. Prints p50, p99 and max of each
// beside the goal (p99 within 50 ms), and how many of the held connections were still open at the
// end.
//
// Then the descriptor cases: the HTTP shell and the media server run in a child process started
// with a soft open-file limit of 1,024, as a desktop session hands it to the application (once with
// the hard limit as inherited, once with the hard limit as low); the child does at start what the
// application does. 1,100 idle connections are held against its media server, then a page's six
// connections (each with a call that writes a file, kept open) come; measured as before, bound
// calls and media range requests on a fresh connection each, with a call that writes a file (as a
// stored record is written) every tenth time, counted when it succeeds. An answer that does not
// come within 2 s counts as unanswered; after 10 of them in a row the case stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "media/media_server.h"
#include "platform/bindings.h"
#include "platform/file_writer.h"
#include "platform/http_server.h"
#include "platform/http_shell.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "platform/window_shell.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect failed");
  return fd;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    off += static_cast<size_t>(n);
  }
}

// One request on a fresh connection, read to the end of its answer (the server closes it);
// returns the milliseconds it took, or nothing when no whole answer came within limitMs. The
// answer is left in `answer` when given.
std::optional<double> tryExchange(int port, const std::string& request, const char* expectStatus, int limitMs,
                                  std::string* answer = nullptr) {
  const auto t0 = Clock::now();
  int fd = dial(port);
  sendAll(fd, request);
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    const int left = limitMs - static_cast<int>(since(t0) * 1000);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const double ms = since(t0) * 1000;
  if (got.empty()) return std::nullopt;  // closed without an answer
  if (got.compare(0, 12, std::string("HTTP/1.1 ") + expectStatus) != 0)
    fail("unexpected answer: " + got.substr(0, 200));
  if (answer) *answer = std::move(got);
  return ms;
}

// As tryExchange, but the answer must come (within 30 s).
double timedExchange(int port, const std::string& request, const char* expectStatus) {
  auto ms = tryExchange(port, request, expectStatus, 30000);
  if (!ms) fail("no answer within 30 s");
  return *ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Still open from the server's side: nothing to read and no end-of-file.
bool stillOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Open event streams have their head (and maybe events) waiting: open means no end-of-file.
bool streamOpen(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

struct Held {
  std::vector<int> idle, slow, streams;
};

void report(const char* what, const std::vector<double>& ms) {
  std::printf("  %-22s p50 %6.2f ms   p99 %6.2f ms (goal at most 50)   max %6.2f ms   [%zu requests]\n", what,
              percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), ms.size());
}

// As report, with the requests that got no answer.
void reportAnswered(const char* what, const std::vector<double>& ms, int asked) {
  if (ms.empty()) {
    std::printf("  %-26s none of %d answered\n", what, asked);
    return;
  }
  std::printf("  %-26s p50 %6.2f ms   p99 %6.2f ms (goal at most 50)   max %6.2f ms   [%zu of %d answered]\n", what,
              percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), ms.size(), asked);
}

// The application's side of a descriptor case, in a process of its own (http_idle_bench --serve):
// the soft (and, when not 0, hard) open-file limit it was started with, then what the application
// does at start; the HTTP shell with the bound methods Echo and Save (writes a file as a stored
// record is written), and the media server. Prints "SERVING <shell port> <media port> <media
// target> <limit now> <connection budget>" and runs until SIGTERM.
int serve(rlim_t soft, rlim_t hard, const fs::path& work) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = soft;
  if (hard != 0) lim.rlim_max = hard;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("cannot set the open-file limit");
  raiseOpenFileLimit();

  ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
  ::setenv("TARVIO_HTTP_PORT", "0", 1);
  Bindings bindings;
  bindings.add("Echo", [](const nlohmann::json& args) { return args; });
  std::atomic<int> saves{0};
  bindings.add("Save", [&](const nlohmann::json& args) {
    AtomicFileWriter out(work / ("saved-" + std::to_string(saves++ % 8) + ".json"), 0644);
    out.write(args.dump());
    out.commit();
    return nlohmann::json(true);
  });
  auto shell = makeHttpWindowShell();
  MediaServer media([&] { return shell->interfaceOrigin(); });
  media.Start();
  const std::string url = media.Authorize((work / "clip.mp4").string());
  WindowOptions options;
  options.bindings = &bindings;
  options.onStartup = [&] {
    const std::string origin = shell->interfaceOrigin();
    std::printf("SERVING %s %d %s %zu %zu\n", origin.substr(origin.rfind(':') + 1).c_str(), media.Port(),
                url.substr(url.find("/media/")).c_str(), openFileLimit(), loopbackConnectionBudget());
    std::fflush(stdout);
  };
  shell->run(options);
  media.Close();
  return 0;
}

// One descriptor case against a child started with the given limits (hard 0: as inherited).
void descriptorCase(const char* argv0, const fs::path& work, rlim_t hard, int requests) {
  constexpr int kIdle = 1100;
  constexpr int kPage = 6;
  std::mutex mu;
  std::condition_variable cv;
  std::string serving;
  ProcessOptions o;
  o.argv = {argv0, "--serve", "1024", std::to_string(hard), work.string()};
  o.onStdoutLine = [&](std::string_view line) {
    if (line.rfind("SERVING ", 0) != 0) return;
    std::lock_guard lock(mu);
    serving = std::string(line.substr(8));
    cv.notify_all();
  };
  o.stderrFile = work / "serve.log";
  Process child(std::move(o));
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !serving.empty(); }))
      fail("the serving process did not start");
  }
  std::istringstream in(serving);
  int shellPort = 0, mediaPort = 0;
  std::string mediaTarget;
  size_t limit = 0, budget = 0;
  in >> shellPort >> mediaPort >> mediaTarget >> limit >> budget;
  const std::string shellHost = "127.0.0.1:" + std::to_string(shellPort);
  const std::string mediaHost = "127.0.0.1:" + std::to_string(mediaPort);

  std::printf("\nsoft open-file limit 1024, hard limit %s; in force in the application: %zu, connection budget %zu\n",
              hard == 0 ? "as inherited" : std::to_string(hard).c_str(), limit, budget);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(dial(mediaPort));
  auto call = [&](const char* method, bool close) {
    return "POST /__tarvio/call/" + std::string(method) + " HTTP/1.1\r\nHost: " + shellHost +
           "\r\nX-Tarvio-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: 13\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n[{\"saved\":1}]";
  };
  const std::string range = "GET " + mediaTarget + " HTTP/1.1\r\nHost: " + mediaHost +
                            "\r\nRange: bytes=1048576-1114111\r\nConnection: close\r\n\r\n";
  // Behind every idle connection: once it is answered (or given up), all of them are in.
  tryExchange(mediaPort, range, "206", 2000);

  // The page comes: six connections, each with a call, kept open as a browser keeps them.
  std::vector<int> page;
  int pageAnswered = 0;
  for (int i = 0; i < kPage; ++i) {
    int fd = dial(shellPort);
    sendAll(fd, call("Save", false));
    page.push_back(fd);
  }
  const auto saved = [](const std::string& answer) { return answer.find("{\"ok\":true") != std::string::npos; };
  std::string pageFailure;
  for (int fd : page) {
    std::string got;
    char buf[4096];
    for (auto until = Clock::now() + std::chrono::seconds(2); !saved(got) && Clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    pageAnswered += saved(got) ? 1 : 0;
    if (!saved(got) && pageFailure.empty()) {
      const size_t body = got.find("\r\n\r\n");
      pageFailure = body == std::string::npos ? "no answer within 2 s" : got.substr(body + 4, 120);
    }
  }

  std::vector<double> calls, ranges;
  int asked = 0, missedInARow = 0, saves = 0, savesDone = 0;
  for (int i = 0; i < requests && missedInARow < 10; ++i) {
    ++asked;
    auto c = tryExchange(shellPort, call("Echo", true), "200", 2000);
    auto r = tryExchange(mediaPort, range, "206", 2000);
    if (c) calls.push_back(*c);
    if (r) ranges.push_back(*r);
    missedInARow = (c && r) ? 0 : missedInARow + 1;
    if (i % 10 == 0) {
      std::string answer;
      ++saves;
      savesDone += tryExchange(shellPort, call("Save", true), "200", 2000, &answer) && saved(answer) ? 1 : 0;
    }
  }
  size_t open = 0;
  for (int fd : idle) open += stillOpen(fd) ? 1 : 0;
  std::printf("  the page's six calls writing a file, kept open: %d of %d succeeded%s%s\n", pageAnswered, kPage,
              pageFailure.empty() ? "" : "; first failure: ", pageFailure.c_str());
  std::printf("  idle connections still open at the end: %zu of %d\n", open, kIdle);
  std::printf("  calls writing a file on a fresh connection: %d of %d succeeded\n", savesDone, saves);
  std::printf("latency on a fresh connection each:\n");
  reportAnswered("bound call:", calls, asked);
  reportAnswered("media range (64 KiB):", ranges, asked);

  for (int fd : page) ::close(fd);
  for (int fd : idle) ::close(fd);
  ::kill(child.pid(), SIGTERM);
  child.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve")
    return serve(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [REQUESTS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  fs::create_directories(work);
  // Both ends of every connection live in this process.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 6000) fail("needs 6000 open files, the limit is " + std::to_string(lim.rlim_cur));

  // The HTTP shell as the application runs it, with one bound method.
  ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
  ::setenv("TARVIO_HTTP_PORT", "0", 1);
  Bindings bindings;
  bindings.add("Echo", [](const nlohmann::json& args) { return args; });
  WindowOptions options;
  options.bindings = &bindings;
  auto shell = makeHttpWindowShell();
  std::thread runner([&] { shell->run(options); });
  for (int i = 0; i < 1000 && shell->interfaceOrigin().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string origin = shell->interfaceOrigin();
  if (origin.empty()) fail("the shell did not start");
  const int shellPort = std::stoi(origin.substr(origin.rfind(':') + 1));
  const std::string shellHost = "127.0.0.1:" + std::to_string(shellPort);

  MediaServer media([origin] { return origin; });
  media.Start();
  const fs::path clip = work / "clip.mp4";
  writeNoise(clip, 16 * kMiB, 7);
  const std::string url = media.Authorize(clip.string());
  const std::string mediaTarget = url.substr(url.find("/media/"));
  const std::string mediaHost = "127.0.0.1:" + std::to_string(media.Port());

  // --- the held connections ---
  Held onShell, onMedia;
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: ";
  for (int i = 0; i < 1000; ++i) {
    onShell.idle.push_back(dial(shellPort));
    onMedia.idle.push_back(dial(media.Port()));
  }
  for (int i = 0; i < 200; ++i) {
    int a = dial(shellPort), b = dial(media.Port());
    sendAll(a, slowHead);
    sendAll(b, slowHead);
    onShell.slow.push_back(a);
    onMedia.slow.push_back(b);
  }
  const std::string openStream =
      "GET /__tarvio/events?page=bench&token=" + kToken + " HTTP/1.1\r\nHost: " + shellHost + "\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = dial(shellPort);
    sendAll(fd, openStream);
    onShell.streams.push_back(fd);
  }
  // The slowloris connections send one more byte of their head every 200 ms.
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop) {
      for (int fd : onShell.slow) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int fd : onMedia.slow) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // --- the measured requests ---
  const std::string call = "POST /__tarvio/call/Echo HTTP/1.1\r\nHost: " + shellHost + "\r\nX-Tarvio-Token: " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]";
  const std::string range = "GET " + mediaTarget + " HTTP/1.1\r\nHost: " + mediaHost +
                            "\r\nRange: bytes=1048576-1114111\r\nConnection: close\r\n\r\n";
  std::vector<double> calls, ranges;
  const auto measuring = Clock::now();
  for (int i = 0; i < requests; ++i) {
    calls.push_back(timedExchange(shellPort, call, "200"));
    ranges.push_back(timedExchange(media.Port(), range, "206"));
  }
  const double measuredFor = since(measuring);

  auto count = [](const std::vector<int>& fds, bool (*open)(int)) {
    size_t n = 0;
    for (int fd : fds) n += open(fd) ? 1 : 0;
    return n;
  };
  std::printf("held while measuring (%.1f s), still open at the end:\n", measuredFor);
  std::printf("  HTTP shell:   %zu/%zu idle, %zu/%zu slowloris, %zu/%zu event streams\n",
              count(onShell.idle, stillOpen), onShell.idle.size(), count(onShell.slow, stillOpen), onShell.slow.size(),
              count(onShell.streams, streamOpen), onShell.streams.size());
  std::printf("  media server: %zu/%zu idle, %zu/%zu slowloris\n", count(onMedia.idle, stillOpen), onMedia.idle.size(),
              count(onMedia.slow, stillOpen), onMedia.slow.size());
  std::printf("latency on a fresh connection each:\n");
  report("bound call:", calls);
  report("media range (64 KiB):", ranges);

  stop = true;
  dribble.join();
  for (auto* h : {&onShell, &onMedia})
    for (auto* v : {&h->idle, &h->slow, &h->streams})
      for (int fd : *v) ::close(fd);
  media.Close();
  shell->quit();
  runner.join();

  descriptorCase(argv[0], work, 0, requests);
  descriptorCase(argv[0], work, 1024, requests);
  return 0;
}
