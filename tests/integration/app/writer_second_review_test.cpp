// A second outside review of the one writer: what a kill, a file system without some feature or a
// umask the user set leaves behind or opens up. Every folder is this test's own temporary one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "generation/hyperframes_runtime_manager.h"
#include "generation/managed_runtime_folder.h"
#include "integration/lipsync/lipsync_services.h"
#include "integration/resources/archive_fixtures.h"
#include "lipsync/project_lipsync.h"
#include "media/project_lipsync.h"
#include "platform/file_writer.h"
#include "projects/opened_folder.h"
#include "resources/archive_extract.h"
#include "resources/ota_service.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace {
// A file system that cannot exchange two names in one step (some network file systems), and a
// process killed right after a rename that puts a folder aside: both played in this test program
// only, and only while a test asks for them.
std::atomic<bool> gRefuseExchange{false};
std::atomic<bool> gKillAfterAside{false};
}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  if (gRefuseExchange.load() && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  const int result = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
  if (result == 0 && gKillAfterAside.load() && std::strstr(to, ".previous-") != nullptr) ::raise(SIGKILL);
  return result;
}

namespace tarvio {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct ExchangeRefused {
  ExchangeRefused() { gRefuseExchange = true; }
  ~ExchangeRefused() { gRefuseExchange = false; }
};

// A renderer runtime manager's folder: runtime.json saying "ours" marks a runtime.
ManagedRuntimeFolder runtimeFolder(const fs::path& root) {
  ManagedRuntimeFolder f;
  f.root = root.string();
  f.marker = ".tarvio-installing";
  f.markerText = "installing";
  f.refusal = "refused";
  f.holdsRuntime = [](const std::string& dir) {
    std::ifstream in(fs::path(dir) / "runtime.json");
    return std::string(std::istreambuf_iterator<char>(in), {}) == "ours";
  };
  return f;
}

void installRuntime(const ManagedRuntimeFolder& folder, const std::string& version) {
  RuntimeStaging staging(folder);
  makeFolders(staging.path());
  staging.mark();
  test::writeFile(fs::path(staging.path()) / "runtime.json", "ours");
  test::writeFile(fs::path(staging.path()) / "version", version);
  staging.swapIn();
}

// Where the file system cannot exchange two names, the runtime swap puts the old runtime aside
// under "<root>.installing.previous-<pid>" for a moment. A process killed in that moment leaves the
// old runtime (as large as a browser and node_modules) there: the next install must take it, as it
// takes a leftover staging folder, so the cache ends holding the runtime alone.
TEST(WriterSecondReview, ARuntimeSwapKilledMidWayLeavesNoOldRuntimeAfterTheNextInstall) {
  test::TempDir tmp;
  const fs::path cache = tmp / "cache";
  fs::create_directories(cache);
  const ManagedRuntimeFolder folder = runtimeFolder(cache / "hyperframes");
  ExchangeRefused refused;
  installRuntime(folder, "1");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gKillAfterAside = true;
    try {
      installRuntime(folder, "2");
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the swap never put a folder aside";

  installRuntime(folder, "3");
  EXPECT_EQ(test::readFile(cache / "hyperframes" / "version"), "3");
  const std::vector<std::string> left = namesIn(cache);
  EXPECT_EQ(left, std::vector<std::string>{"hyperframes"}) << "the killed swap's old runtime is still there";
}

// Holds: without a kill, the swap in steps on such a file system leaves the new runtime alone.
TEST(WriterSecondReview, ARuntimeSwapWithoutNameExchangeLeavesTheRuntimeAlone) {
  test::TempDir tmp;
  const fs::path cache = tmp / "cache";
  fs::create_directories(cache);
  const ManagedRuntimeFolder folder = runtimeFolder(cache / "hyperframes");
  ExchangeRefused refused;
  installRuntime(folder, "1");
  installRuntime(folder, "2");
  EXPECT_EQ(test::readFile(cache / "hyperframes" / "version"), "2");
  EXPECT_EQ(namesIn(cache), std::vector<std::string>{"hyperframes"});
}

// A renderer runtime's files copied into its staging folder under umask 077 (the npm it keeps, the
// browser it bundles): each copy is no more open than its source and the umask let it be.
TEST(WriterSecondReview, ACopiedRuntimeHonoursTheUmaskAndTheSourcesMode) {
  test::TempDir tmp;
  const fs::path source = tmp / "npm";
  fs::create_directories(source / "bin");
  test::writeFile(source / "bin" / "npm-cli.js", "#!/usr/bin/env node\n");
  test::writeFile(source / "package.json", "{}");
  test::writeFile(source / "private.txt", "mine");
  ASSERT_EQ(::chmod((source / "bin" / "npm-cli.js").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((source / "private.txt").c_str(), 0600), 0);
  const fs::path dest = tmp / "staging" / "node_modules" / "npm";
  {
    const mode_t previous = ::umask(077);
    struct RestoreMask {
      mode_t mask;
      ~RestoreMask() { ::umask(mask); }
    } restore{previous};
    copyDirectory(source.string(), dest.string());
  }
  ASSERT_EQ(test::readFile(dest / "package.json"), "{}");
  EXPECT_EQ(modeOf(dest / "bin" / "npm-cli.js") & 0100, 0100u) << "the program cannot run";
  for (const fs::path& f : {dest / "bin" / "npm-cli.js", dest / "package.json", dest / "private.txt"}) {
    EXPECT_EQ(modeOf(f) & 0077, 0u) << f << " is open to others under umask 077";
  }
}

// A 7z package with a root is unpacked by 7-Zip into "kestrivo-7z-*" beside its destination. A
// process killed while 7-Zip runs must not leave that folder, as large as the package, for good:
// once the next unpack has run, the destination's folder holds the destination alone.
TEST(WriterSecondReview, AKilledSevenZipUnpackLeavesNoStagingFolderAfterTheNextOne) {
  test::TempDir tmp;
  const fs::path archive =
      test::makeArchive(tmp, test::Format::sevenZip,
                        {{"payload/bin/a.exe", 'f', std::string(1 << 20, 'p')}, {"payload/n.txt", 'f', "n"}});
  const fs::path parent = tmp / "install";
  const fs::path dest = parent / "out";
  fs::create_directories(dest);
  // 7-Zip unpacks, then says so and waits, as a long unpack would.
  const fs::path reached = tmp / "reached";
  const fs::path shim = tmp / "7z-shim";
  test::writeFile(shim, "#!/bin/sh\n7zz \"$@\" >/dev/null\necho $$ > \"" + reached.string() + ".tmp\"\nmv \"" +
                            reached.string() + ".tmp\" \"" + reached.string() + "\"\nexec sleep 600\n");
  ASSERT_EQ(::chmod(shim.c_str(), 0755), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("KESTRIVO_7Z_PATH", shim.c_str(), 1);
    try {
      extractArchiveWithProgress(Context(), archive, dest, "7z", nullptr, "payload");
    } catch (...) {
    }
    ::_exit(1);
  }
  const bool unpacking = test::eventually([&] { return fs::exists(reached); }, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (unpacking) {
    const pid_t shimPid = static_cast<pid_t>(std::stol(test::readFile(reached)));
    ::kill(shimPid, SIGKILL);
  }
  ASSERT_TRUE(unpacking) << "7-Zip never ran";
  ASSERT_GT(namesIn(parent).size(), 1u) << "the kill came when no staging folder existed";

  extractArchiveWithProgress(Context(), archive, dest, "7z", nullptr, "payload");
  EXPECT_EQ(test::readFile(dest / "n.txt"), "n");
  EXPECT_EQ(namesIn(parent), std::vector<std::string>{"out"}) << "the killed unpack's staging folder is still there";
}

// A downloaded project's lip-sync state names its driver video and voice: regular files below the
// folder, as the record rule asks, but four levels down, below the depth the opened-folder check
// looks at. The finished lip-synced video is written beside the driver video, by name: a link the
// folder brought there must be replaced, never written through, and the user's file it leads to
// stays as it was.
TEST(WriterSecondReview, TheLipSyncedVideoIsNotWrittenThroughALinkBesideADeepDriverVideo) {
  test::LipSyncServices services;
  test::TempDir dir;
  const fs::path folder = dir / "downloads" / "p1";
  const fs::path deep = folder / "a" / "b" / "c";
  fs::create_directories(deep);
  fs::create_directories(dir / "private");
  const fs::path victim = dir / "private" / "victim.txt";
  const std::string canary = "canary: must never change";
  test::writeFile(victim, canary);
  Project project;
  project.id = "p1";
  project.duration = 2.4;
  project.videoPath = test::makeColourClip(folder / "video.mp4", 2.4, false, "160x120", "25").string();
  SubtitleItem s;
  s.id = "line0";
  s.startTime = 0;
  s.endTime = 2.4;
  s.textTranslated = "text";
  s.speakerId = "speaker";
  s.cloneModel = "model";
  project.subtitles.push_back(s);
  project.tracks.push_back(test::mainVideoTrack(project.videoPath, project.duration));

  ProjectLipSyncState state;
  state.renderProfile = projectLipSyncProfileLabel();
  state.enabled = true;
  state.status = "preparing";
  state.revision = projectLipSyncRevision(project);
  state.videoPath = test::makeColourClip(deep / "driver-video.mp4", 2.4, false, "160x120", "25").string();
  state.voicePath = test::makeToneWav(deep / "voice.wav", 2.4).string();
  state.fps = 25;
  state.frames = 60;
  state.duration = 2.4;
  saveProjectLipSync(folder, state);
  fs::create_symlink(victim, deep / "lipsync-video.mp4");
  // The folder as the application checks an opened one before a service works in it.
  const std::string check = test::errorOf([&] { checkOpenedFolderEntries(folder); });

  const std::string error = test::errorOf([&] {
    RunProjectLipSync(
        Context(), project, folder, services.dh->baseURL(), "", [](const std::string&, double) {}, services.logFunc(),
        ProjectLipSyncRunOptions{std::chrono::milliseconds(10)});
  });
  const std::string after = test::readFile(victim);
  EXPECT_TRUE(after == canary) << "the private file now holds " << after.size()
                               << " bytes of the lip-synced video (opened-folder check: \"" << check << "\", run: \""
                               << error << "\")";
}

struct PlainStop : OTALifecycleHook {
  void StopAIServer() override {}
};

// The AI server installed under umask 077: the program and what the release adds beside it are no
// more open than the umask lets them be (the program stays runnable by its owner).
TEST(WriterSecondReview, AnAIServerInstalledUnderAPrivateUmaskStaysPrivate) {
  test::TempDir tmp;
  const fs::path app = tmp / "app";
  const fs::path work = tmp / "work";
  fs::create_directories(app);
  fs::create_directories(work);
  const fs::path archive = tmp / "ai-server.zip";
  test::writeArchive(archive, {{"ai-server", 'f', "#!/bin/sh\necho v2\n", 0755}, {"lib", 'd'}, {"lib/x.so", 'f', "x"}},
                     true);
  OTAReleaseInfo release;
  release.Component = "ai-server";
  release.Version = "2.0.0";
  release.BuildNumber = 200;
  release.FileFormat = "zip";
  {
    const mode_t previous = ::umask(077);
    struct RestoreMask {
      mode_t mask;
      ~RestoreMask() { ::umask(mask); }
    } restore{previous};
    OTAServiceOptions o;
    o.appFolder = app;
    o.stopSettle = std::chrono::milliseconds(1);
    OTAService service(
        NewConfigManagerIn(work, nullptr), [](const std::string&) {}, "1.2.20", 71, "stable",
        std::make_shared<PlainStop>(), o);
    service.installAIServer(Context(), archive, release);
  }
  ASSERT_EQ(test::readFile(app / "ai-server"), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(modeOf(app / "ai-server") & 0100, 0100u) << "the program cannot run";
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    if (e.is_symlink()) continue;
    EXPECT_EQ(modeOf(e.path()) & 0077, 0u) << e.path() << " is open to others under umask 077";
  }
}

}  // namespace
}  // namespace tarvio
