// The readers of a file the page names read the very file the gate opened, never the name again:
// a picked file swapped for a link to a private file while a call runs brings none of the private
// bytes into the application's folders or out to where the user saves.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The application in a working directory of its own; the user's picks and a private folder beside
// it.
struct ReaderRig {
  test::TempDir tmp;
  fs::path work, picked, priv, out, previous;
  std::optional<test::MediaApp> h;

  ReaderRig() {
    work = tmp / "work";
    picked = tmp / "picked";
    priv = tmp / "private";
    out = tmp / "out";
    for (const auto& d : {work, picked, priv, out}) fs::create_directories(d);
    previous = fs::current_path();
    fs::current_path(work);
    h.emplace(false, work);
    h->shell.folderAnswers.push_back(out.string());
    h->call("SelectDirectory", json::array({"t"}));
  }
  ~ReaderRig() {
    h.reset();
    fs::current_path(previous);
  }
  json call(const std::string& method, json args) { return h->call(method, std::move(args)); }
};

// Puts at `name` now the user's file (a hard link of `mine`, so still the file the dialog
// returned), now a link to `secret`, as fast as it can until it goes away; then leaves the user's
// file there.
class Flipper {
 public:
  Flipper(const fs::path& name, const fs::path& mine, const fs::path& secret)
      : thread_([name, mine, secret](std::stop_token stop) {
          const std::string a = name.string() + ".a", b = name.string() + ".b";
          auto putMine = [&] {
            ::unlink(a.c_str());
            if (::link(mine.c_str(), a.c_str()) == 0) ::rename(a.c_str(), name.c_str());
          };
          while (!stop.stop_requested()) {
            putMine();
            ::unlink(b.c_str());
            if (::symlink(secret.c_str(), b.c_str()) == 0) ::rename(b.c_str(), name.c_str());
          }
          putMine();
        }) {}

 private:
  std::jthread thread_;
};

// Each reader called again and again while the picked name flips: a call is refused (the link was
// there when the gate opened it) or reads the user's file; the private bytes never arrive.
TEST(GateReaders, APickSwappedForALinkWhileTheCallRunsBringsInNothingPrivate) {
  ReaderRig r;
  const fs::path mine = test::makeToneWav(r.tmp / "mine.wav", 1.0, 440);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 880);
  const std::string mineBytes = test::readFile(mine);
  ASSERT_NE(mineBytes, test::readFile(secret));
  const fs::path name = r.picked / "voice.wav";
  fs::create_hard_link(mine, name);
  r.h->pick(name.string());
  const fs::path face = test::makeColourClip(r.picked / "face.mp4", 1.0, true);
  r.h->pick(face.string());
  const std::string lipSync = r.call("CreateLipSyncProject", json::array({face.string()}))["id"];

  struct Row {
    const char* method;
    // The arguments of try `i`, and the bytes the call brought in or saved out.
    std::function<json(int)> args;
    std::function<std::string(const json& result, int)> bytes;
  };
  auto saved = [&](const char* prefix) {
    return [&r, prefix](const json&, int i) { return test::readFile(r.out / (prefix + std::to_string(i) + ".wav")); };
  };
  auto target = [&](const char* prefix, int i) { return (r.out / (prefix + std::to_string(i) + ".wav")).string(); };
  const std::vector<Row> rows = {
      {"ImportLipSyncAudio",
       [&](int) {
         return json::array({lipSync, name.string()});
       },
       [](const json& result, int) { return test::readFile(result.get<std::string>()); }},
      {"SaveCustomVoice",
       [&](int i) {
         return json::array({"v" + std::to_string(i), name.string(), ""});
       },
       [](const json& result, int) { return test::readFile(result["path"].get<std::string>()); }},
      {"SaveLipSyncResult",
       [&](int i) {
         return json::array({name.string(), target("s", i)});
       },
       saved("s")},
      {"ExportLipSyncWithSubtitle",
       [&](int i) {
         return json::array({name.string(), "", target("e", i)});
       },
       saved("e")},
  };
  constexpr int kTries = 25;
  for (const Row& row : rows) {
    int accepted = 0;
    {
      Flipper flip(name, mine, secret);
      for (int i = 0; i < kTries; ++i) {
        json result;
        const std::string error = test::errorOf([&] { result = r.call(row.method, row.args(i)); });
        if (!error.empty()) continue;
        ++accepted;
        EXPECT_EQ(row.bytes(result, i) == mineBytes, true) << row.method << " try " << i << " read another file";
      }
    }
    // With the user's file in place the same call goes through.
    const json result = r.call(row.method, row.args(kTries));
    EXPECT_EQ(row.bytes(result, kTries), mineBytes) << row.method;
    (void)accepted;
  }
}

// The same for the face-video helpers, which hand the file to FFmpeg: what they make is of the
// user's one-second video, never of the private two-second one.
TEST(GateReaders, AFaceVideoSwappedWhileFFmpegRunsIsNotTheOneRead) {
  ReaderRig r;
  const fs::path mine = test::makeColourClip(r.tmp / "mine.mp4", 1.0, true);
  const fs::path secret = test::makeColourClip(r.priv / "secret.mp4", 2.0, true);
  const fs::path name = r.picked / "face.mp4";
  fs::create_hard_link(mine, name);
  r.h->pick(name.string());
  for (const char* method : {"ExtractFaceVideoAudio", "GenerateFaceVideoProxy"}) {
    SCOPED_TRACE(method);
    constexpr int kTries = 8;
    {
      Flipper flip(name, mine, secret);
      for (int i = 0; i < kTries; ++i) {
        json made;
        if (!test::errorOf([&] { made = r.call(method, json::array({name.string(), ""})); }).empty()) continue;
        EXPECT_NEAR(test::formatDuration(test::probeMedia(made.get<std::string>())), 1.0, 0.15) << "try " << i;
      }
    }
    const json made = r.call(method, json::array({name.string(), ""}));
    EXPECT_NEAR(test::formatDuration(test::probeMedia(made.get<std::string>())), 1.0, 0.15);
  }
}

// A burnt-in export reads the video for its whole run: swapped for a link to a private video once
// the export has begun, it still burns the user's video.
TEST(GateReaders, AnExportBurnsTheVideoTheGateOpenedWhateverTheNameLeadsToLater) {
  ReaderRig r;
  const fs::path mine = test::makeColourClip(r.tmp / "mine.mp4", 1.0, true);
  const fs::path secret = test::makeColourClip(r.priv / "secret.mp4", 2.0, true, "160x120");
  const fs::path name = r.picked / "result.mp4";
  fs::create_hard_link(mine, name);
  r.h->pick(name.string());
  const fs::path swapped = r.picked / "swapped.mp4";
  std::atomic<bool> swappedIn = false;
  r.h->shell.onEmit = [&](const std::string& event, const json& payload) {
    if (event != "debug:log" || swappedIn) return;
    if (payload.value("message", "").find("ASS generated") == std::string::npos) return;
    fs::rename(swapped, name);
    swappedIn = true;
  };
  const struct {
    const char* method;
    json text;
  } exports[] = {
      {"ExportLipSyncWithSubtitle", "第一句。第二句！"},
      {"ExportLipSyncWithTimedSubtitle", R"({"subtitles":[{"index":1,"text":"早上好","start":0.1,"end":0.8}]})"},
  };
  int n = 0;
  for (const auto& e : exports) {
    SCOPED_TRACE(e.method);
    swappedIn = false;
    fs::remove(name);
    fs::create_hard_link(mine, name);
    fs::create_symlink(secret, swapped);
    const fs::path output = r.out / ("export" + std::to_string(n++) + ".mp4");
    r.call(e.method, json::array({name.string(), e.text, output.string()}));
    ASSERT_TRUE(swappedIn);
    const json video = test::firstStream(test::probeMedia(output), "video");
    EXPECT_EQ(video["width"], 320);
    EXPECT_NEAR(test::formatDuration(test::probeMedia(output)), 1.0, 0.1);
  }
}

}  // namespace
}  // namespace tarvio
