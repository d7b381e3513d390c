// The interface served over loopback HTTP, for headless use and browser tests. The page-side
// contract (calls, events, ready, log, open-url) mirrors the native window's script bridge, so the
// interface's call layer works the same over both.
#include "platform/http_shell.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/desktop_open.h"
#include "platform/embedded_files.h"
#include "platform/http_server.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/lexical_path.h"
#include "util/secret_scrub.h"
#include "util/uuid.h"

namespace tarvio {

namespace {

constexpr const char* kCookieName = "tarvio_token";
constexpr const char* kTokenHeader = "X-Tarvio-Token";
// Answering a dialog grants a file, so it takes a secret of its own that the page never holds:
// a script in the page knows the page's token, and the cookie comes with everything it sends.
constexpr const char* kDialogTokenHeader = "X-Tarvio-Dialog-Token";
constexpr const char* kDialogAnswerPath = "/__tarvio/dialog-answer";
// Events emitted while no page listens are kept for the next page, up to this many (oldest dropped),
// so a headless run that never opens the page does not grow without bound.
constexpr size_t kMaxPendingEvents = 10000;
// A comment line keeps an otherwise silent stream visibly alive.
constexpr auto kStreamHeartbeat = std::chrono::seconds(15);

bool tokenEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      std::string_view v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return {};
}

std::string contentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  std::string ext = lowerASCII(pathExtension(path));
  if (!ext.empty()) ext.erase(0, 1);  // the table's keys go without the dot
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

void setJson(HttpResponse& res, std::string body) {
  res.contentType = "application/json; charset=utf-8";
  res.body = std::move(body);
  res.setHeader("Cache-Control", "no-store");
}

void setText(HttpResponse& res, int status, std::string text) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = std::move(text);
}

// The body of a page request: a JSON value, or throws tarvio::Error.
nlohmann::json parseBody(const HttpRequest& req) {
  if (req.body.empty()) return nlohmann::json();
  return jsonio::parseSorted(req.body);
}

int portFromEnv() {
  const char* v = std::getenv("TARVIO_HTTP_PORT");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  if (*end != '\0' || p < 0 || p > 65535) throw Error(std::string("invalid TARVIO_HTTP_PORT: ") + v);
  return static_cast<int>(p);
}

// The secrets as takeHttpShellSecretsFromEnvironment took them out of the environment.
struct TakenSecrets {
  std::mutex mu;
  bool taken = false;
  std::map<std::string, std::string> values;
};

TakenSecrets& takenSecrets() {
  static TakenSecrets secrets;
  return secrets;
}

constexpr const char* kSecretVariables[] = {"TARVIO_HTTP_TOKEN", "TARVIO_DIALOG_TOKEN"};

std::string tokenFromEnv(const char* name) {
  {
    TakenSecrets& secrets = takenSecrets();
    std::lock_guard lock(secrets.mu);
    if (secrets.taken) {
      auto it = secrets.values.find(name);
      return it != secrets.values.end() && !it->second.empty() ? it->second : randomHex(32);
    }
  }
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return randomHex(32);
}

}  // namespace

void takeHttpShellSecretsFromEnvironment() {
  TakenSecrets& secrets = takenSecrets();
  std::lock_guard lock(secrets.mu);
  for (const char* name : kSecretVariables) {
    if (const char* v = std::getenv(name)) secrets.values[name] = v;
    ::unsetenv(name);
  }
  secrets.taken = true;
}

namespace {

// SIGTERM and SIGINT become close attempts, as the native window's close button is: the handler
// only writes the signal number into a pipe; a watcher thread turns it into quit(), which asks the
// before-close hook first. One shell at a time owns the signals.
std::atomic<int> gSignalPipeWrite{-1};

extern "C" void httpShellSignalHandler(int sig) {
  int fd = gSignalPipeWrite.load();
  if (fd < 0) return;
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(fd, &b, 1);
  (void)n;
  errno = saved;
}

class SignalCloser {
 public:
  explicit SignalCloser(std::function<void(int)> onSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    int expected = -1;
    if (!gSignalPipeWrite.compare_exchange_strong(expected, writeFd_)) {
      closeFds();
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = httpShellSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigaction(SIGINT, &sa, &oldInt_);
    installed_ = true;
    watcher_ = std::jthread([this, onSignal = std::move(onSignal)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        struct pollfd pfd {
          readFd_, POLLIN, 0
        };
        int r = ::poll(&pfd, 1, 200);
        if (r <= 0) continue;
        unsigned char b = 0;
        while (::read(readFd_, &b, 1) == 1) {
          if (!stop.stop_requested()) onSignal(b);
        }
      }
    });
  }

  ~SignalCloser() {
    if (installed_) {
      sigaction(SIGTERM, &oldTerm_, nullptr);
      sigaction(SIGINT, &oldInt_, nullptr);
      gSignalPipeWrite.store(-1);
    }
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
    closeFds();
  }

  SignalCloser(const SignalCloser&) = delete;
  SignalCloser& operator=(const SignalCloser&) = delete;

 private:
  void closeFds() {
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0) ::close(writeFd_);
    readFd_ = writeFd_ = -1;
  }

  int readFd_ = -1;
  int writeFd_ = -1;
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  std::jthread watcher_;
};

// Subscriptions to events the page emits. Shared with the removal functions handed out, so a
// removal that runs after the shell is gone is harmless.
struct Subscriptions {
  std::mutex mu;
  uint64_t next = 1;
  std::map<std::string, std::map<uint64_t, WindowShell::EventHandler>> byName;
};

class HttpShell : public WindowShell {
 public:
  HttpShell() : subs_(std::make_shared<Subscriptions>()) {}

  ~HttpShell() override {
    stopDispatcher();
    std::list<Opener> openers;
    {
      std::lock_guard lock(openMu_);
      openers.swap(openers_);
    }
    for (auto& o : openers) o.thread.request_stop();
  }

  void run(const WindowOptions& options) override {
    opts_ = options;
    // From the first moment a termination request is a close attempt, never an abrupt end.
    SignalCloser signals([this](int sig) {
      logInfo(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + "; asking to close");
      if (opts_.onTerminate)
        opts_.onTerminate(pageConnected());
      else
        quit();
    });
    const int wantedPort = portFromEnv();
    token_ = tokenFromEnv("TARVIO_HTTP_TOKEN");
    dialogToken_ = tokenFromEnv("TARVIO_DIALOG_TOKEN");
    if (dialogToken_ == token_) throw Error("TARVIO_DIALOG_TOKEN must differ from TARVIO_HTTP_TOKEN");
    server_ = std::make_unique<HttpServer>();
    registerRoutes();
    server_->start(wantedPort);
    port_ = server_->port();
    {
      std::lock_guard lock(originMu_);
      origin_ = "http://127.0.0.1:" + std::to_string(port_.load());
    }
    startDispatcher();

    // One write: a driver reading the address finds the dialog secret already there.
    std::string lines = "TARVIO_DIALOG_TOKEN=" + dialogToken_ +
                        "\nTARVIO_HTTP_URL=http://127.0.0.1:" + std::to_string(port_.load()) + "/?token=" + token_ +
                        "\n";
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);

    std::jthread startup([this] {
      if (!opts_.onStartup) return;
      try {
        opts_.onStartup();
      } catch (const std::exception& e) {
        logError(std::string("startup hook failed: ") + e.what());
      }
    });

    {
      std::unique_lock lock(quitMu_);
      quitCv_.wait(lock, [this] { return quitRequested_; });
    }

    {
      std::lock_guard lock(evMu_);
      stopping_ = true;
    }
    evCv_.notify_all();
    server_->stop();
    if (startup.joinable()) startup.join();
    stopDispatcher();
    if (opts_.onShutdown) opts_.onShutdown();
  }

  void show() override {}

  void quit() override {
    if (opts_.onBeforeClose && opts_.onBeforeClose()) return;
    {
      std::lock_guard lock(quitMu_);
      quitRequested_ = true;
    }
    quitCv_.notify_all();
  }

  void emit(const std::string& name, const nlohmann::json& payload) override {
    std::string frame = "data: {\"name\":";
    jsonio::appendQuoted(frame, name);
    frame += ",\"payload\":";
    frame += jsonio::encode(payload);
    frame += "}\n\n";
    {
      std::lock_guard lock(evMu_);
      bool delivered = false;
      for (auto& s : streams_) {
        if (!s->live) continue;
        s->queue.push_back(frame);
        deliverLocked(*s);
        delivered = true;
      }
      if (!delivered) {
        pending_.push_back(std::move(frame));
        if (pending_.size() > kMaxPendingEvents) pending_.pop_front();
      }
    }
    evCv_.notify_all();
  }

  std::function<void()> onEvent(const std::string& name, EventHandler handler) override {
    uint64_t id;
    {
      std::lock_guard lock(subs_->mu);
      id = subs_->next++;
      subs_->byName[name][id] = std::move(handler);
    }
    std::weak_ptr<Subscriptions> weak = subs_;
    return [weak, name, id] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        auto it = s->byName.find(name);
        if (it == s->byName.end()) return;
        it->second.erase(id);
        if (it->second.empty()) s->byName.erase(it);
      }
    };
  }

  void logInfo(const std::string& message) override { writeLog("INFO", message); }
  void logScrubbed(const ScrubbedText& line) override { writeLog("INFO", line); }
  void logError(const std::string& message) override { writeLog("ERROR", message); }

  // There is no dialog over HTTP: a headless driver that holds the dialog token (never the page)
  // queues the answers of the next dialogs of each kind through POST /__tarvio/dialog-answer;
  // without one a dialog is cancelled.
  std::optional<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>&) override {
    return queuedAnswer(DialogKind::File, "file", title);
  }
  std::optional<std::string> openDirectoryDialog(const std::string& title) override {
    return queuedAnswer(DialogKind::Folder, "folder", title);
  }
  std::optional<std::string> saveFileDialog(const std::string& title, const std::string&,
                                            const std::vector<FileFilter>&) override {
    return queuedAnswer(DialogKind::Save, "save", title);
  }

  std::string interfaceOrigin() const override {
    std::lock_guard lock(originMu_);
    return origin_;
  }

  // A page is there to be asked: one of its event streams is open and it has said it is ready.
  bool pageConnected() const override {
    std::lock_guard lock(evMu_);
    for (const auto& s : streams_)
      if (s->live && s->channel && s->channel->open()) return true;
    return false;
  }

  // What run() sets up before it waits, for HttpShellRequests: a started server with the routes
  // and the dispatcher, the Host checks naming `port`, event streams refused.
  void prepareForRequests(const WindowOptions& options, std::string token, std::string dialogToken, int port,
                          std::function<void(const std::string&)> openUrl) {
    opts_ = options;
    token_ = std::move(token);
    dialogToken_ = std::move(dialogToken);
    openUrlHook_ = std::move(openUrl);
    server_ = std::make_unique<HttpServer>();
    registerRoutes();
    server_->start(0);
    port_ = port;
    {
      std::lock_guard lock(originMu_);
      origin_ = "http://127.0.0.1:" + std::to_string(port);
    }
    {
      std::lock_guard lock(evMu_);
      stopping_ = true;
    }
    startDispatcher();
  }
  HttpServer& server() { return *server_; }

 private:
  // One open event stream of a page. A stream becomes live once its page has said it is ready;
  // only live streams receive events, everything else waits in pending_.
  struct Stream {
    std::string page;
    bool live = false;
    bool closed = false;
    std::deque<std::string> queue;  // until the connection is there
    std::shared_ptr<HttpEventStream> channel;
  };

  struct Opener {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void writeLog(const char* level, const std::string& message) { writeLog(level, scrubbedText(message)); }
  void writeLog(const char* level, const ScrubbedText& message) {
    std::string line = std::string("[shell] ") + level + " " + message.str() + "\n";
    std::lock_guard lock(logMu_);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  bool allowedHost(const std::string& host) const {
    const std::string p = std::to_string(port_.load());
    return equalFoldASCII(host, "127.0.0.1:" + p) || equalFoldASCII(host, "localhost:" + p);
  }

  bool allowedOrigin(const std::string& origin) const {
    const std::string p = std::to_string(port_.load());
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // Every request: our own Host (a page on another site that rebinds a name to 127.0.0.1 sends
  // its own), then the token, then for state-changing requests an Origin of ours when present.
  bool filter(const HttpRequest& req, HttpResponse& res) const {
    if (!allowedHost(req.header("Host"))) {
      setText(res, 403, "forbidden: unexpected host");
      return true;
    }
    // The router matches the same decoded path, so no spelling of it reaches the dialog answers
    // past this branch. There only the dialog secret counts; the page's credentials are ignored.
    if (req.path == kDialogAnswerPath) {
      if (!tokenEquals(req.header(kDialogTokenHeader), dialogToken_)) {
        setText(res, 403, "forbidden: missing or wrong dialog token");
        return true;
      }
    } else {
      // The first credential present decides: the address (page load, event stream), the header
      // (calls), the cookie (everything else the page loads).
      std::string given = req.param("token");
      if (given.empty()) given = req.header(kTokenHeader);
      if (given.empty()) given = cookieValue(req.header("Cookie"), kCookieName);
      if (!tokenEquals(given, token_)) {
        setText(res, 403, "forbidden: missing or wrong token");
        return true;
      }
    }
    if (req.method != "GET" && req.method != "HEAD") {
      std::string origin = req.header("Origin");
      if (req.hasHeader("Origin") && !allowedOrigin(origin)) {
        setText(res, 403, "forbidden: cross-origin request");
        return true;
      }
    }
    return false;
  }

  void registerRoutes() {
    HttpServer& s = *server_;
    s.setFilter([this](const HttpRequest& req, HttpResponse& res) { return filter(req, res); });
    s.get("/__tarvio/events", [this](const HttpRequest& req, HttpResponse& res) { serveEvents(req, res); });
    s.post("/__tarvio/call/(.+)", [this](const HttpRequest& req, HttpResponse& res) { serveCall(req, res); });
    s.post("/__tarvio/emit/(.+)", [this](const HttpRequest& req, HttpResponse& res) { serveEmit(req, res); });
    s.post("/__tarvio/ready", [this](const HttpRequest& req, HttpResponse& res) { serveReady(req, res); });
    s.post("/__tarvio/log", [this](const HttpRequest& req, HttpResponse& res) { serveLog(req, res); });
    s.post("/__tarvio/open-url", [this](const HttpRequest& req, HttpResponse& res) { serveOpenURL(req, res); });
    s.post("/__tarvio/close", [this](const HttpRequest&, HttpResponse& res) {
      quit();
      setJson(res, R"({"ok":true})");
    });
    s.post(kDialogAnswerPath, [this](const HttpRequest& req, HttpResponse& res) { serveDialogAnswer(req, res); });
    s.get("/__tarvio/.*", [](const HttpRequest&, HttpResponse& res) { setText(res, 405, "method not allowed"); });
    s.get("/.*", [](const HttpRequest& req, HttpResponse& res) { serveFile(req, res); });
  }

  static void serveFile(const HttpRequest& req, HttpResponse& res) {
    std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
    auto data = embedded::find("frontend/" + rel);
    if (!data) {
      setText(res, 404, "404 page not found");
      return;
    }
    res.contentType = contentTypeFor(rel);
    res.body.assign(data->data(), data->size());
    res.setHeader("X-Content-Type-Options", "nosniff");
    // The address carries the token; keep it out of Referer headers of anything the page loads.
    res.setHeader("Referrer-Policy", "no-referrer");
    // Names carry no content hash, so the browser must ask again every time.
    res.setHeader("Cache-Control", "no-cache");
    if (!req.param("token").empty()) {
      // Already checked by the filter: later requests of this page (scripts, styles, images) carry
      // the cookie instead.
      res.setHeader("Set-Cookie",
                    std::string(kCookieName) + "=" + req.param("token") + "; HttpOnly; SameSite=Strict; Path=/");
    }
  }

  void serveCall(const HttpRequest& req, HttpResponse& res) {
    const std::string& name = req.matches.at(1);
    nlohmann::json args;
    try {
      args = parseBody(req);
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid arguments: ") + e.what());
      return;
    }
    if (args.is_null()) args = nlohmann::json::array();
    if (!args.is_array()) {
      setText(res, 400, "invalid arguments: expected a JSON array");
      return;
    }
    std::string out;
    try {
      if (!opts_.bindings) throw Error("no bound object");
      nlohmann::json result = opts_.bindings->call(name, args);
      out = "{\"ok\":true,\"result\":" + jsonio::encode(result) + "}";
    } catch (const std::exception& e) {
      out = "{\"ok\":false,\"error\":";
      jsonio::appendQuoted(out, e.what());
      out += "}";
    } catch (...) {
      out = R"({"ok":false,"error":"unknown error"})";
    }
    setJson(res, std::move(out));
  }

  void serveEmit(const HttpRequest& req, HttpResponse& res) {
    nlohmann::json values;
    try {
      values = parseBody(req);
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid values: ") + e.what());
      return;
    }
    if (values.is_null()) values = nlohmann::json::array();
    if (!values.is_array()) {
      setText(res, 400, "invalid values: expected a JSON array");
      return;
    }
    {
      std::lock_guard lock(dispMu_);
      dispQueue_.emplace_back(req.matches.at(1), std::move(values));
    }
    dispCv_.notify_all();
    setJson(res, R"({"ok":true})");
  }

  void serveReady(const HttpRequest& req, HttpResponse& res) {
    std::string page;
    try {
      auto body = parseBody(req);
      if (body.is_object() && body.contains("page") && body["page"].is_string()) page = body["page"].get<std::string>();
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid body: ") + e.what());
      return;
    }
    bool firstForPage = true;
    {
      std::lock_guard lock(evMu_);
      if (!page.empty()) firstForPage = readyPages_.insert(page).second;
      for (auto& s : streams_)
        if (page.empty() || s->page == page) s->live = true;
      flushPendingLocked();
    }
    evCv_.notify_all();
    if (firstForPage && opts_.onDomReady) {
      try {
        opts_.onDomReady();
      } catch (const std::exception& e) {
        logError(std::string("DOM-ready hook failed: ") + e.what());
      }
    }
    setJson(res, R"({"ok":true})");
  }

  // Hands the events that waited for a page to the live streams, if there is one now.
  void flushPendingLocked() {
    bool anyLive = false;
    for (auto& s : streams_) anyLive = anyLive || s->live;
    if (!anyLive || pending_.empty()) return;
    for (auto& s : streams_) {
      if (!s->live) continue;
      s->queue.insert(s->queue.end(), pending_.begin(), pending_.end());
      deliverLocked(*s);
    }
    pending_.clear();
  }

  // The stream is written by the server's event loop: an open page costs no thread.
  void serveEvents(const HttpRequest& req, HttpResponse& res) {
    auto st = std::make_shared<Stream>();
    st->page = req.param("page");
    {
      std::lock_guard lock(evMu_);
      if (stopping_) {
        setText(res, 503, "shutting down");
        return;
      }
      // A page that reconnects its stream has said it is ready already.
      if (!st->page.empty() && readyPages_.count(st->page)) st->live = true;
      streams_.push_back(st);
      flushPendingLocked();
    }
    res.contentType = "text/event-stream";
    res.setHeader("Cache-Control", "no-store");
    res.eventHeartbeat = kStreamHeartbeat;
    res.events = [this, st](std::shared_ptr<HttpEventStream> channel) {
      std::lock_guard lock(evMu_);
      if (stopping_ || st->closed) {
        channel->close();
        return;
      }
      st->channel = std::move(channel);
      deliverLocked(*st);
    };
    std::weak_ptr<Stream> weak = st;
    res.onClose = [this, weak] {
      std::lock_guard lock(evMu_);
      auto s = weak.lock();
      if (!s) return;
      s->closed = true;
      s->channel.reset();
      streams_.remove(s);
    };
  }

  // Hands what a stream has queued to its connection, once it has one.
  static void deliverLocked(Stream& s) {
    if (!s.channel) return;
    for (auto& f : s.queue) s.channel->send(f);
    s.queue.clear();
  }

  enum class DialogKind { File, Folder, Save };

  std::optional<std::string> queuedAnswer(DialogKind kind, const char* what, const std::string& title) {
    {
      std::lock_guard lock(dialogMu_);
      auto& queue = dialogAnswers_[static_cast<int>(kind)];
      if (!queue.empty()) {
        std::string answer = std::move(queue.front());
        queue.pop_front();
        logInfo(std::string(what) + " dialog \"" + title + "\" answered with a queued path");
        if (answer.empty()) return std::nullopt;
        return answer;
      }
    }
    logInfo(std::string(what) + " dialog \"" + title + "\" is not available in the HTTP shell");
    return std::nullopt;
  }

  // {"path": "<path>", "dialog": "file" | "folder" | "save"} answers the next dialog of that kind
  // ("file", the open-file dialog, when left out) with the path; an empty path cancels it.
  void serveDialogAnswer(const HttpRequest& req, HttpResponse& res) {
    std::string path;
    DialogKind kind = DialogKind::File;
    try {
      auto body = parseBody(req);
      if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
        setText(res, 400, "invalid body: expected {\"path\": text}");
        return;
      }
      path = body["path"].get<std::string>();
      if (body.contains("dialog")) {
        const auto& d = body["dialog"];
        if (d == "file") {
          kind = DialogKind::File;
        } else if (d == "folder") {
          kind = DialogKind::Folder;
        } else if (d == "save") {
          kind = DialogKind::Save;
        } else {
          setText(res, 400, "invalid body: dialog must be \"file\", \"folder\" or \"save\"");
          return;
        }
      }
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid body: ") + e.what());
      return;
    }
    {
      std::lock_guard lock(dialogMu_);
      dialogAnswers_[static_cast<int>(kind)].push_back(std::move(path));
    }
    setJson(res, R"({"ok":true})");
  }

  void serveLog(const HttpRequest& req, HttpResponse& res) {
    nlohmann::json body;
    try {
      body = parseBody(req);
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid body: ") + e.what());
      return;
    }
    std::string level = body.is_object() ? body.value("level", std::string("info")) : "info";
    std::string message;
    if (body.is_object() && body.contains("message"))
      message = body["message"].is_string() ? body["message"].get<std::string>() : jsonio::encode(body["message"]);
    if (level == "error")
      logError(message);
    else
      logInfo(message);
    setJson(res, R"({"ok":true})");
  }

  void serveOpenURL(const HttpRequest& req, HttpResponse& res) {
    std::string url;
    try {
      auto body = parseBody(req);
      if (body.is_object() && body.contains("url") && body["url"].is_string()) url = body["url"].get<std::string>();
    } catch (const std::exception& e) {
      setText(res, 400, std::string("invalid body: ") + e.what());
      return;
    }
    auto lower = url.substr(0, 8);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      setText(res, 400, "only http and https addresses can be opened");
      return;
    }
    if (openUrlHook_) {
      openUrlHook_(url);
      setJson(res, R"({"ok":true})");
      return;
    }
    // The answer waits until the opener has either failed or is on its way, so the page can show
    // its fallback when no browser can be opened.
    std::future<std::string> outcome = openURL(url);
    std::string failure;
    if (outcome.wait_for(kWebAddressOpenGrace + std::chrono::seconds(2)) == std::future_status::ready)
      failure = outcome.get();
    if (!failure.empty()) {
      setText(res, 502, "cannot open address: " + failure);
      return;
    }
    setJson(res, R"({"ok":true})");
  }

  // xdg-open may wait for the browser it starts; it gets a thread of its own, and only xdg-open
  // itself (not the browser) is ended if the shell goes away first.
  std::future<std::string> openURL(const std::string& url) {
    auto settledOnce = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = settledOnce->get_future();
    std::lock_guard lock(openMu_);
    openers_.remove_if([](const Opener& o) { return o.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    openers_.push_back(Opener{std::jthread([this, url, done, settledOnce](std::stop_token stop) {
                                openWebAddress(url, kWebAddressOpenGrace, stop, [&](const std::string& failure) {
                                  if (!failure.empty()) logInfo("cannot open address: " + failure);
                                  settledOnce->set_value(failure);
                                });
                                *done = true;
                              }),
                              done});
    return outcome;
  }

  void startDispatcher() {
    {
      std::lock_guard lock(dispMu_);
      dispStop_ = false;
    }
    dispatcher_ = std::jthread([this] { dispatchLoop(); });
  }

  // Events from the page are handled one at a time in arrival order, off the server's threads.
  void dispatchLoop() {
    for (;;) {
      std::pair<std::string, nlohmann::json> ev;
      {
        std::unique_lock lock(dispMu_);
        dispCv_.wait(lock, [this] { return dispStop_ || !dispQueue_.empty(); });
        if (dispQueue_.empty()) return;
        ev = std::move(dispQueue_.front());
        dispQueue_.pop_front();
      }
      std::vector<EventHandler> handlers;
      {
        std::lock_guard lock(subs_->mu);
        auto it = subs_->byName.find(ev.first);
        if (it != subs_->byName.end())
          for (auto& [id, h] : it->second) handlers.push_back(h);
      }
      for (auto& h : handlers) {
        try {
          h(ev.second);
        } catch (const std::exception& e) {
          logError("handler of event " + ev.first + " failed: " + e.what());
        }
      }
    }
  }

  // Delivers what is queued, then ends the dispatcher.
  void stopDispatcher() {
    {
      std::lock_guard lock(dispMu_);
      dispStop_ = true;
    }
    dispCv_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  WindowOptions opts_;
  std::string token_;
  std::string dialogToken_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> port_{0};
  mutable std::mutex originMu_;
  std::string origin_;

  std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool quitRequested_ = false;

  mutable std::mutex evMu_;
  std::condition_variable evCv_;
  std::list<std::shared_ptr<Stream>> streams_;
  std::deque<std::string> pending_;
  std::set<std::string> readyPages_;
  bool stopping_ = false;

  std::shared_ptr<Subscriptions> subs_;
  std::mutex dispMu_;
  std::condition_variable dispCv_;
  std::deque<std::pair<std::string, nlohmann::json>> dispQueue_;
  bool dispStop_ = false;
  std::jthread dispatcher_;

  std::mutex openMu_;
  std::list<Opener> openers_;
  std::function<void(const std::string&)> openUrlHook_;  // instead of xdg-open (HttpShellRequests)
  std::mutex dialogMu_;
  std::deque<std::string> dialogAnswers_[3];  // by DialogKind
  std::mutex logMu_;
};

}  // namespace

std::unique_ptr<WindowShell> makeHttpWindowShell() { return std::make_unique<HttpShell>(); }

struct HttpShellRequests::Impl {
  HttpShell shell;
};

HttpShellRequests::HttpShellRequests(const WindowOptions& options, std::string token, std::string dialogToken, int port,
                                     std::function<void(const std::string& url)> openUrl)
    : impl_(std::make_unique<Impl>()) {
  impl_->shell.prepareForRequests(options, std::move(token), std::move(dialogToken), port, std::move(openUrl));
}

HttpShellRequests::~HttpShellRequests() {
  // The server's handlers use the shell: they end before it goes.
  impl_->shell.server().stop();
}

void HttpShellRequests::serveConnection(int fd) { impl_->shell.server().serveConnection(fd); }

}  // namespace tarvio
