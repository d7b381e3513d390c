#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "generation/generation_llm.h"
#include "generation/generation_source_errors.h"
#include "generation/hyperframes_wrapper.h"
#include "integration/generation/renderer_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFileMakingFolders;

// The mock generation LLM's HTML scene: what a project in mock mode renders.
std::string mockScene(int64_t durationMS) {
  return test::mockHtmlScene("渲染测试", "简洁的信息图动画：渲染测试", durationMS);
}

// Every HTML render of these tests runs the provisioned renderer as scripts/run does, with the
// user's folders pointed at a temporary one.
class HyperframesRender : public ::testing::Test {
 protected:
  void SetUp() override { test::requireProvisionedRenderer(); }

  TempDir dir_;
  test::ProvisionedRendererEnv env_{dir_.path()};
};

TEST_F(HyperframesRender, MockTemplateBecomesA1080pVideo) {
  writeFileMakingFolders(dir_ / "scene.html", mockScene(2000));
  auto runtime = std::make_shared<HyperframesRuntimeManager>((dir_ / "runtime/v1").string());
  HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), runtime);
  renderer.EnsureRuntime(Context(), nullptr);  // a configured tool needs no install

  SceneRenderRequest req;
  req.SceneID = "scene-1";
  req.SourcePath = (dir_ / "scene.html").string();
  req.OutputPath = (dir_ / "renders/scene-1.silent.mp4").string();
  req.DurationMS = 2000;
  std::mutex mu;
  std::vector<int64_t> progress;
  req.OnProgress = [&](int64_t p) {
    std::lock_guard lock(mu);
    progress.push_back(p);
  };
  renderer.ValidateSource(Context(), req);
  SceneRenderResult result = renderer.Render(Context(), req);
  EXPECT_EQ(result.outputPath, req.OutputPath);
  EXPECT_EQ(result.durationMs, 2000);
  EXPECT_FALSE(result.cacheHit);

  test::VideoFacts v = test::probeVideo(req.OutputPath);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.frameRate, "24/1");
  EXPECT_NEAR(v.frames, 48, 1);
  EXPECT_FALSE(readFile(dir_ / "renders/scene-1.silent.log").empty());
  EXPECT_EQ(test::folderEntries(dir_ / "renders"),
            (std::vector<std::string>{"scene-1.silent.log", "scene-1.silent.mp4"}));  // render folder gone
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), 99);
  EXPECT_GE(progress.back(), 50);
}

// Cancelling a render ends Node.js and the browser it started detached; nothing keeps writing
// into the render folder that is being removed.
TEST_F(HyperframesRender, CancelledRenderLeavesNoProcess) {
  const std::string mark = newUUID();
  ScopedEnv marker("TARVIO_RENDER_TEST_MARK", mark);
  writeFileMakingFolders(dir_ / "scene.html", mockScene(20000));
  HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), nullptr);
  SceneRenderRequest req;
  req.SceneID = "scene-1";
  req.SourcePath = (dir_ / "scene.html").string();
  req.OutputPath = (dir_ / "renders/scene-1.silent.mp4").string();
  req.DurationMS = 20000;
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<bool> capturing{false};
  req.OnProgress = [&](int64_t p) {
    if (p >= 26) capturing = true;  // the browser is up and frames are streaming
  };
  size_t running = 0;
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1200 && !capturing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = test::processesWithEnv("TARVIO_RENDER_TEST_MARK", mark).size();
    cancel();
  });
  try {
    renderer.Render(ctx, req);
    ADD_FAILURE() << "a cancelled render succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HyperFrames render canceled or timed out: context canceled");
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  canceller.join();
  EXPECT_TRUE(capturing);
  EXPECT_GE(running, 3u) << "Node.js and the browser's processes were expected while frames streamed";
  EXPECT_FALSE(fs::exists(req.OutputPath + ".hyperframes"));
  EXPECT_TRUE(fs::exists(dir_ / "renders/scene-1.silent.log"));
  std::vector<pid_t> left;
  for (int i = 0; i < 50; ++i) {
    left = test::processesWithEnv("TARVIO_RENDER_TEST_MARK", mark);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the render survived";
}

// Node.js in a network namespace of its own, for the tool to run in: only loopback is reachable,
// and every name looked up goes to a resolver on 127.0.0.1 that writes it down and answers at once
// that it does not exist (so a lookup costs no wait). Run with the arguments Node.js would get.
constexpr const char* kNameWatch = R"JS(
import dgram from "node:dgram";
import { appendFileSync } from "node:fs";
import { spawn } from "node:child_process";
const [record, node, ...args] = process.argv.slice(2);
const nameIn = (m) => {
  const labels = [];
  for (let i = 12; i < m.length && m[i] > 0 && m[i] < 64; i += m[i] + 1) labels.push(m.subarray(i + 1, i + 1 + m[i]).toString());
  return labels.join(".");
};
const resolver = dgram.createSocket("udp4");
resolver.on("message", (m, from) => {
  appendFileSync(record, nameIn(m) + "\n");
  const answer = Buffer.from(m);
  answer[2] = 0x81; answer[3] = 0x83;  // the question back as a reply: no such name
  resolver.send(answer, from.port, from.address);
});
resolver.bind(53, "127.0.0.1", () => {
  const child = spawn(node, args, { stdio: "inherit" });
  for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => child.kill(sig));
  child.on("exit", (code, signal) => process.exit(code ?? 128));
});
)JS";

// The tool started by the application reaches no outside address: run with nothing of the tool's
// own switches in the environment, in a network namespace where any attempt shows up as a name
// looked up, a render finishes having looked up none. (Without the application's switches the tool
// looks up the npm registry, its repository's host, a raw-file host and Google Fonts.)
TEST_F(HyperframesRender, ARenderLooksUpNoOutsideName) {
  const fs::path bwrap = findExecutable("bwrap");
  ASSERT_FALSE(bwrap.empty()) << "bubblewrap is not installed; run scripts/setup";
  writeFileMakingFolders(dir_ / "ns/watch.mjs", kNameWatch);
  writeFileMakingFolders(dir_ / "ns/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n");
  std::string bindResolver;
  std::error_code ec;
  const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);  // without one, 127.0.0.1 is asked anyway
  if (!ec) bindResolver = "--ro-bind '" + (dir_ / "ns/resolv.conf").string() + "' '" + resolv.string() + "' ";
  const fs::path record = dir_ / "ns/names";
  writeFileMakingFolders(dir_ / "ns/node",
                         "#!/bin/sh\nexec '" + bwrap.string() +
                             "' --dev-bind / / --unshare-user --uid 0 --gid 0 --cap-add CAP_NET_BIND_SERVICE "
                             "--unshare-net " +
                             bindResolver + "-- '" + test::provisionedNode().string() + "' '" +
                             (dir_ / "ns/watch.mjs").string() + "' '" + record.string() + "' '" +
                             test::provisionedNode().string() + "' \"$@\"\n");
  fs::permissions(dir_ / "ns/node", fs::perms(0755));

  // The namespace sees a lookup when one is made.
  writeFileMakingFolders(dir_ / "ns/lookup.mjs",
                         "await import('node:dns').then((dns) => dns.promises.lookup('registry.npmjs.org')).catch("
                         "(e) => console.log(e.code));\n");
  ProcessResult control = runProcess({.argv = {(dir_ / "ns/node").string(), (dir_ / "ns/lookup.mjs").string()},
                                      .captureStdout = true,
                                      .captureStderr = true});
  ASSERT_TRUE(control.ok()) << control.stdoutText << control.stderrText;
  ASSERT_NE(readFile(record).find("registry.npmjs.org\n"), std::string::npos)
      << control.stdoutText << control.stderrText;
  EXPECT_EQ(control.stdoutText, "ENOTFOUND\n");
  fs::remove(record);

  ScopedEnv node("HYPERFRAMES_NODE_PATH", (dir_ / "ns/node").string());
  writeFileMakingFolders(dir_ / "scene.html", mockScene(1000));
  HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), nullptr);
  SceneRenderRequest req;
  req.SceneID = "scene-1";
  req.SourcePath = (dir_ / "scene.html").string();
  req.OutputPath = (dir_ / "renders/scene-1.silent.mp4").string();
  req.DurationMS = 1000;
  renderer.Render(Context(), req);
  EXPECT_NEAR(test::probeVideo(req.OutputPath).frames, 24, 1);
  EXPECT_FALSE(fs::exists(record)) << "names looked up:\n" << readFile(record);
  // The scene's font was asked for and refused before any lookup.
  EXPECT_NE(readFile(dir_ / "renders/scene-1.silent.log").find("offline render: no request to fonts.googleapis.com"),
            std::string::npos);
}

// A stand-in tool run by the system's Node.js: it checks what the wrapper hands it and then does
// what the scene's <title> asks.
constexpr const char* kFakeTool = R"JS(
import fs from "fs";
import path from "path";
const a = process.argv.slice(2);
const fail = (m) => { console.error("fake tool: " + m); process.exit(9); };
if (a.length !== 13 || a[0] !== "render" || a[2] !== "--output" || a[4] !== "--format" || a[5] !== "mp4" ||
    a[6] !== "--quality" || a[8] !== "--fps" || a[10] !== "--workers" || a[11] !== "1" || a[12] !== "--json")
  fail("argv " + a.join(" "));
for (const name of ["HYPERFRAMES_NO_TELEMETRY", "DO_NOT_TRACK", "HYPERFRAMES_NO_UPDATE_CHECK", "HYPERFRAMES_NO_AUTO_INSTALL"])
  if (process.env[name] !== "1") fail(name + "=" + process.env[name]);
if (!(process.env.NODE_OPTIONS ?? "").includes("--import=data:text/javascript,")) fail("NODE_OPTIONS " + process.env.NODE_OPTIONS);
if (a[7] !== process.env.WANT_QUALITY || a[9] !== process.env.WANT_FPS) fail("quality/fps " + a[7] + " " + a[9]);
const html = fs.readFileSync(path.join(a[1], "index.html"), "utf8");
if (!html.includes("<head><meta http-equiv=\"Content-Security-Policy\"")) fail("no head block");
if (!fs.existsSync(path.join(a[1], "vendor/gsap.min.js")) || !fs.existsSync(path.join(a[1], "vendor/three.min.js"))) fail("vendor");
if (process.env.PATH.split(":")[0] !== process.env.WANT_FFMPEG_DIR) fail("PATH " + process.env.PATH);
if (process.env.HYPERFRAMES_BROWSER_PATH !== process.env.WANT_BROWSER) fail("browser " + process.env.HYPERFRAMES_BROWSER_PATH);
if (process.env.PRODUCER_HEADLESS_SHELL_PATH !== process.env.WANT_BROWSER) fail("shell " + process.env.PRODUCER_HEADLESS_SHELL_PATH);
const mode = /<title>(.*)<\/title>/.exec(html)[1];
process.stdout.write("  \u2588\u2588\u2591\u2591  40%  Capturing\r  \u2588\u2588\u2588\u2591  80%  Capturing\n");
if (mode === "nothing") process.exit(0);
if (mode === "browserless") {
  process.stderr.write("\x1b[31m\u2717 Failed to launch the browser process!\x1b[0m\n  export HYPERFRAMES_BROWSER_PATH=/usr/bin/google-chrome\n");
  process.exit(1);
}
if (mode === "noisy") { process.stderr.write("y".repeat(3000)); process.exit(1); }
if (mode === "sleep") setTimeout(() => {}, 600000);
if (mode === "video") fs.writeFileSync(a[3], "not really a video");
)JS";

class HyperframesWrapperWithFakeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFileMakingFolders(dir_ / "browser/chrome", "#!/bin/sh\necho '<html><head></head><body></body></html>'\n");
    fs::permissions(dir_ / "browser/chrome", fs::perms(0755));
    writeFileMakingFolders(dir_ / "tool/node_modules/hyperframes/bin/hyperframes.mjs", kFakeTool);
    writeFileMakingFolders(dir_ / "tool/node_modules/gsap/dist/gsap.min.js", "/*gsap*/");
    writeFileMakingFolders(dir_ / "tool/node_modules/three/build/three.min.js", "/*three*/");
  }

  std::string scene(const std::string& title) {
    std::string html = mockScene(1000);
    html.replace(html.find("<meta charset=\"utf-8\">"), 0, "<title>" + title + "</title>");
    writeFileMakingFolders(dir_ / (title + ".html"), html);
    return (dir_ / (title + ".html")).string();
  }

  TempDir dir_;
  ScopedEnv path_{"HYPERFRAMES_PATH", (dir_ / "tool/node_modules/hyperframes/bin/hyperframes.mjs").string()};
  ScopedEnv node_{"HYPERFRAMES_NODE_PATH", findExecutable("node").string()};
  ScopedEnv browser_{"HYPERFRAMES_BROWSER_PATH", (dir_ / "browser/chrome").string()};
  ScopedEnv wantBrowser_{"WANT_BROWSER", (dir_ / "browser/chrome").string()};
  ScopedEnv wantFFmpeg_{"WANT_FFMPEG_DIR", fs::path(findExecutable("ffmpeg")).parent_path().string()};
  ScopedEnv quality_{"HYPERFRAMES_QUALITY", " standard "};
  ScopedEnv wantQuality_{"WANT_QUALITY", "standard"};
  ScopedEnv fps_{"HYPERFRAMES_FPS", "25"};
  ScopedEnv wantFps_{"WANT_FPS", "24"};
  ScopedEnv runtime_{"HYPERFRAMES_RUNTIME_DIR", (dir_ / "runtime").string()};
};

TEST_F(HyperframesWrapperWithFakeTool, OutcomesOfTheTool) {
  HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), nullptr);
  auto render = [&](const std::string& title, std::vector<int64_t>* progress = nullptr) {
    SceneRenderRequest req;
    req.SceneID = "s-" + title;
    req.SourcePath = scene(title);
    req.OutputPath = (dir_ / "out" / (title + ".mp4")).string();
    req.DurationMS = 1000;
    if (progress) req.OnProgress = [progress](int64_t p) { progress->push_back(p); };
    renderer.Render(Context(), req);
  };

  std::vector<int64_t> progress;
  render("video", &progress);
  EXPECT_EQ(progress, (std::vector<int64_t>{40, 80}));
  EXPECT_EQ(test::folderEntries(dir_ / "out"), (std::vector<std::string>{"video.log", "video.mp4"}));

  try {
    render("nothing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HyperFrames did not create a valid output for scene s-nothing");
  }
  EXPECT_NE(readFile(dir_ / "out/nothing.log").find("80%  Capturing"), std::string::npos);

  // A failure is told in words; the end of the tool's text, as plain text, is the detail.
  try {
    render("noisy");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrGenerationToldFailure));
    const std::string head = "网页动画渲染工具没有生成画面。请展开详情查看原因，重新生成该分镜或点击「继续生成」重试" +
                             std::string(kGenerationFailureDetail) +
                             "HyperFrames render failed for scene s-noisy: exit status 1: ";
    ASSERT_EQ(e.message().rfind(head, 0), 0u) << e.message();
    std::string rest = e.message().substr(head.size());
    EXPECT_EQ(rest, "..." + std::string(2000, 'y'));
  }
  try {
    render("browserless");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(
        e.message(),
        "渲染浏览器没有启动，画面没有渲染出来。请确认已安装 Chromium 浏览器（Debian 的 chromium-headless-shell 或 "
        "chromium 软件包）后重试" +
            std::string(kGenerationFailureDetail) +
            "HyperFrames render failed for scene s-browserless: exit status 1:   \u2588\u2588\u2591\u2591  40%  "
            "Capturing\n  \u2588\u2588\u2588\u2591  80%  Capturing\n\u2717 Failed to launch the browser process!\n"
            "  export HYPERFRAMES_BROWSER_PATH=/usr/bin/google-chrome\n");
  }
  // The raw output stays in the scene's log.
  EXPECT_NE(readFile(dir_ / "out/browserless.log").find("\x1b[31m"), std::string::npos);

  // Without a setting of its own the tool is handed Debian's browser, under both names it reads.
  {
    ScopedEnv unset("HYPERFRAMES_BROWSER_PATH", std::nullopt), want("WANT_BROWSER", "/usr/bin/chromium-headless-shell");
    EXPECT_NO_THROW(render("video"));
  }

  // A browser that does not start: the tool is not even started.
  ScopedEnv broken("HYPERFRAMES_BROWSER_PATH", (dir_ / "no/browser").string());
  try {
    render("unstarted");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(generationFailureSentence(e.message()).rfind("为网页动画指定的渲染浏览器 ", 0), 0u) << e.message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "out/unstarted.log"));
}

TEST_F(HyperframesWrapperWithFakeTool, TimeLimitAndValidation) {
  HyperframesWrapper wrapper((dir_ / "tool/node_modules/hyperframes/bin/hyperframes.mjs").string(),
                             std::chrono::milliseconds(1500));
  const std::string out = (dir_ / "out/sleep.mp4").string();
  try {
    wrapper.Render(Context(), scene("sleep"), out, "s1", 1000);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HyperFrames render canceled or timed out: context deadline exceeded");
  }
  EXPECT_FALSE(fs::exists(out + ".hyperframes"));
  EXPECT_TRUE(fs::exists(dir_ / "out/sleep.log"));

  // An invalid scene fails before anything is written.
  writeFileMakingFolders(dir_ / "bad.html", "<html><body>no composition</body></html>");
  EXPECT_THROW(wrapper.Render(Context(), (dir_ / "bad.html").string(), (dir_ / "out2/bad.mp4").string(), "s2", 1000),
               Error);
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
}

}  // namespace
}  // namespace tarvio
