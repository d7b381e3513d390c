// Starts the real program in its native window under Xvfb and drives the bridge from inside the
// page: page -> "tarvio" message handler -> bound method -> resolve on the page, events back, the
// embedded-file scheme, and localStorage kept across two runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "platform/process.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/uuid.h"

// Last: Xlib defines short macros (None, Bool, Status) that other headers must not meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tarvio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Evaluated by the shell once the page has loaded. With the real interface present it uses the
// page's own bridge object; without it (a build with no interface) it stands in for the page side
// with the same message contract.
const char* kPageScript = R"JS(
(async () => {
  const post = (m) => window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify(m));
  const pending = new Map();
  const events = [];
  const ours = (id) => typeof id === 'string' && id.startsWith('selftest-');
  const settle = (id, ok, text) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(JSON.parse(text)); else p.reject(text);
  };
  const got = (text) => events.push(JSON.parse(text));
  const native = window.__tarvioNative;
  const pageBridge = !!(native && typeof native.resolve === 'function' && typeof native.event === 'function');
  if (pageBridge) {
    const resolve = native.resolve.bind(native), event = native.event.bind(native);
    native.resolve = (id, ok, text) => ours(id) ? settle(id, ok, text) : resolve(id, ok, text);
    native.event = (name, text) => { if (name === 'selftest:event') got(text); return event(name, text); };
  } else {
    window.__tarvioNative = { resolve: settle, event: (name, text) => { if (name === 'selftest:event') got(text); } };
  }
  let n = 0;
  const call = (name, ...args) => new Promise((resolve, reject) => {
    const id = 'selftest-' + (++n);
    pending.set(id, { resolve, reject });
    post({ type: 'call', id, name, args });
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = { pageBridge, origin: location.origin };
  try {
    await call('SelfTestEmit', { sent: 'early' });
    if (!pageBridge) {
      // Nothing may arrive before the page says it is ready.
      await sleep(300);
      report.eventsBeforeReady = events.length;
      post({ type: 'ready' });
    }
    for (let i = 0; i < 100 && events.length === 0; i++) await sleep(50);
    report.events = events.slice();
    report.echo = await call('SelfTestEcho', '</script><script>x', 'line\nbreak\r\t', '\u2028\u2029',
                             'quote"back\\slash\'', '中文✓😀', { n: 1.5, b: true, z: null });
    report.fail = await call('SelfTestFail', '坏了\n"x"').then(() => 'resolved', (e) => e);
    report.unknown = await call('NoSuchMethod').then(() => 'resolved', (e) => e);
    const nf = await fetch('/no/such/file.js');
    report.notFound = { status: nf.status, type: nf.headers.get('content-type'), body: await nf.text() };
    const index = await fetch('/');
    report.index = { status: index.status, type: index.headers.get('content-type') };
    report.storedBefore = localStorage.getItem('tarvio-selftest');
    localStorage.setItem('tarvio-selftest', 'kept');
  } catch (e) {
    report.error = String((e && e.stack) || e);
  }
  await call('SelfTestReport', report);
})();
)JS";

struct RunResult {
  ProcessResult process;
  nlohmann::json report;  // the object passed to SelfTestReport, or null
};

// Stands in for D-Bus's auto-start as it behaves on machines without a session bus: it takes its
// time and starts nothing. It notes every call in `marker`.
fs::path slowBusAutostart(const test::TempDir& home, const fs::path& marker) {
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  test::writeFile(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\nsleep 30\nexit 1\n");
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  return bin;
}

// The window runs as on a machine without a session bus: no DBUS_SESSION_BUS_ADDRESS, and an
// auto-start that would hold back the page (see slowBusAutostart).
ProcessOptions windowProcess(const test::TempDir& home, const fs::path& script, const std::string& suffix) {
  fs::path work = home / "work";
  fs::create_directories(work);
  const fs::path bin = slowBusAutostart(home, home / "bus-autostart-calls");
  const char* path = std::getenv("PATH");
  ProcessOptions o;
  o.argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", TARVIO_EXE};
  o.workingDir = work;
  o.setEnv = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"TARVIO_SELFTEST", "1"},
      {"TARVIO_SELFTEST_SCRIPT", script.string()},
      {"TARVIO_INSTANCE_SUFFIX", suffix},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
  };
  o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "TARVIO_SHELL", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"};
  o.captureStdout = true;
  o.captureStderr = true;
  return o;
}

RunResult runWindow(const test::TempDir& home, const fs::path& script, const std::string& suffix) {
  RunResult r;
  r.process = runProcess(windowProcess(home, script, suffix), Context().withTimeout(180s));
  std::string out = r.process.stdoutText;
  auto at = out.find("SELFTEST ");
  if (at != std::string::npos) {
    auto end = out.find('\n', at);
    auto args = nlohmann::json::parse(out.substr(at + 9, end - at - 9));
    if (args.is_array() && !args.empty()) r.report = args[0];
  }
  return r;
}

}  // namespace

TEST(NativeShell, BridgeSchemeAndStorageInARealWindow) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test::TempDir home;
  fs::path script = home / "page_check.js";
  test::writeFile(script, kPageScript);
  const std::string suffix = randomHex(8);

  RunResult first = runWindow(home, script, suffix);
  ASSERT_EQ(first.process.exitCode, 0) << first.process.stdoutText << first.process.stderrText;
  ASSERT_TRUE(first.report.is_object()) << "no SELFTEST line\n" << first.process.stdoutText << first.process.stderrText;
  // Without a session bus nothing waited for one to start: the page came up without a single
  // bus auto-start (each would have held it back by the stand-in's delay).
  EXPECT_FALSE(fs::exists(home / "bus-autostart-calls")) << test::readFile(home / "bus-autostart-calls");
  const nlohmann::json& rep = first.report;
  EXPECT_FALSE(rep.contains("error")) << rep.dump();

  // The embedded interface, when this build has one, brings its own bridge object.
  bool haveInterface = embedded::find("frontend/index.html").has_value();
  EXPECT_EQ(rep.value("pageBridge", false), haveInterface);
  EXPECT_EQ(rep.value("origin", ""), "tarvio://app");

  // The event emitted before "ready" was held back and then delivered exactly once.
  if (!haveInterface) {
    EXPECT_EQ(rep.value("eventsBeforeReady", -1), 0);
  }
  EXPECT_EQ(rep["events"], nlohmann::json::parse(R"([{"sent":"early"}])"));

  // Arguments survive the trip both ways untouched, including text that could end a script.
  nlohmann::json expectedEcho = {"</script><script>x",  "line\nbreak\r\t", "\u2028\u2029",
                                 "quote\"back\\slash'", "中文✓😀",          {{"n", 1.5}, {"b", true}, {"z", nullptr}}};
  EXPECT_EQ(rep["echo"], expectedEcho);
  EXPECT_EQ(rep["fail"], "坏了\n\"x\"");
  EXPECT_EQ(rep["unknown"], "unknown method NoSuchMethod");

  EXPECT_EQ(rep["notFound"]["status"], 404);
  EXPECT_EQ(rep["notFound"]["body"], "404 page not found");
  EXPECT_EQ(rep["notFound"]["type"], "text/plain; charset=utf-8");
  if (haveInterface) {
    EXPECT_EQ(rep["index"]["status"], 200);
    EXPECT_EQ(rep["index"]["type"], "text/html; charset=utf-8");
  } else {
    EXPECT_EQ(rep["index"]["status"], 404);
  }
  EXPECT_TRUE(rep["storedBefore"].is_null());

  // A run that did not crash leaves no crash file.
  for (const auto& e : fs::directory_iterator(home / "work" / "logs")) {
    EXPECT_NE(e.path().filename().string().rfind("client_crash_", 0), 0u) << e.path();
  }

  // localStorage of the tarvio://app origin is kept for the next start.
  RunResult second = runWindow(home, script, suffix);
  ASSERT_EQ(second.process.exitCode, 0) << second.process.stderrText;
  ASSERT_TRUE(second.report.is_object()) << second.process.stdoutText << second.process.stderrText;
  EXPECT_EQ(second.report["storedBefore"], "kept");
}

namespace {

// Watches the page's close state and confirms the close as a user would in the dialog.
const char* kCloseScript = R"JS(
(() => {
  const post = (m) => window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify(m));
  let answered = false;
  const onCloseState = (text) => {
    const state = JSON.parse(text);
    post({ type: 'log', level: 'info', message: 'selftest-close state ' + state.phase });
    if (state.phase === 'confirm' && !answered) {
      answered = true;
      post({ type: 'emit', name: 'app:close-response', args: [state.requestId, 'confirm'] });
    }
  };
  const native = window.__tarvioNative;
  if (native && typeof native.event === 'function') {
    const event = native.event.bind(native);
    native.event = (name, text) => { if (name === 'app:close-state') onCloseState(text); return event(name, text); };
  } else {
    window.__tarvioNative = { resolve: () => {}, event: (name, text) => { if (name === 'app:close-state') onCloseState(text); } };
    post({ type: 'ready' });
  }
  post({ type: 'log', level: 'info', message: 'selftest-close listening' });
})();
)JS";

int unusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A working folder whose configuration points the local services at ports nothing listens on.
void writeConfigWithoutServices(const test::TempDir& home) {
  fs::create_directories(home / "work");
  test::writeFile(
      home / "work" / "config.json",
      nlohmann::json{{"serverPort", unusedLoopbackPort()}, {"digitalHumanPort", unusedLoopbackPort()}}.dump());
}

// A window started on `script` (see windowProcess) whose error output the test follows as it comes.
class LoggedWindow {
 public:
  LoggedWindow(const test::TempDir& home, const fs::path& script) : process(options(home, script)) {}

  // True once a line holding `text` has come; false after two (scaled) minutes without it.
  bool waitForLine(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::scaled(120s), [&] { return text_.find(text) != std::string::npos; });
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  ProcessOptions options(const test::TempDir& home, const fs::path& script) {
    ProcessOptions o = windowProcess(home, script, randomHex(8));
    o.onStderrLine = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line).append("\n");
      cv_.notify_all();
    };
    return o;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;

 public:
  // Last, so it is reaped before the members its output lines go to.
  Process process;
};

// The application's process: the one whose working folder is this run's `work` (xvfb-run starts it
// there; the page's processes have names of their own), or 0.
pid_t appProcessIn(const fs::path& work) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(work, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::error_code linkEc;
    if (fs::read_symlink(e.path() / "cwd", linkEc) != folder || linkEc) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tarvio", 0) == 0) return pid;
  }
  return 0;
}

}  // namespace

// SIGTERM is a close request: the close question reaches the page, the confirmed close stops the
// local services, and the process ends normally, leaving no crash file.
TEST(NativeShell, TerminationSignalGoesThroughTheCloseFlow) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test::TempDir home;
  fs::path script = home / "close_check.js";
  test::writeFile(script, kCloseScript);
  // Nothing listens on the local services' ports, so the close flow finds them stopped at once.
  writeConfigWithoutServices(home);

  LoggedWindow window(home, script);
  ASSERT_TRUE(window.waitForLine("selftest-close listening")) << window.log();
  const pid_t pid = appProcessIn(home / "work");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  ProcessResult r = window.process.wait(Context().withTimeout(120s));
  const std::string errText = window.log();
  EXPECT_EQ(r.exitCode, 0) << errText;
  EXPECT_NE(errText.find("received SIGTERM; asking to close"), std::string::npos) << errText;
  EXPECT_NE(errText.find("selftest-close state confirm"), std::string::npos) << errText;
  // The page's answer started the stop. (Whether the page still reports the "stopping" view before
  // the window goes is a race with the quick stop: on a busy machine its script runs too late.)
  EXPECT_NE(errText.find("[App] Close confirmed; waiting for both local services to stop"), std::string::npos)
      << errText;
  EXPECT_NE(errText.find("[AppClose] Both local services stopped; closing window"), std::string::npos) << errText;
  for (const auto& e : fs::directory_iterator(home / "work" / "logs")) {
    EXPECT_NE(e.path().filename().string().rfind("client_crash_", 0), 0u) << e.path();
  }
}

namespace {

// The tarvio-ai process's variables (DISPLAY, XAUTHORITY as xvfb-run set them).
std::map<std::string, std::string> environmentOf(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string all = test::readFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return env;
}

// The children of pid whose command name starts with `name`.
std::vector<pid_t> childrenNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = test::readFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    const size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && comm.rfind(name, 0) == 0) found.push_back(std::atoi(e.path().filename().c_str()));
  }
  return found;
}

// Presses the close button of pid's windows as a window manager does (WM_DELETE_WINDOW); the
// number of windows it was sent to.
int pressCloseButton(pid_t pid) {
  const auto env = environmentOf(pid);
  if (!env.count("DISPLAY")) return 0;
  std::optional<test::ScopedEnv> auth;
  if (env.count("XAUTHORITY")) auth.emplace("XAUTHORITY", env.at("XAUTHORITY"));
  Display* display = XOpenDisplay(env.at("DISPLAY").c_str());
  if (!display) return 0;
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  int sent = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool ours = XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                           &items, &after, &data) == Success &&
                        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      Atom* supported = nullptr;
      int supportedCount = 0;
      bool closable = false;
      if (ours && XGetWMProtocols(display, children[i], &supported, &supportedCount)) {
        for (int k = 0; k < supportedCount; ++k) closable = closable || supported[k] == deleteWindow;
        XFree(supported);
      }
      if (!closable) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = children[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(deleteWindow);
      ev.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(display, children[i], False, NoEventMask, &ev)) ++sent;
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace

// The window's close button once the page is gone (its web process died): nobody can answer the
// close question, so the close goes ahead as confirmed and the process ends.
TEST(NativeShell, TheCloseButtonWithNoPageEndsTheProcess) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test::TempDir home;
  fs::path script = home / "loaded.js";
  test::writeFile(script, R"JS(
window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify({ type: 'log', level: 'info', message: 'selftest-nopage loaded' }));
)JS");
  writeConfigWithoutServices(home);

  LoggedWindow window(home, script);
  ASSERT_TRUE(window.waitForLine("selftest-nopage loaded")) << window.log();
  const pid_t pid = appProcessIn(home / "work");
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> pages = childrenNamed(pid, "WebKitWebProces");
  ASSERT_EQ(pages.size(), 1u) << window.log();
  ASSERT_EQ(::kill(pages[0], SIGKILL), 0);
  ASSERT_TRUE(window.waitForLine("the web view's process crashed")) << window.log();

  ASSERT_GE(pressCloseButton(pid), 1) << window.log();
  ASSERT_TRUE(test::eventually([&] { return !window.process.running(); }, 120s)) << window.log();
  EXPECT_EQ(window.process.wait().exitCode, 0) << window.log();
  const std::string text = window.log();
  EXPECT_NE(text.find("[AppClose] No page showed the close question; closing without asking"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[AppClose] Both local services stopped; closing window"), std::string::npos) << text;
}

namespace {

// The start of a page script that drives the interface: call() reaches a bound method (with ids of
// its own, so the page's calls go on as usual), until() waits for the page, q() finds an element.
const char* kDrivingPrelude = R"JS(
(async () => {
  const post = (m) => window.webkit.messageHandlers.tarvio.postMessage(JSON.stringify(m));
  const pending = new Map();
  const native = window.__tarvioNative;
  const resolve = native.resolve.bind(native);
  native.resolve = (id, ok, text) => {
    const p = pending.get(id);
    if (!p) return resolve(id, ok, text);
    pending.delete(id);
    if (ok) p.resolve(JSON.parse(text)); else p.reject(text);
  };
  let n = 0;
  const call = (name, ...args) => new Promise((res, rej) => {
    const id = '@ID@' + (++n);
    pending.set(id, { resolve: res, reject: rej });
    post({ type: 'call', id, name, args });
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, fn, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
      const v = fn();
      if (v) return v;
    }
    throw new Error('timed out waiting for ' + what);
  };
  const q = (sel) => document.querySelector(sel);
)JS";

// Imports a video through the bridge, opens it from the translation home as a user would and plays
// it in the editor; reports what the editor's player did.
const char* kEditorScript = R"JS(
  const shownVideo = () => [...document.querySelectorAll('[data-testid="main-player"] video')].find((v) => v.style.opacity !== '0');
  const report = {};
  try {
    const created = await call('CreateProjectFromPath', '', '@VIDEO@');
    for (const end = Date.now() + 90000; ; await sleep(250)) {
      if ((await call('GetProject', created.id)).status === 'media_ready') break;
      if (Date.now() > end) throw new Error('media not ready');
    }
    (await until('the hub', () => q('[data-testid="hub-card-translation"]'), 30000)).click();
    const card = await until('the project card', () =>
      [...document.querySelectorAll('[data-testid="project-card"]')].find((c) => c.textContent.includes('native.mp4')), 30000);
    card.querySelector('button').click();
    await until('the editor', () => q('[data-testid="project-editor"]'), 30000);
    report.editor = true;
    await until('a paused player', () => q('[data-testid="main-player"]')?.getAttribute('data-status') === 'paused', 60000);
    q('[data-testid="play-toggle"]').click();
    await until('playback', () => q('[data-testid="main-player"]')?.getAttribute('data-status') === 'playing', 30000);
    await until('the picture to move', () => (shownVideo()?.currentTime ?? 0) > 1, 30000);
    const v = shownVideo();
    report.played = { time: v.currentTime, width: v.videoWidth, paused: v.paused, clock: q('[data-testid="transport-time"]').textContent };
  } catch (e) {
    report.error = String((e && e.message) || e);
    report.status = q('[data-testid="main-player"]')?.getAttribute('data-status') ?? null;
    report.page = (document.body.innerText || '').slice(0, 400);
  }
  await call('SelfTestReport', report);
})();
)JS";

// Opens a lip-sync project from the hub as a user would and plays its face video in the editor; asks
// for the microphone the way the recorder does and reports how the window answered.
const char* kLipSyncScript = R"JS(
  const report = {};
  try {
    const created = await call('CreateLipSyncProject', '@VIDEO@');
    const proxy = await call('GenerateFaceVideoProxy', '@VIDEO@', created.id);
    await call('SaveLipSyncProject', { ...created, faceProxyVideoPath: proxy });
    (await until('the hub', () => q('[data-testid="hub-card-lipsync"]'), 30000)).click();
    (await until('the project card', () => q('[data-testid="lipsync-project-card"]'), 30000)).click();
    await until('the editor', () => q('[data-testid="lipsync-editor"]'), 30000);
    report.editor = true;
    const v = await until('the preview', () => {
      const el = q('[data-testid="lipsync-face-preview"]');
      return el && el.readyState >= 2 ? el : null;
    }, 60000);
    v.muted = true;
    await v.play();
    await until('the picture to move', () => v.currentTime > 1, 30000);
    report.played = { time: v.currentTime, width: v.videoWidth, paused: v.paused };
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      report.microphone = 'granted';
      stream.getTracks().forEach((t) => t.stop());
    } catch (e) {
      report.microphone = String((e && e.name) || e);
    }
  } catch (e) {
    report.error = String((e && e.message) || e);
    report.page = (document.body.innerText || '').slice(0, 400);
  }
  await call('SelfTestReport', report);
})();
)JS";

// An H.264 + AAC clip of FFmpeg's test picture (640x360) with a tone.
void makeTestPictureClip(const fs::path& video, int seconds, int frequency) {
  const std::string d = std::to_string(seconds);
  ProcessOptions ff;
  ff.argv = {"ffmpeg",
             "-v",
             "error",
             "-f",
             "lavfi",
             "-i",
             "testsrc2=s=640x360:r=25:d=" + d,
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + d,
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-y",
             video.string()};
  ASSERT_EQ(runProcess(ff, Context().withTimeout(60s)).exitCode, 0);
}

// Runs a driving script (`body` after the prelude, calls numbered under `idPrefix`, every @VIDEO@
// replaced by `video`) in the real window, with the local services unreachable.
RunResult runDrivingScript(const test::TempDir& home, const std::string& name, const std::string& idPrefix,
                           const std::string& body, const fs::path& video) {
  std::string script = kDrivingPrelude;
  script.replace(script.find("@ID@"), 4, idPrefix);
  script += body;
  for (auto at = script.find("@VIDEO@"); at != std::string::npos; at = script.find("@VIDEO@")) {
    script.replace(at, 7, video.string());
  }
  fs::path scriptPath = home / name;
  test::writeFile(scriptPath, script);
  writeConfigWithoutServices(home);
  return runWindow(home, scriptPath, randomHex(8));
}

// The run reported without an error that the editor opened and its video played past one second.
void expectPlayedInEditor(const RunResult& r) {
  ASSERT_EQ(r.process.exitCode, 0) << r.process.stdoutText << r.process.stderrText;
  ASSERT_TRUE(r.report.is_object()) << "no SELFTEST line\n" << r.process.stdoutText << r.process.stderrText;
  const nlohmann::json& rep = r.report;
  ASSERT_FALSE(rep.contains("error")) << rep.dump() << "\n" << r.process.stderrText;
  EXPECT_EQ(rep.value("editor", false), true);
  EXPECT_GT(rep["played"].value("time", 0.0), 1.0) << rep.dump();
  EXPECT_GT(rep["played"].value("width", 0), 0) << rep.dump();
}

}  // namespace

// The product's main screen in the real window: an imported video opens in the editor and plays.
TEST(NativeShell, EditorOpensAnImportedProjectAndPlaysIt) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!embedded::find("frontend/index.html").has_value()) GTEST_SKIP() << "this build has no interface";
  test::TempDir home;
  // In the application's own outputs folder: an import takes only what a dialog returned or what
  // the application keeps, and nothing answers the window's dialogs here.
  const fs::path video = home / "work" / "outputs" / "native.mp4";
  fs::create_directories(video.parent_path());
  ASSERT_NO_FATAL_FAILURE(makeTestPictureClip(video, 6, 330));

  RunResult r = runDrivingScript(home, "editor_check.js", "selftest-editor-", kEditorScript, video);
  ASSERT_NO_FATAL_FAILURE(expectPlayedInEditor(r));
  EXPECT_FALSE(r.report["played"].value("paused", true)) << r.report.dump();
}

// A lip-sync project in the real window: the editor opens on its face video, which plays; the
// microphone is never refused by the window itself (a machine without one finds no device).
TEST(NativeShell, LipSyncEditorPlaysTheFaceVideo) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!embedded::find("frontend/index.html").has_value()) GTEST_SKIP() << "this build has no interface";
  test::TempDir home;
  const fs::path video = home / "work" / "outputs" / "face.mp4";  // see above
  fs::create_directories(video.parent_path());
  ASSERT_NO_FATAL_FAILURE(makeTestPictureClip(video, 4, 440));

  RunResult r = runDrivingScript(home, "lipsync_check.js", "selftest-lipsync-", kLipSyncScript, video);
  ASSERT_NO_FATAL_FAILURE(expectPlayedInEditor(r));
  EXPECT_NE(r.report.value("microphone", ""), "NotAllowedError") << r.report.dump();
}

namespace {

// Opens the agent page from the hub, loads the agent runtime's chunk (the same file the page loads on
// first use), calls the agent proxy from the window's own origin, and has the runtime answer one
// prompt through the proxy.
const char* kAgentScript = R"JS(
  const report = {};
  try {
    (await until('the hub', () => q('[data-testid="hub-card-agent"]'), 30000)).click();
    await until('the agent page', () => q('[data-testid="agent-page"]'), 30000);
    report.page = true;
    const rt = await import('/assets/runtime.js');
    report.runtime = ['sendAgentMessage', 'cancelAgent', 'resetAgentRuntime', 'retryAgentWorkflow'].filter(
      (n) => typeof rt[n] === 'function');
    let port = 0;
    for (const end = Date.now() + 90000; port <= 0; await sleep(250)) {
      port = await call('GetAgentProxyPort');
      if (port <= 0 && Date.now() > end) throw new Error('the agent proxy did not start');
    }
    const token = await call('GetAgentProxyToken');
    const res = await fetch('http://localhost:' + port + '/agent/llm/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify({ model: 'standin-model', messages: [{ role: 'user', content: 'hi' }], stream: true }),
    });
    report.proxy = { origin: location.origin, status: res.status, body: await res.text() };
    await rt.sendAgentMessage('你好');
    const shown = await until('the answer', () => {
      const text = q('[data-testid="agent-conversation"]')?.textContent ?? '';
      return text.includes('你好，我是测试模型。') ? text : '';
    }, 30000);
    report.answered = shown.includes('你好，我是测试模型。');
  } catch (e) {
    report.error = String((e && e.message) || e);
    report.text = (document.body.innerText || '').slice(0, 600);
  }
  await call('SelfTestReport', report);
})();
)JS";

}  // namespace

// The agent runtime is a chunk of its own, loaded on first use: it must load from the window's
// scheme like the entry script, and its model calls must pass the proxy's origin check.
TEST(NativeShell, AgentPageLoadsItsRuntimeAndReachesTheProxy) {
  if (findExecutable("xvfb-run").empty() || findExecutable("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (!embedded::find("frontend/assets/runtime.js").has_value()) GTEST_SKIP() << "this build has no agent runtime";
  test::TempDir home;
  constexpr const char* kKey = "sk-native-agent-key-4711";
  auto chat = test::Standin::chat({"--key", kKey});
  const nlohmann::json settings = {{"translation_llm",
                                    {{{"provider", "openai"},
                                      {"api_key", kKey},
                                      {"api_base", chat->baseURL() + "/v1"},
                                      {"model_name", "standin-model"}}}}};
  test::writeFile(home / "llm.json", settings.dump());
  auto ai = test::Standin::localAI({"--config", (home / "llm.json").string()});

  std::string script = kDrivingPrelude;
  script.replace(script.find("@ID@"), 4, "selftest-agent-");
  script += kAgentScript;
  test::writeFile(home / "agent_check.js", script);
  fs::create_directories(home / "work");
  test::writeFile(home / "work" / "config.json",
                  nlohmann::json{{"serverPort", ai->port()}, {"digitalHumanPort", unusedLoopbackPort()}}.dump());

  ProcessOptions o = windowProcess(home, home / "agent_check.js", randomHex(8));
  o.setEnv["SHARED_PROFILE_PATH"] = ai->profilePath().string();
  RunResult r;
  r.process = runProcess(o, Context().withTimeout(180s));
  const std::string out = r.process.stdoutText;
  if (auto at = out.find("SELFTEST "); at != std::string::npos) {
    auto args = nlohmann::json::parse(out.substr(at + 9, out.find('\n', at) - at - 9));
    if (args.is_array() && !args.empty()) r.report = args[0];
  }
  ASSERT_EQ(r.process.exitCode, 0) << r.process.stdoutText << r.process.stderrText;
  ASSERT_TRUE(r.report.is_object()) << "no SELFTEST line\n" << r.process.stdoutText << r.process.stderrText;
  const nlohmann::json& rep = r.report;
  ASSERT_FALSE(rep.contains("error")) << rep.dump() << "\n" << r.process.stderrText;
  EXPECT_EQ(rep["runtime"].size(), 4u) << rep.dump();
  EXPECT_EQ(rep["proxy"]["origin"], "tarvio://app");
  EXPECT_EQ(rep["proxy"]["status"], 200) << rep.dump();
  EXPECT_NE(rep["proxy"]["body"].get<std::string>().find("data: [DONE]"), std::string::npos) << rep.dump();
  EXPECT_EQ(rep["proxy"]["body"].get<std::string>().find(kKey), std::string::npos);
  EXPECT_TRUE(rep.value("answered", false)) << rep.dump();

  // Both calls reached the provider with the settings' key, never with the run's token; the
  // runtime's call offered the tools and streamed.
  const auto calls = chat->requestsTo("/v1/chat/completions");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c["allHeaders"]["Authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(calls[1]["body"]["stream"], true);
  EXPECT_EQ(calls[1]["body"]["model"], "standin-model");
  EXPECT_GT(calls[1]["body"]["tools"].size(), 30u);
  // Nothing the page stored or the application logged carries the key.
  for (const auto& e : fs::recursive_directory_iterator(home / "work" / "logs")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::readFile(e.path()).find(kKey), std::string::npos) << e.path();
    }
  }
}
