#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "generation/manim_renderer.h"
#include "generation/manim_runtime_manager.h"
#include "integration/generation/renderer_support.h"
#include "platform/process.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {
namespace {

using test::readFile;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeFileMakingFolders;

// A dlenv folder around the stand-in Python, with the system's FFmpeg linked in.
fs::path makeDlenv(const fs::path& dir, bool ffmpeg = true) {
  const fs::path dlenv = dir / "dlenv";
  fs::create_directories(dlenv);
  fs::copy_file(fs::path(TARVIO_SOURCE_DIR) / "tests/standins/dlenv/python", dlenv / "python",
                fs::copy_options::overwrite_existing);
  // The manager runs this file as a program, so the execute bits are set whatever mode the source
  // tree gave it.
  fs::permissions(dlenv / "python", fs::perms(0755));
  // Passing false leaves a dlenv that has python but no FFmpeg, the case StatusTable needs for its
  // third message.
  if (ffmpeg) {
    fs::create_directories(dlenv / "ffmpeg/bin");
    // Creating a symlink throws when the name is already taken, so a folder can be given FFmpeg by
    // this function only once.
    fs::create_symlink(findExecutable("ffmpeg"), dlenv / "ffmpeg/bin/ffmpeg");
    fs::create_symlink(findExecutable("ffprobe"), dlenv / "ffmpeg/bin/ffprobe");
  }
  return dlenv;
}

// Writes the whole knob file anew: knobs of an earlier call do not carry over, which is how
// InstallFailures drops pipFailBytes when it sets pipVersion.
void setKnobs(const fs::path& dlenv, const nlohmann::json& knobs) {
  writeFileMakingFolders(dlenv / "standin.json", knobs.dump());
}

// Drops the messages so that a test can compare the full sequence of percentages, order and
// repeats included.
std::vector<int> percents(const std::vector<std::pair<int, std::string>>& steps) {
  std::vector<int> out;
  for (const auto& s : steps) out.push_back(s.first);
  return out;
}

// Walks the states in the order they are decided: no dlenv, no python, no FFmpeg, supported but
// not installed, and ready from either of the two package folders.
TEST(ManimRuntime, StatusTable) {
  TempDir dir;
  const fs::path root = dir / "managed";
  EXPECT_EQ(ManimRuntimeManager(root.string(), "").Status().Message, "未找到客户端同级 dlenv 目录");

  fs::create_directories(dir / "empty-dlenv");
  ManimRuntimeStatus noPython = ManimRuntimeManager(root.string(), (dir / "empty-dlenv").string()).Status();
  EXPECT_FALSE(noPython.Supported);
  EXPECT_EQ(noPython.Message, "dlenv 中缺少 python");

  // The dlenv without FFmpeg gets its own temporary folder because dir receives a complete one
  // below.
  TempDir other;
  const fs::path bare = makeDlenv(other.path(), false);
  EXPECT_EQ(ManimRuntimeManager(root.string(), bare.string()).Status().Message, "dlenv 中缺少 FFmpeg");

  const fs::path dlenv = makeDlenv(dir.path());
  // This one manager is asked again after each change on disk, so Status has to look at the
  // folders every time and may not keep an earlier answer.
  ManimRuntimeManager m(root.string(), dlenv.string());
  ManimRuntimeStatus st = m.Status();
  // Supported speaks of the toolchain and Ready of the installed package, so a complete dlenv
  // without Manim is supported but not ready.
  EXPECT_TRUE(st.Supported);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.Message, "首次生成数学动画时将自动安装 ManimCE 组件");
  // Before anything is installed the managed folder is already reported as the place for the
  // packages.
  EXPECT_EQ(st.SitePackages, (root / "site-packages").string());
  EXPECT_EQ(st.PythonPath, (dlenv / "python").string());
  EXPECT_EQ(st.FFmpegDir, (dlenv / "ffmpeg/bin").string());

  // The dlenv's own site-packages serves when it holds exactly 0.19.0.
  writeFileMakingFolders(dlenv / "Lib/site-packages/manim/__init__.py", "__version__ = '0.18.1'\n");
  fs::create_directories(dlenv / "Lib/site-packages/manim-0.18.1.dist-info");
  EXPECT_FALSE(m.Status().Ready);
  // The 0.18.1 folder is still there: a 0.19.0 dist-info beside it is enough, even though the
  // package's own __version__ line says 0.18.1.
  fs::create_directories(dlenv / "Lib/site-packages/manim-0.19.0.dist-info");
  st = m.Status();
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.SitePackages, (dlenv / "Lib/site-packages").string());
  EXPECT_EQ(st.Message, "ManimCE 数学动画环境已就绪");
  // With the dlenv's packages gone, only the managed root can make the runtime ready in the checks
  // that follow.
  fs::remove_all(dlenv / "Lib");

  // A managed root of another version is not ready even with the package present.
  writeFileMakingFolders(root / "site-packages/manim/__init__.py", "");
  writeFileMakingFolders(root / "runtime.json", "{\"version\":\"0.19.1\"}");
  EXPECT_FALSE(m.Status().Ready);
  // The package file is empty and stays the same, so the version in runtime.json alone turns the
  // answer from not ready to ready.
  writeFileMakingFolders(root / "runtime.json", "{\"version\":\"0.19.0\"}");
  EXPECT_TRUE(m.Status().Ready);
  // Searching backwards from position 0 can match only at the start, so this pins the first three
  // keys and their order and leaves the rest of the object open.
  EXPECT_EQ(jsonio::encode(toJson(m.Status())).rfind("{\"ready\":true,\"supported\":true,\"installing\":false,", 0),
            0u);
}

TEST(ManimRuntime, FoldersFromTheEnvironment) {
  TempDir dir;
  {
    // The blanks around the value are trimmed and the path is folded, so "/srv/x/../y" becomes
    // "/srv/y".
    ScopedEnv e("MANIM_RUNTIME_DIR", "  /srv/x/../y  ");
    EXPECT_EQ(ManagedManimRuntimeDir(), "/srv/y");
  }
  {
    // Without the override the folder lies under the XDG cache and ends in the Manim version,
    // which keeps runtimes of different versions apart.
    ScopedEnv e("MANIM_RUNTIME_DIR", std::nullopt), c("XDG_CACHE_HOME", "/c/cache");
    EXPECT_EQ(ManagedManimRuntimeDir(), "/c/cache/kestrivo-tool/manim/0.19.0");
  }
  // A KESTRIVO_DLENV_DIR without python is skipped; the working folder's dlenv is taken.
  fs::create_directories(dir / "configured");
  makeDlenv(dir / "work");
  ScopedEnv d("KESTRIVO_DLENV_DIR", " " + (dir / "configured").string() + " ");
  ScopedCwd cwd(dir / "work");
  EXPECT_EQ(FindDLEnvDir(), (dir / "work/dlenv").string());
}

class ManimFixture : public ::testing::Test {
 protected:
  // Only the dlenv is created here; root_ is just a path, so each test begins without a runtime
  // and an install has to make the parent folders too.
  ManimFixture() : dlenv_(makeDlenv(dir_.path())), root_(dir_ / "cache/manim/0.19.0") {}

  // Each call makes a new manager over the same two folders, so whatever a second one knows about
  // an install comes from disk.
  std::shared_ptr<ManimRuntimeManager> manager() {
    return std::make_shared<ManimRuntimeManager>(root_.string(), dlenv_.string());
  }

  std::vector<std::pair<int, std::string>> steps_;
  // The callback appends to steps_ through this, so it may not outlive the fixture. Steps add up
  // over several Ensure calls until a test clears them.
  RendererInstallProgress progress() {
    return [this](int p, const std::string& m) { steps_.emplace_back(p, m); };
  }

  // Must stay declared before dlenv_, root_ and home_: members are initialised in declaration
  // order and all three are built from it.
  TempDir dir_;
  fs::path dlenv_;
  fs::path root_;
  // Moves HOME into the temporary folder, so code that follows the variable does not touch the
  // home of whoever runs the tests.
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

TEST_F(ManimFixture, InstallVerifyAndSwap) {
  auto m = manager();
  ManimRuntimeStatus st = m->Ensure(Context(), progress());
  EXPECT_TRUE(st.Ready);
  // The complete list is compared, so an added, missing or reordered step fails the test.
  EXPECT_EQ(percents(steps_), (std::vector<int>{5, 15, 85, 95, 100}));
  EXPECT_EQ(steps_[1].second, "正在安装 ManimCE 数学动画组件，首次使用可能需要几分钟");
  EXPECT_EQ(steps_.back().second, "ManimCE 数学动画环境已就绪");
  EXPECT_EQ(readFile(root_ / "runtime.json"), "{\n  \"version\": \"0.19.0\"\n}");
  EXPECT_TRUE(fs::exists(root_ / "site-packages/manim-0.19.0.dist-info"));
  // The staging folder is a sibling named like the root plus ".installing"; finding the version
  // folder alone shows that it did not outlast the install.
  EXPECT_EQ(test::folderEntries(root_.parent_path()), (std::vector<std::string>{"0.19.0"}));

  // Ready and importable: verified, nothing installed, no progress.
  steps_.clear();
  EXPECT_TRUE(m->Ensure(Context(), progress()).Ready);
  EXPECT_TRUE(steps_.empty());

  // A ready runtime that no longer imports is installed again.
  writeFileMakingFolders(root_ / "site-packages/manim/__init__.py", "__version__ = 'broken'\n");
  // Status judges by the files and still says ready; only Ensure tries the import, so only Ensure
  // notices the damage.
  EXPECT_TRUE(m->Status().Ready);
  EXPECT_TRUE(m->Ensure(Context(), progress()).Ready);
  EXPECT_EQ(percents(steps_), (std::vector<int>{5, 15, 85, 95, 100}));
  // The broken file was replaced by the fresh install, not merely joined by new ones.
  EXPECT_EQ(readFile(root_ / "site-packages/manim/__init__.py"), "__version__ = '0.19.0'\n");
}

TEST_F(ManimFixture, InstallFailures) {
  auto m = manager();
  // Unsupported: the status message, no progress.
  ManimRuntimeManager none(root_.string(), "");
  // ADD_FAILURE after the call is reached only if nothing was thrown; the same shape is used
  // wherever the message of an Error matters.
  try {
    none.Ensure(Context(), progress());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "未找到客户端同级 dlenv 目录");
  }
  EXPECT_TRUE(steps_.empty());

  // 5000 bytes of pip output are well over the 1600 characters the message keeps, so the cut and
  // its trailing "..." are both seen.
  setKnobs(dlenv_, {{"pipFailBytes", 5000}});
  try {
    m->Ensure(Context(), progress());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "安装 ManimCE 失败: exit status 1: " + std::string(1600, 'E') + "...");
  }
  EXPECT_FALSE(fs::exists(root_.string() + ".installing"));

  // Here pip itself succeeds but delivers the wrong version, so the failure has to come from the
  // check after the install.
  setKnobs(dlenv_, {{"pipVersion", "0.18.1"}});
  try {
    m->Ensure(Context(), progress());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "验证 ManimCE 失败: exit status 1: AssertionError: 0.18.1\n");
  }
  // The root appears only after verification has passed, so a rejected install leaves neither it
  // nor the staging folder behind.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(root_.string() + ".installing"));
}

// A runtime folder setting that names an unrelated folder is refused and kept; the guard takes
// nothing but the root and its staging folder.
TEST_F(ManimFixture, RemovalGuard) {
  auto m = manager();
  try {
    // The parent folder contains the managed root but is not the root itself, so being close to it
    // is no excuse for the guard.
    m->removeRuntime(root_.parent_path().string());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "拒绝删除非受管 ManimCE 运行时目录");
  }
  // A root that exists without being a runtime cannot be replaced by the swap; Ensure has to fail
  // and leave the user's file alone.
  writeFileMakingFolders(root_ / "mine.txt", "keep");
  try {
    m->Ensure(Context(), progress());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "拒绝删除非受管 ManimCE 运行时目录");
  }
  EXPECT_EQ(readFile(root_ / "mine.txt"), "keep");
  EXPECT_FALSE(fs::exists(root_.string() + ".installing"));
}

TEST(ManimRenderer, ArgumentsLimitsAndCapability) {
  EXPECT_EQ(
      manimRenderArguments("/w", 1920, 1080, 24),
      (std::vector<std::string>{"-m", "manim", "render", "--renderer", "cairo", "--format", "mp4", "--media_dir",
                                "/w/media", "--resolution", "1920,1080", "--frame_rate", "24", "--disable_caching",
                                "--output_file", "rendered", "/w/scene.py", "GeneratedScene"}));
  // Pairs a scene's duration with its time limit. Ten seconds get the lower bound of 300, sixty
  // seconds get 720, and 200 seconds reach the upper bound of 1200. Zero and negative durations
  // fall to the lower bound, and INT64_MAX must end at the upper one without overflowing on the
  // way.
  struct Case {
    int64_t ms;
    int64_t seconds;
  } cases[] = {{10000, 300}, {60000, 720}, {200000, 1200}, {0, 300}, {-5, 300}, {INT64_MAX, 1200}};
  for (const auto& c : cases) {
    EXPECT_EQ(manimRenderTimeLimit(c.ms), std::chrono::seconds(c.seconds)) << c.ms;
  }

  // A renderer without a manager still describes itself; only the operations below fail.
  ManimCESceneRenderer none(nullptr);
  RendererCapability c = none.Capability();
  EXPECT_FALSE(c.available);
  EXPECT_TRUE(c.requiresDownload);
  EXPECT_EQ(c.unavailableReason, "ManimCE 运行时管理器未配置");
  EXPECT_EQ(c.capabilities, (std::vector<std::string>{"manim"}));
  EXPECT_EQ(none.RuntimeVersion(), "manimce@0.19.0");
  EXPECT_EQ(none.Concurrency(), 1);
  SceneRenderRequest req;
  // The request is empty, so getting the manager's message shows that this check runs before any
  // path is looked at. Wrapping each lambda in std::function gives the list a single element type.
  for (auto op : {std::function<void()>([&] { none.Render(Context(), req); }),
                  std::function<void()>([&] { none.ValidateSource(Context(), req); }),
                  std::function<void()>([&] { none.EnsureRuntime(Context(), nullptr); })}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "ManimCE 运行时管理器未配置");
    }
  }
}

// Starts each test with an installed runtime and a renderer on top of it, and holds the helpers
// that write scene sources and collect render errors.
class ManimRender : public ManimFixture {
 protected:
  void SetUp() override {
    runtime_ = manager();
    // Ensure also takes an empty progress callback; steps_ therefore stays untouched by the setup.
    runtime_->Ensure(Context(), nullptr);
    renderer_ = std::make_shared<ManimCESceneRenderer>(runtime_);
  }

  // Writes a scene whose first lines are the given markers and returns a request for it. The
  // counter gives every request of a test its own id, so sources, videos and logs do not overwrite
  // each other. The size and frame rate keep their defaults.
  SceneRenderRequest request(const std::string& markers, int64_t durationMS = 1000) {
    const std::string id = "scene-" + std::to_string(++count_);
    writeFileMakingFolders(dir_ / "sources" / (id + ".py"),
                           markers +
                               "\nfrom manim import Scene, Text, Write\n\n\nclass GeneratedScene(Scene):\n"
                               "    def construct(self):\n        self.play(Write(Text('x')))\n");
    SceneRenderRequest req;
    req.SceneID = id;
    req.SourcePath = (dir_ / "sources" / (id + ".py")).string();
    req.OutputPath = (dir_ / "renders" / (id + ".silent.mp4")).string();
    req.DurationMS = durationMS;
    return req;
  }

  // Returns the message of the expected Error. A render that succeeds is recorded as a failure and
  // yields an empty string; exceptions of other types pass through to the test.
  std::string renderError(const SceneRenderRequest& req, const Context& ctx = Context()) {
    try {
      renderer_->Render(ctx, req);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "render of " << req.SceneID << " succeeded";
    return "";
  }

  // Looks for leftovers by the ".manim-" prefix. The renders folder has to exist, since listing a
  // missing one throws.
  void expectNoWorkFolders() {
    for (const auto& name : test::folderEntries(dir_ / "renders")) {
      EXPECT_NE(name.rfind(".manim-", 0), 0u) << name;
    }
  }

  std::shared_ptr<ManimRuntimeManager> runtime_;
  std::shared_ptr<ManimCESceneRenderer> renderer_;
  int count_ = 0;
};

TEST_F(ManimRender, RendersAtTheAskedSizeWithProgress) {
  SceneRenderRequest req = request("# duration: 2", 2000);
  std::vector<int64_t> progress;
  req.OnProgress = [&](int64_t p) { progress.push_back(p); };
  renderer_->ValidateSource(Context(), req);
  SceneRenderResult r = renderer_->Render(Context(), req);
  EXPECT_EQ(r.outputPath, req.OutputPath);
  EXPECT_EQ(r.durationMs, 2000);
  test::VideoFacts v = test::probeVideo(req.OutputPath);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.frameRate, "24/1");
  // Two seconds at 24 frames per second make 48 frames; one frame either way is allowed.
  EXPECT_NEAR(v.frames, 48, 1);
  // Asserted, not expected, because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Progress stops at 99: the end of a render is told by the return of Render, not by a callback
  // of 100.
  EXPECT_EQ(progress.back(), 99);
  // A successful render leaves just the video, with neither a log nor a work folder beside it.
  EXPECT_EQ(test::folderEntries(dir_ / "renders"), (std::vector<std::string>{"scene-1.silent.mp4"}));

  SceneRenderRequest small = request("# duration: 1");
  small.Width = 640;
  small.Height = 360;
  small.FPS = 30;
  renderer_->Render(Context(), small);
  v = test::probeVideo(small.OutputPath);
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  EXPECT_EQ(v.frameRate, "30/1");

  SceneRenderRequest upper = request("# output: upper");
  writeFileMakingFolders(upper.OutputPath, "an older render");
  renderer_->Render(Context(), upper);
  // The old content is 15 bytes long, so more than 100 bytes prove that the file was replaced.
  EXPECT_GT(fs::file_size(upper.OutputPath), 100u);
  expectNoWorkFolders();
}

TEST_F(ManimRender, MissingOrEmptyVideoFails) {
  SceneRenderRequest empty = request("# output: empty");
  writeFileMakingFolders(empty.OutputPath, "the previous render");
  EXPECT_EQ(renderError(empty), "ManimCE 没有生成有效视频");
  EXPECT_EQ(readFile(empty.OutputPath), "the previous render");  // kept: nothing better came
  EXPECT_EQ(renderError(request("# output: none")), "ManimCE 渲染完成但未找到输出视频");
  expectNoWorkFolders();

  // The walk in lexical order takes the first match, in any letter case; a missing media folder is
  // the walk's own error.
  writeFileMakingFolders(dir_ / "media/b/Rendered.mp4", "b");
  // Compared as whole strings, "a-c/" would sort before "a/" because '-' comes before '/'. The
  // walk goes folder by folder and enters a first, and b holds a later file that also fits.
  writeFileMakingFolders(dir_ / "media/a-c/x.mp4", "x");
  writeFileMakingFolders(dir_ / "media/a/deep/rendered.MP4", "a");
  EXPECT_EQ(findManimRender((dir_ / "media").string()), (dir_ / "media/a/deep/rendered.MP4").string());
  try {
    findManimRender((dir_ / "no-media").string());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "lstat " + (dir_ / "no-media").string() + ": no such file or directory");
  }
}

TEST_F(ManimRender, FailedRenderKeepsItsLog) {
  SceneRenderRequest req = request("# fail: noisy 4000");
  const std::string err = renderError(req);
  const std::string log = (dir_ / "renders" / (req.SceneID + ".manim.log")).string();
  std::string tail;
  // The output is 4000 bytes of repeating letters ending in a newline, and the message keeps the
  // last 1800. That is i from 2200 to 3998, 1799 letters starting with 'q' (2200 % 26 = 16), plus
  // the newline added below.
  for (int i = 4000 - 1800; i < 3999; ++i) tail += static_cast<char>('a' + i % 26);
  EXPECT_EQ(err, "ManimCE 渲染失败: exit status 1: ..." + tail + "\n；完整调试日志: " + log);
  const std::string text = readFile(log);
  EXPECT_EQ(text.rfind("ManimCE render debug log\nTimestamp: ", 0), 0u);
  EXPECT_NE(text.find("\nSource: " + req.SourcePath + "\nPython: " + (dlenv_ / "python").string() +
                      "\nArguments: [\"-m\" \"manim\" \"render\" \"--renderer\" \"cairo\""),
            std::string::npos);
  EXPECT_NE(text.find("\"--output_file\" \"rendered\""), std::string::npos);
  EXPECT_NE(text.find("\nResult: exit status 1\n\nCommand output:\n"), std::string::npos);
  // "Command output:\n" is 16 characters long, so what follows it is the output in full: the log
  // keeps all 4000 bytes where the message is cut.
  EXPECT_EQ(text.size() - text.find("Command output:\n") - 16, 4000u);

  EXPECT_NE(renderError(request("# fail: name-error")).find("NameError: name 'Circel' is not defined"),
            std::string::npos);
  EXPECT_NE(renderError(request("# fail: latex")).find("latex error converting to dvi"), std::string::npos);
  expectNoWorkFolders();
}

// The scene runs confined: it can neither write outside its work folder nor reach the network.
TEST_F(ManimRender, ConfinementHolds) {
  const fs::path target = dlenv_ / "planted.txt";
  // The error alone could come from elsewhere, so the check below also makes sure that no file
  // appeared.
  EXPECT_NE(renderError(request("# write: " + target.string())).find("Read-only file system"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));

  // A real listener is needed: without one the connection would be refused even for an unconfined
  // scene. The port is left at 0 so that the system picks a free one, which getsockname then reads
  // back.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string err = renderError(request("# socket: " + std::to_string(ntohs(addr.sin_port))));
  EXPECT_NE(err.find("ConnectionError"), std::string::npos) << err;
  EXPECT_EQ(err.find("connected to the outside"), std::string::npos);
  ::close(listener);

  // Without bubblewrap there is no render at all.
  ScopedEnv path("PATH", "/nonexistent");
  // Kept last because the changed PATH stays in force until the test ends. The runtime was
  // installed in SetUp, so the missing bwrap is the only thing in the way.
  EXPECT_EQ(renderError(request("")), "ManimCE 渲染需要 bubblewrap（bwrap）隔离运行，但系统中未找到该程序");
}

TEST_F(ManimRender, CancelEndsTheRenderAndKeepsTheLog) {
  // The sleep of 600 seconds outlasts even the 300 second limit of such a short scene, so an early
  // end can come only from the cancellation.
  SceneRenderRequest req = request("# sleep: 600");
  auto [ctx, cancel] = Context().withCancel();
  std::thread canceller([cancel = cancel] {
    // Gives the render time to start, so that a running process is cancelled and there is a log to
    // keep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
  });
  const std::string err = renderError(req, ctx);
  canceller.join();
  EXPECT_EQ(err.rfind("ManimCE 渲染失败: context canceled: ", 0), 0u) << err;
  EXPECT_TRUE(fs::exists(dir_ / "renders" / (req.SceneID + ".manim.log")));
  expectNoWorkFolders();
}

TEST_F(ManimRender, NotReadyAndValidation) {
  // This manager shares the working dlenv but points at a folder where nothing was installed, so
  // it is supported yet not ready.
  ManimCESceneRenderer notReady(std::make_shared<ManimRuntimeManager>((dir_ / "elsewhere").string(), dlenv_.string()));
  SceneRenderRequest req = request("");
  try {
    notReady.Render(Context(), req);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "ManimCE 数学动画环境尚未就绪");
  }
  // Readiness is checked before the output folder is made, so a refused render leaves no trace.
  EXPECT_FALSE(fs::exists(dir_ / "renders"));

  writeFileMakingFolders(req.SourcePath, "import os\n");
  // The new source has no GeneratedScene and imports os; the test asks only that it is rejected,
  // not with which words.
  EXPECT_THROW(renderer_->ValidateSource(Context(), req), Error);
  req.SourcePath = (dir_ / "none.py").string();
  try {
    renderer_->ValidateSource(Context(), req);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "读取 Manim 源码失败: open " + req.SourcePath + ": no such file or directory");
  }
}

}  // namespace
}  // namespace tarvio
