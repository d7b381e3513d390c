// The native window: GTK3 with a WebKitGTK web view. The embedded interface is served from memory
// under tarvio://app/, the page talks to us through the "tarvio" script message handler, and we
// answer by evaluating small scripts on the page. Every GTK and WebKit call happens on the thread
// that runs run(); other threads only queue work onto its main loop.
#include "platform/native_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/desktop_open.h"
#include "platform/embedded_files.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/lexical_path.h"
#include "util/secret_scrub.h"

namespace tarvio {

namespace {

constexpr const char* kScheme = "tarvio";
constexpr const char* kOrigin = "tarvio://app";
constexpr const char* kStartURI = "tarvio://app/";
constexpr const char* kMessageHandler = "tarvio";
constexpr const char* kNotFound = "404 page not found";
// How long run() waits for bound calls still running after the shutdown hook before it returns.
constexpr auto kCallDrainGrace = std::chrono::seconds(5);

// Queues fn onto the default main context; never runs it inline, so callers on the GTK thread
// keep the same ordering as everyone else.
void postToMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A JavaScript string literal that is safe inside any script: the JSON string form with "<", ">",
// "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced.
std::string jsString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  jsonio::appendQuoted(out, text);
  return out;
}

const char* mimeTypeFor(const std::string& path) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},      {".avif", "image/avif"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".xml", "application/xml"},  {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},
  };
  auto it = types.find(lowerASCII(pathExtension(path)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool isTextType(const char* mime) {
  std::string_view m(mime);
  return m.rfind("text/", 0) == 0 || m == "application/json" || m == "image/svg+xml" || m == "application/xml";
}

// Only our own origin may be shown in the web view: a foreign page there would get the bridge.
bool allowedNavigation(const std::string& uri) {
  return uri.rfind(kStartURI, 0) == 0 || uri == kOrigin || uri == "about:blank" || uri == "about:srcdoc";
}

void shellLog(const char* level, const ScrubbedText& message) {
  std::string line = std::string("[window] ") + level + " " + message.str() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void shellLog(const char* level, const std::string& message) { shellLog(level, scrubbedText(message)); }

struct DialogRequest {
  std::promise<std::optional<std::string>> promise;
  bool done = false;  // guarded by State::dialogMu
};

struct State : std::enable_shared_from_this<State> {
  WindowOptions opts;
  std::atomic<bool> started{false};
  std::thread::id gtkThread;

  // GTK-thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool windowShown = false;
  bool pageReady = false;
  bool closeAllowed = false;
  std::deque<std::string> pendingEvents;  // scripts held until the page says it is ready

  // Subscriptions to events the page emits.
  std::mutex subMu;
  uint64_t nextSubId = 1;
  std::map<std::string, std::map<uint64_t, WindowShell::EventHandler>> subs;

  // Page events are handed to subscribers in order on one thread of their own.
  std::mutex dispatchMu;
  std::condition_variable dispatchCv;
  std::deque<std::pair<std::string, nlohmann::json>> dispatchQueue;
  bool dispatchStop = false;
  std::thread dispatcher;

  // Bound calls in flight (each on a thread of its own: some run for hours).
  std::mutex callMu;
  std::condition_variable callCv;
  int callsInFlight = 0;

  // Dialogs waiting for the user; answered with nothing once the main loop has ended.
  std::mutex dialogMu;
  bool loopEnded = false;
  std::set<std::shared_ptr<DialogRequest>> dialogs;

  std::jthread startupTask;

  // pageReady as other threads may read it (the close hook asks from any thread), also cleared
  // when the web view's process is gone.
  std::atomic<bool> pageLive{false};

  // ---- GTK thread ----

  void setPageReady(bool ready) {
    pageReady = ready;
    pageLive = ready;
  }

  void evaluate(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (err) {
            shellLog("ERROR", std::string("page script failed: ") + err->message);
            g_error_free(err);
          }
          if (v) g_object_unref(v);
        },
        nullptr);
  }

  void deliverEvent(const std::string& script) {
    if (pageReady) {
      evaluate(script);
    } else {
      pendingEvents.push_back(script);
    }
  }

  void pageIsReady() {
    setPageReady(true);
    while (!pendingEvents.empty()) {
      evaluate(pendingEvents.front());
      pendingEvents.pop_front();
    }
    if (opts.onDomReady) opts.onDomReady();
  }

  void showWindow() {
    if (!window) return;
    if (!windowShown) {
      gtk_widget_show_all(window);
      windowShown = true;
    }
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void onMessage(const std::string& text) {
    const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!current || !allowedNavigation(current)) {
      shellLog("ERROR", "ignored a message from a page outside " + std::string(kOrigin));
      return;
    }
    nlohmann::json msg;
    try {
      msg = jsonio::parseSorted(text);
    } catch (const std::exception& e) {
      shellLog("ERROR", std::string("unreadable page message: ") + e.what());
      return;
    }
    if (!msg.is_object()) return;
    const std::string type = msg.value("type", "");
    if (type == "call") {
      startCall(msg.contains("id") ? msg["id"] : nlohmann::json(), stringField(msg, "name"),
                msg.contains("args") && msg["args"].is_array() ? msg["args"] : nlohmann::json::array());
    } else if (type == "emit") {
      nlohmann::json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : nlohmann::json::array();
      {
        std::lock_guard lock(dispatchMu);
        dispatchQueue.emplace_back(stringField(msg, "name"), std::move(args));
      }
      dispatchCv.notify_one();
    } else if (type == "ready") {
      pageIsReady();
    } else if (type == "log") {
      std::string level = lowerASCII(stringField(msg, "level"));
      std::string message = stringField(msg, "message");
      if (level == "error") {
        shellLog("ERROR", message);
      } else {
        shellLog("INFO", message);
      }
    } else if (type == "openURL") {
      openExternal(msg.contains("id") ? msg["id"] : nlohmann::json(), stringField(msg, "url"));
    } else {
      shellLog("ERROR", "unknown page message type \"" + type + "\"");
    }
  }

  static std::string stringField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  void startCall(nlohmann::json id, std::string name, nlohmann::json args) {
    {
      std::lock_guard lock(callMu);
      ++callsInFlight;
    }
    std::thread([self = shared_from_this(), id = std::move(id), name = std::move(name), args = std::move(args)] {
      bool ok = false;
      std::string text;
      try {
        if (!self->opts.bindings) throw Error("no bound object");
        text = jsonio::encode(self->opts.bindings->call(name, args));
        ok = true;
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
        text = "unknown error";
      }
      std::string script = "window.__tarvioNative.resolve(" + jsonio::encode(id) + "," + (ok ? "true" : "false") + "," +
                           jsString(text) + ");";
      postToMain([self, script = std::move(script)] { self->evaluate(script); });
      {
        std::lock_guard lock(self->callMu);
        --self->callsInFlight;
      }
      self->callCv.notify_all();
    }).detach();
  }

  // Answers the page (when it gave an id) once the opener has failed or is on its way, like a call.
  // xdg-open may wait for the browser, so it gets a thread of its own and outlives us if need be.
  void openExternal(nlohmann::json id, const std::string& url) {
    std::thread([weak = weak_from_this(), id = std::move(id), url] {
      openWebAddress(url, kWebAddressOpenGrace, std::stop_token(), [&](const std::string& failure) {
        if (!failure.empty()) shellLog("ERROR", "cannot open " + url + ": " + failure);
        auto self = weak.lock();
        if (id.is_null() || !self) return;
        std::string script = "window.__tarvioNative.resolve(" + jsonio::encode(id) + "," +
                             (failure.empty() ? "true" : "false") + "," + jsString(failure) + ");";
        postToMain([self, script = std::move(script)] { self->evaluate(script); });
      });
    }).detach();
  }

  void runSelfTestScript() {
    const char* on = std::getenv("TARVIO_SELFTEST");
    const char* path = std::getenv("TARVIO_SELFTEST_SCRIPT");
    if (!on || std::string(on) != "1" || !path || !*path) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      shellLog("ERROR", std::string("cannot read self-test script ") + path);
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // WebKit may report the load finished while the page's module scripts are still loading; the
    // script runs once the document's own load event has passed, so it meets the page as the user
    // does. Its completion value (often a promise) is of no interest and cannot be returned.
    evaluate(
        "(() => { const run = () => {\n" + ss.str() +
        "\n}; if (document.readyState === 'complete') run(); else window.addEventListener('load', run, { once: true }); })();"
        "\n;undefined");
  }

  void serveScheme(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    std::string path;
    if (rawPath) {
      char* unescaped = g_uri_unescape_string(rawPath, nullptr);
      path = unescaped ? unescaped : "";
      g_free(unescaped);
    }
    std::optional<std::string_view> body;
    std::string name;
    if (uri.rfind(kStartURI, 0) == 0 || uri == kOrigin) {
      name = path.empty() || path == "/" ? "index.html" : path.substr(path[0] == '/' ? 1 : 0);
      body = embedded::find("frontend/" + name);
    }
    GInputStream* stream = nullptr;
    WebKitURISchemeResponse* response = nullptr;
    std::string type;
    if (body) {
      stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
      const char* mime = mimeTypeFor(name);
      type = isTextType(mime) ? std::string(mime) + "; charset=utf-8" : std::string(mime);
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
      webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
      stream = g_memory_input_stream_new_from_data(kNotFound, static_cast<gssize>(std::strlen(kNotFound)), nullptr);
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kNotFound)));
      type = "text/plain; charset=utf-8";
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    // The type also goes into the headers, where fetch() on the page can read it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- any thread ----

  void dispatchLoop() {
    for (;;) {
      std::pair<std::string, nlohmann::json> item;
      {
        std::unique_lock lock(dispatchMu);
        dispatchCv.wait(lock, [this] { return dispatchStop || !dispatchQueue.empty(); });
        if (dispatchQueue.empty()) return;
        item = std::move(dispatchQueue.front());
        dispatchQueue.pop_front();
      }
      std::vector<WindowShell::EventHandler> handlers;
      {
        std::lock_guard lock(subMu);
        auto it = subs.find(item.first);
        if (it != subs.end()) {
          for (auto& [id, h] : it->second) handlers.push_back(h);
        }
      }
      for (auto& h : handlers) {
        try {
          h(item.second);
        } catch (const std::exception& e) {
          shellLog("ERROR", "event handler for " + item.first + " failed: " + e.what());
        }
      }
    }
  }

  std::optional<std::string> runDialog(GtkFileChooserAction action, const std::string& title,
                                       const std::string& defaultName, const std::vector<FileFilter>& filters) {
    if (std::this_thread::get_id() == gtkThread) {
      shellLog("ERROR", "file dialogs must be opened from a worker thread");
      return std::nullopt;
    }
    auto req = std::make_shared<DialogRequest>();
    auto answer = req->promise.get_future();
    {
      std::lock_guard lock(dialogMu);
      if (loopEnded || !started.load()) return std::nullopt;
      dialogs.insert(req);
    }
    postToMain([self = shared_from_this(), req, action, title, defaultName, filters] {
      {
        std::lock_guard lock(self->dialogMu);
        if (req->done) return;
      }
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
          title.c_str(), self->window ? GTK_WINDOW(self->window) : nullptr, action, accept, "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!defaultName.empty()) gtk_file_chooser_set_current_name(chooser, defaultName.c_str());
      }
      for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        std::stringstream patterns(f.pattern);
        std::string p;
        while (std::getline(patterns, p, ';')) {
          if (p.empty()) continue;
          // Windows-style matching: ".MP4" and ".Mp4" pass a "*.mp4" filter too.
          gtk_file_filter_add_pattern(filter, caseInsensitiveGlob(p).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
      struct Ctx {
        std::shared_ptr<State> self;
        std::shared_ptr<DialogRequest> req;
      };
      g_signal_connect_data(
          dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            std::optional<std::string> result;
            if (response == GTK_RESPONSE_ACCEPT) {
              char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
              if (file) result = std::string(file);
              g_free(file);
            }
            c->self->finishDialog(c->req, result);
            g_object_unref(d);
          }),
          new Ctx{self, req}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
    return answer.get();
  }

  void finishDialog(const std::shared_ptr<DialogRequest>& req, std::optional<std::string> value) {
    std::lock_guard lock(dialogMu);
    if (req->done) return;
    req->done = true;
    dialogs.erase(req);
    req->promise.set_value(std::move(value));
  }

  void endDialogs() {
    std::lock_guard lock(dialogMu);
    loopEnded = true;
    for (const auto& req : dialogs) {
      if (!req->done) {
        req->done = true;
        req->promise.set_value(std::nullopt);
      }
    }
    dialogs.clear();
  }
};

// ---- GTK and WebKit signal handlers ----

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* st = static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) {
    shellLog("ERROR", "page messages must be JSON text");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string copy = text ? text : "";
  g_free(text);
  st->onMessage(copy);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<State*>(data)->serveScheme(request);
}

// The narration screens record from the microphone. Only our own page may ask, and only for sound;
// every other permission (camera, location, notifications...) is refused.
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool ours = uri && std::string_view(uri).starts_with(std::string(kScheme) + ":");
  if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && allowedNavigation(uri)) return FALSE;
  shellLog("ERROR", std::string("blocked navigation to ") + (uri ? uri : "(none)") +
                        "; web addresses open in the system browser through openURL");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    st->setPageReady(false);  // a new document must subscribe again before events flow
  } else if (event == WEBKIT_LOAD_FINISHED) {
    st->showWindow();
    st->runSelfTestScript();
  }
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  shellLog("ERROR", std::string("page load failed for ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  static_cast<State*>(data)->showWindow();
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  shellLog("ERROR", reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web view's process crashed"
                                                         : "the web view's process ran out of memory");
  // Nothing answers on the page any more: events wait for a page that says it is ready again, and
  // a close goes ahead without a question.
  static_cast<State*>(data)->setPageReady(false);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (st->closeAllowed) return FALSE;
  if (st->opts.onBeforeClose && st->opts.onBeforeClose()) return TRUE;  // the close is prevented
  st->closeAllowed = true;
  return FALSE;
}

// SIGTERM and SIGINT go to the termination hook (or, without one, are close attempts as the window's
// close button is), so the close flow stops the local servers and the process ends the ordinary way.
gboolean closeOnSignal(State* st, const char* name) {
  shellLog("INFO", std::string("received ") + name + "; asking to close");
  if (!st->window) return G_SOURCE_CONTINUE;
  if (!st->closeAllowed && st->opts.onTerminate) {
    // The page is in the window; the hook finds out whether it answers.
    st->opts.onTerminate(st->view != nullptr);
    return G_SOURCE_CONTINUE;
  }
  if (!st->closeAllowed) {
    if (st->opts.onBeforeClose && st->opts.onBeforeClose()) return G_SOURCE_CONTINUE;
    st->closeAllowed = true;
  }
  gtk_widget_destroy(st->window);
  return G_SOURCE_CONTINUE;
}

gboolean onSigterm(gpointer data) { return closeOnSignal(static_cast<State*>(data), "SIGTERM"); }
gboolean onSigint(gpointer data) { return closeOnSignal(static_cast<State*>(data), "SIGINT"); }

void onDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<State*>(data);
  st->window = nullptr;
  st->view = nullptr;
  gtk_main_quit();
}

// Without a GPU render node (Xvfb, headless servers, some containers) WebKit's DMA-BUF renderer
// leaves the view blank; the shared-memory path works everywhere. An explicit setting wins.
void chooseRenderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  std::error_code ec;
  bool renderNode = false;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) renderNode = true;
  }
  if (!renderNode) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

std::filesystem::path appDataDir(const char* base) { return std::filesystem::path(base) / "tarvio-ai"; }

class NativeWindowShell : public WindowShell {
 public:
  NativeWindowShell() : st_(std::make_shared<State>()) {}

  void run(const WindowOptions& options) override {
    if (st_->started.exchange(true)) throw Error("the window has already run");
    State& st = *st_;
    st.opts = options;
    st.gtkThread = std::this_thread::get_id();

    chooseRenderer();
    if (!gtk_init_check(nullptr, nullptr)) {
      st.endDialogs();
      throw Error("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
    // From here on a termination request goes through the close flow. The sources stay until run()
    // returns: a signal after the main loop has ended (during shutdown) is then simply not acted on.
    const guint sigtermSource = g_unix_signal_add(SIGTERM, onSigterm, &st);
    const guint sigintSource = g_unix_signal_add(SIGINT, onSigint, &st);

    // Persistent storage (localStorage, IndexedDB) and caches under the user's XDG folders.
    std::string dataDir = appDataDir(g_get_user_data_dir()).string();
    std::string cacheDir = appDataDir(g_get_user_cache_dir()).string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                     "base-cache-directory", cacheDir.c_str(), nullptr);
    st.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(st.context, kScheme, onSchemeRequest, &st, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(st.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(onScriptMessage), &st);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    st.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    GdkRGBA bg{options.bgRed / 255.0, options.bgGreen / 255.0, options.bgBlue / 255.0, options.bgAlpha / 255.0};
    webkit_web_view_set_background_color(st.view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(st.view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    g_signal_connect(st.view, "permission-request", G_CALLBACK(onPermissionRequest), &st);
    g_signal_connect(st.view, "decide-policy", G_CALLBACK(onDecidePolicy), &st);
    g_signal_connect(st.view, "load-changed", G_CALLBACK(onLoadChanged), &st);
    g_signal_connect(st.view, "load-failed", G_CALLBACK(onLoadFailed), &st);
    g_signal_connect(st.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &st);

    st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(st.window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(st.window), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(st.window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(st.window), TRUE);
    gtk_container_add(GTK_CONTAINER(st.window), GTK_WIDGET(st.view));
    gtk_widget_show(GTK_WIDGET(st.view));
    g_signal_connect(st.window, "delete-event", G_CALLBACK(onDeleteEvent), &st);
    g_signal_connect(st.window, "destroy", G_CALLBACK(onDestroy), &st);

    st.dispatcher = std::thread([s = st_] { s->dispatchLoop(); });
    // The window is shown once the first document has loaded (onLoadChanged).
    webkit_web_view_load_uri(st.view, kStartURI);
    if (options.onStartup) st.startupTask = std::jthread([fn = options.onStartup] { fn(); });

    gtk_main();

    st.endDialogs();
    if (st.window) gtk_widget_destroy(st.window);
    if (options.onShutdown) options.onShutdown();
    drainCalls();
    if (st.startupTask.joinable()) st.startupTask.join();
    {
      std::lock_guard lock(st.dispatchMu);
      st.dispatchStop = true;
    }
    st.dispatchCv.notify_all();
    st.dispatcher.join();
    g_object_unref(st.context);
    st.context = nullptr;
    g_source_remove(sigtermSource);
    g_source_remove(sigintSource);
  }

  void show() override {
    postToMain([s = st_] { s->showWindow(); });
  }

  void quit() override {
    if (st_->opts.onBeforeClose && st_->opts.onBeforeClose()) return;
    postToMain([s = st_] {
      s->closeAllowed = true;
      if (s->window) gtk_widget_destroy(s->window);
    });
  }

  void emit(const std::string& name, const nlohmann::json& payload) override {
    std::string script =
        "window.__tarvioNative.event(" + jsString(name) + "," + jsString(jsonio::encode(payload)) + ");";
    postToMain([s = st_, script = std::move(script)] { s->deliverEvent(script); });
  }

  std::function<void()> onEvent(const std::string& name, EventHandler handler) override {
    uint64_t id;
    {
      std::lock_guard lock(st_->subMu);
      id = st_->nextSubId++;
      st_->subs[name][id] = std::move(handler);
    }
    return [weak = std::weak_ptr<State>(st_), name, id] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->subMu);
        auto it = s->subs.find(name);
        if (it != s->subs.end()) {
          it->second.erase(id);
          if (it->second.empty()) s->subs.erase(it);
        }
      }
    };
  }

  void logInfo(const std::string& message) override { shellLog("INFO", message); }
  void logScrubbed(const ScrubbedText& line) override { shellLog("INFO", line); }
  void logError(const std::string& message) override { shellLog("ERROR", message); }

  std::optional<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>& filters) override {
    return st_->runDialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters);
  }
  std::optional<std::string> openDirectoryDialog(const std::string& title) override {
    return st_->runDialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", {});
  }
  std::optional<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                            const std::vector<FileFilter>& filters) override {
    return st_->runDialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, defaultName, filters);
  }

  std::string interfaceOrigin() const override { return st_->started.load() ? kOrigin : ""; }

  bool pageConnected() const override { return st_->pageLive.load(); }

 private:
  // Calls that honour the shutdown end quickly; one that does not must not keep the process (and
  // the single-instance lock) alive with no window, so it is left behind after a grace period.
  void drainCalls() {
    std::unique_lock lock(st_->callMu);
    if (!st_->callCv.wait_for(lock, kCallDrainGrace, [this] { return st_->callsInFlight == 0; })) {
      shellLog("ERROR", std::to_string(st_->callsInFlight) + " bound call(s) still running at exit");
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<WindowShell> makeNativeWindowShell() { return std::make_unique<NativeWindowShell>(); }

}  // namespace tarvio
