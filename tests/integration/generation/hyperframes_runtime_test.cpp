/*
 * Checks how the runtime manager installs, repairs and refuses to touch its folder, with a
 * loopback server in place of the Node.js download site. One test installs the provisioned tool
 * and renders a video with it; the fixture's tests swap in small scripts for Node.js, the packages
 * and the browser. Environment variables and the server's base URL steer the manager, so they are
 * set before Ensure is called. The outcome is judged by the reported percentages, the error text,
 * the requests the server recorded and the files on disk. An install is staged beside the root
 * under the suffix .installing, which must not outlive a success or a failed install.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "generation/generation_llm.h"
#include "generation/hyperframes_runtime_manager.h"
#include "generation/hyperframes_wrapper.h"
#include "integration/generation/renderer_support.h"
#include "platform/http_client.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;
using test::writeFileMakingFolders;

struct Step {
  int percent;
  std::string message;
};

// Collects progress steps under a lock, so a callback may arrive on another thread than the one
// reading. The function from fn() holds a pointer to this object, so the recorder must outlive the
// Ensure call it is passed to.
class Recorder {
 public:
  RendererInstallProgress fn() {
    return [this](int p, const std::string& m) {
      std::lock_guard lock(mu_);
      steps_.push_back({p, m});
    };
  }
  std::vector<int> percents() const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& s : steps_) out.push_back(s.percent);
    return out;
  }
  std::vector<Step> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
};

// Lies in the build tree and not in a test's temporary folder, so what the server caches there
// outlasts a single test.
std::string cacheDir() { return (fs::path(TARVIO_BINARY_DIR) / "test-cache/node-dist").string(); }

// Starts the loopback server that offers the given file as Node.js. Each knob becomes its own pair
// of arguments, so {"no-length", "upper-digest"} adds --knob no-length --knob upper-digest and
// both apply to the same server.
std::unique_ptr<Standin> distServer(const fs::path& node, std::vector<std::string> knobs = {}) {
  std::vector<std::string> args = {"--node",    node.string(),
                                   "--npm-cli", std::string(TARVIO_SOURCE_DIR) + "/tests/standins/npm-cli.js",
                                   "--cache",   cacheDir()};
  for (const auto& k : knobs) {
    args.push_back("--knob");
    args.push_back(k);
  }
  return Standin::nodeDist(args);
}

std::string mockScene(int64_t durationMS) { return test::mockHtmlScene("安装后渲染", "简洁的信息图动画", durationMS); }

// The whole road with the real tool: a fresh install from the loopback dist server, a real render
// with nothing but the installed runtime, and a repair that reuses the installed Node.js.
TEST(HyperframesRuntimeEnsure, InstallsRendersAndRepairs) {
  test::requireProvisionedRenderer();
  TempDir dir;
  const fs::path root = dir / "cache/v1";
  // The tool and Node.js settings are cleared so that the manager has to install its own; only the
  // browser is named, as the source it is taken from. HOME and the cache folder point into the
  // temporary folder to keep the user's own out of the test.
  ScopedEnv rt("HYPERFRAMES_RUNTIME_DIR", root.string()), path("HYPERFRAMES_PATH", std::nullopt),
      node("HYPERFRAMES_NODE_PATH", std::nullopt),
      browser("HYPERFRAMES_BROWSER_PATH", test::provisionedBrowser().string()),
      telemetry("HYPERFRAMES_NO_TELEMETRY", std::nullopt), update("HYPERFRAMES_NO_UPDATE_CHECK", std::nullopt),
      home("HOME", (dir / "home").string()), cache("XDG_CACHE_HOME", (dir / "home/.cache").string()),
      packages("STANDIN_NPM_PACKAGES", (test::hyperframesTools() / "node_modules").string());
  auto server = distServer(test::provisionedNode());
  auto runtime = std::make_shared<HyperframesRuntimeManager>(root.string(), nullptr, server->baseURL());

  Recorder fresh;
  HyperframesRuntimeStatus st = runtime->Ensure(Context(), fresh.fn());
  EXPECT_TRUE(st.ready) << st.message;
  std::vector<int> p = fresh.percents();
  // Two leading and four trailing steps are compared below; without this stop the iterator
  // arithmetic could leave the vector.
  ASSERT_GE(p.size(), 6u);
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 2), (std::vector<int>{2, 8}));
  EXPECT_EQ(std::vector<int>(p.end() - 4, p.end()), (std::vector<int>{42, 72, 92, 100}));
  // Covers only what lies between the first two and last four steps: with nine steps it checks
  // indexes 2 to 4, with six it checks none.
  for (size_t i = 2; i + 4 < p.size(); ++i) EXPECT_TRUE(p[i] >= 8 && p[i] <= 32) << p[i];
  EXPECT_EQ(p[p.size() - 5], 32);  // the download reached its end
  EXPECT_EQ(fresh.steps()[1].message, "正在下载 Node 运行时");
  auto manifest = jsonio::readFile(root / "runtime.json");
  EXPECT_EQ(manifest["browserPath"], (root / "browser/chrome-headless-shell").string());
  EXPECT_EQ(manifest["nodeVersion"], "22.14.0");
  EXPECT_FALSE(fs::exists(root.string() + ".installing"));
  EXPECT_EQ((fs::status(root / "node").permissions() & fs::perms::owner_exec), fs::perms::owner_exec);

  {
    // The installed runtime alone: no tool, Node.js or browser named by the environment.
    ScopedEnv noBrowser("HYPERFRAMES_BROWSER_PATH", std::nullopt);
    writeFileMakingFolders(dir / "scene.html", mockScene(1000));
    HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), runtime);
    // The runtime is installed by now, so the renderer must no longer announce a download.
    EXPECT_FALSE(renderer.Capability().requiresDownload);
    SceneRenderRequest req;
    req.SceneID = "scene-1";
    req.SourcePath = (dir / "scene.html").string();
    req.OutputPath = (dir / "out/scene-1.mp4").string();
    req.DurationMS = 1000;
    renderer.Render(Context(), req);
    test::VideoFacts v = test::probeVideo(req.OutputPath);
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.height, 1080);
    // 1000 ms at 24 frames a second gives 24 frames, with one allowed either way.
    EXPECT_NEAR(v.frames, 24, 1);
    EXPECT_NE(readFile(dir / "out/scene-1.log").find("Browser"), std::string::npos);
  }

  // A damaged package is repaired without a second Node.js download.
  fs::remove(root / "node_modules/three/build/three.min.js");
  EXPECT_FALSE(runtime->Status().ready);
  // Counted before the repair, so the later comparison shows that the repair sent this server no
  // request at all, not even for the checksum list.
  const size_t requests = server->requests().size();
  Recorder repair;
  EXPECT_TRUE(runtime->Ensure(Context(), repair.fn()).ready);
  // The fresh install's download figures between 8 and 42 are missing here because nothing is
  // downloaded.
  EXPECT_EQ(repair.percents(), (std::vector<int>{2, 8, 42, 72, 92, 100}));
  EXPECT_EQ(repair.steps()[1].message, "正在复用已下载的 Node 运行时");
  EXPECT_EQ(server->requests().size(), requests);

  // Ready: nothing to do, no progress.
  Recorder again;
  EXPECT_TRUE(runtime->Ensure(Context(), again.fn()).ready);
  EXPECT_TRUE(again.steps().empty());
}

// The rest runs with small stand-ins: a "node" that hands its scripts to the system's Node.js and
// packages whose tool only answers the two browser commands.
class HyperframesRuntimeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exec replaces the shell, so a signal sent to this process reaches Node.js itself.
    writeFileMakingFolders(dir_ / "fake/node", "#!/bin/sh\nexec node \"$@\"\n");
    fs::permissions(dir_ / "fake/node", fs::perms(0755));
    // Any command other than the two browser ones exits with 3, so an install that called the tool
    // in another way would see it fail.
    writeFileMakingFolders(dir_ / "packages/hyperframes/bin/hyperframes.mjs",
                           "const [a, b] = process.argv.slice(2);\n"
                           "if (a === 'browser' && b === 'ensure') { console.log('Browser found'); process.exit(0); }\n"
                           "if (a === 'browser' && b === 'path') { console.log(process.env.HYPERFRAMES_BROWSER_PATH); "
                           "process.exit(0); }\n"
                           "process.exit(3);\n");
    writeFileMakingFolders(dir_ / "packages/gsap/dist/gsap.min.js", "/*gsap*/");
    writeFileMakingFolders(dir_ / "packages/three/build/three.min.js", "/*three*/");
    writeFileMakingFolders(dir_ / "browser-build/chrome-headless-shell", "#!/bin/sh\n");
    fs::permissions(dir_ / "browser-build/chrome-headless-shell", fs::perms(0755));
    // A file beside the browser's executable, there to show that the install brings along the
    // folder's other content too.
    writeFileMakingFolders(dir_ / "browser-build/resources.pak", "pak");
  }

  std::shared_ptr<HyperframesRuntimeManager> manager(const Standin& server) {
    return std::make_shared<HyperframesRuntimeManager>(root_.string(), nullptr, server.baseURL());
  }

  // Expects Ensure to fail with exactly this message and to leave no staging folder. It doesn't
  // fit a case where a foreign staging folder must survive.
  void expectFailure(HyperframesRuntimeManager& m, const std::string& want, Recorder* progress = nullptr) {
    try {
      m.Ensure(Context(), progress ? progress->fn() : nullptr);
      ADD_FAILURE() << "no failure, want " << want;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), want);
    }
    EXPECT_FALSE(fs::exists(root_.string() + ".installing"));
  }

  TempDir dir_;
  // Member order matters: this needs dir_ and the settings below need both. Destruction runs the
  // other way, so the settings are restored before the folder goes.
  fs::path root_ = dir_ / "cache/v1";
  ScopedEnv rt_{"HYPERFRAMES_RUNTIME_DIR", root_.string()};
  ScopedEnv path_{"HYPERFRAMES_PATH", std::nullopt};
  ScopedEnv browser_{"HYPERFRAMES_BROWSER_PATH", (dir_ / "browser-build/chrome-headless-shell").string()};
  ScopedEnv packages_{"STANDIN_NPM_PACKAGES", (dir_ / "packages").string()};
};

TEST_F(HyperframesRuntimeFake, DownloadFailuresLeaveTheOldRuntime) {
  // An earlier, incomplete runtime stays as it was through every failed install.
  writeFileMakingFolders(root_ / "runtime.json", "{\"hyperframesVersion\":\"0.7.70\"}");
  writeFileMakingFolders(root_ / "old.txt", "old");
  // Each knob spoils one thing about the download, and the message shows which check stopped it:
  // digest, checksum list, archive paths or HTTP status.
  struct Case {
    const char* knob;
    std::string want;
  } cases[] = {
      {"bad-digest", "Node download checksum verification failed"},
      {"no-line", "Node checksum list does not contain node-v22.14.0-linux-x64.tar.gz"},
      {"dotdot", "extract Node runtime: zip contains unsafe path"},
      {"outward-link", "extract Node runtime: zip contains unsafe path"},
      {"missing", "download failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto server = distServer(dir_ / "fake/node", {c.knob});
    auto m = manager(*server);
    expectFailure(*m, c.want);
    EXPECT_EQ(readFile(root_ / "old.txt"), "old") << c.knob;
    // With staging at cache/v1.installing, an archive entry climbing one level would land in cache
    // and one climbing two levels in the temporary folder itself, so both places are checked.
    EXPECT_FALSE(fs::exists(dir_ / "cache/escaped.txt")) << c.knob;
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt")) << c.knob;
  }
}

// Without a length there is no share of the download to report, so progress goes straight from 8
// to 42. The digest in capitals must still match.
TEST_F(HyperframesRuntimeFake, InstallWithoutLengthAndUpperCaseDigest) {
  auto server = distServer(dir_ / "fake/node", {"no-length", "upper-digest"});
  auto m = manager(*server);
  Recorder progress;
  HyperframesRuntimeStatus st = m->Ensure(Context(), progress.fn());
  EXPECT_TRUE(st.ready) << st.message;
  EXPECT_EQ(progress.percents(), (std::vector<int>{2, 8, 42, 72, 92, 100}));  // no download figures
  EXPECT_EQ(readFile(root_ / "browser/resources.pak"), "pak");
  EXPECT_EQ(st.browserPath, (root_ / "browser/chrome-headless-shell").string());
  EXPECT_EQ((fs::status(root_ / "browser/chrome-headless-shell").permissions() & fs::perms::owner_exec),
            fs::perms::owner_exec);
  EXPECT_EQ(readFile(root_ / "node_modules/gsap/dist/gsap.min.js"), "/*gsap*/");
  // npm pruned itself from the prefix; the runtime keeps it for a later repair.
  EXPECT_TRUE(fs::exists(root_ / "node_modules/npm/bin/npm-cli.js"));
  EXPECT_FALSE(fs::exists(root_ / ".npm-kept"));
}

TEST_F(HyperframesRuntimeFake, NpmFailureShowsTheHeadOfItsOutput) {
  ScopedEnv fail("STANDIN_NPM_FAIL_BYTES", "5000");
  auto server = distServer(dir_ / "fake/node");
  auto m = manager(*server);
  // Of the 5000 bytes the first 1200 are kept, and the dots at the end mark the cut.
  expectFailure(*m, "install HyperFrames: exit status 1: " + std::string(1200, 'x') + "...");
}

// Cancelling a hung npm ends it and the child it started that ignores SIGTERM; the staging folder
// is removed.
TEST_F(HyperframesRuntimeFake, CancelEndsNpmAndRemovesStaging) {
  auto server = distServer(dir_ / "fake/node");
  auto m = manager(*server);
  const std::string mark = newUUID();
  // Child processes inherit the marker, which is how they are found later. The ten-minute sleep
  // makes sure npm is still running when the cancel comes.
  ScopedEnv sleep("STANDIN_NPM_SLEEP_MS", "600000"), marker("TARVIO_RUNTIME_TEST_MARK", mark);
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<bool> installing{false};
  std::thread canceller([&, cancel = cancel] {
    while (!installing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Two marked processes mean that npm and its child are both up; cancelling earlier could miss
    // the child this test is about.
    while (test::processesWithEnv("TARVIO_RUNTIME_TEST_MARK", mark).size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked from this thread while Ensure is still busy on the main one, so Status must not wait
    // for the install to end.
    EXPECT_TRUE(m->Status().installing);
    cancel();
  });
  try {
    m->Ensure(ctx, [&](int p, const std::string&) {
      // 42 is the first step after the Node.js download, so the canceller does not start looking
      // for processes before then.
      if (p == 42) installing = true;
    });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled)) << e.message();
    // Only the start is compared, since npm's output follows it.
    EXPECT_EQ(e.message().rfind("install HyperFrames: context canceled: fetching packages", 0), 0u) << e.message();
  }
  canceller.join();
  EXPECT_FALSE(m->Status().installing);
  EXPECT_FALSE(fs::exists(root_.string() + ".installing"));
  // The root didn't exist before, and a cancelled install must not create it.
  EXPECT_FALSE(fs::exists(root_));
  // Looked up once, without waiting: the processes must be gone by the time Ensure has thrown.
  EXPECT_TRUE(test::processesWithEnv("TARVIO_RUNTIME_TEST_MARK", mark).empty());
}

// A runtime folder setting that names an unrelated folder: refused before anything is fetched,
// and the folder keeps its content.
TEST_F(HyperframesRuntimeFake, UnrelatedRootIsRefusedAndKept) {
  // Unlike the old runtime in the download test, this folder has no runtime.json.
  writeFileMakingFolders(root_ / "thesis.docx", "years of work");
  auto server = distServer(dir_ / "fake/node");
  auto m = manager(*server);
  expectFailure(*m, "refusing to remove unmanaged runtime path");
  EXPECT_EQ(readFile(root_ / "thesis.docx"), "years of work");
  EXPECT_TRUE(server->requests().empty());

  // The same for a leftover staging folder that this manager did not make.
  fs::remove_all(root_);
  writeFileMakingFolders(root_.string() + ".installing/mine.txt", "x");
  try {
    // Called directly because expectFailure demands that the staging folder be gone, while here it
    // has to stay.
    m->Ensure(Context(), nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "refusing to remove unmanaged runtime path");
  }
  EXPECT_TRUE(fs::exists(root_.string() + ".installing/mine.txt"));
}

// Both threads share one manager. Whichever comes second finds the runtime ready and reports no
// steps, so exactly one recorder is filled and the archive is requested once, whatever the order.
TEST_F(HyperframesRuntimeFake, ConcurrentCallersInstallOnce) {
  auto server = distServer(dir_ / "fake/node");
  auto m = manager(*server);
  Recorder first, second;
  std::thread a([&] { m->Ensure(Context(), first.fn()); });
  std::thread b([&] { m->Ensure(Context(), second.fn()); });
  a.join();
  b.join();
  EXPECT_TRUE(m->Status().ready);
  EXPECT_TRUE(first.steps().empty() != second.steps().empty());
  EXPECT_EQ(server->requestsTo("/dist/v22.14.0/node-v22.14.0-linux-x64.tar.gz").size(), 1u);
}

}  // namespace
}  // namespace tarvio
