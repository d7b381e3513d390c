// An outside review of the path gate: what a script holding the page's token, or a downloaded
// project folder the user opens, can make the application read, serve, copy, hand to a service or
// store. Each test plants a private canary in its own temporary folder and looks for its bytes
// where the page or a service could take them. Hostile writes aim only at those canaries.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "models/project.h"
#include "opened_rig.h"
#include "projects/project_manager.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Whether `named` (relative ones from `folder`, as the local AI server takes them) leads to `file`.
bool leadsTo(const fs::path& folder, const std::string& named, const fs::path& file) {
  std::error_code ec;
  const fs::path path = fs::path(named).is_absolute() ? fs::path(named) : folder / named;
  return fs::equivalent(path, file, ec) && !ec;
}

// A record path is checked where the application reads it (a relative one from the working folder)
// but handed to the AI server as it stands, which reads a relative one from the project's folder.
// A downloaded project names its separated voice as "projects/…" (inside the store's own folder
// when taken from the working folder, and missing there, so it passes), while in the downloaded
// folder that name runs through a link one level deeper than the folder check looks: the analysis
// hands the private recording to the AI server, whose recognised lines are cut from it and served.
TEST(GateReview, ARelativeRecordPathIsCheckedWhereTheServiceDoesNotReadIt) {
  OpenedRig r(true);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 4.0, 440);
  const fs::path folder = r.downloads / "deep";
  const std::string relative = "projects/y/w/z/secret.wav";
  const fs::path project = r.download("deep1", folder,
                                      {{"status", "media_ready"},
                                       {"subtitles", json::array()},
                                       {"vocalAudioPath", relative},
                                       {"bgmAudioPath", relative},
                                       {"analysisSteps", {{"separation", {{"status", "completed"}}}}}});
  fs::create_directories(folder / "projects" / "y" / "w");
  fs::create_symlink(r.priv, folder / "projects" / "y" / "w" / "z");
  ASSERT_FALSE(fs::exists(r.work / relative));

  json record;
  const std::string opened = test::errorOf([&] { record = r.open(project); });
  if (opened.empty()) {
    // The opening takes the names as they are read, from the project's folder: through a link,
    // so as missing.
    for (const char* key : {"vocalAudioPath", "bgmAudioPath"}) {
      EXPECT_FALSE(leadsTo(folder, record.value(key, std::string()), secret)) << key << " kept: " << record.dump();
    }
    const std::string failure = test::errorOf([&] {
      r.call("AnalyzeVideo", json::array({"deep1", "zh", "en", "", "local", "", "", 0}));
    });
    if (failure.empty()) r.jobError("deep1");
  }
  // The AI server is never handed a path that leads to the private recording.
  for (const json& request : r.ai->requestsTo("/api/process/transcribe")) {
    const json& body = request["body"];
    const std::string audio = body.is_object() ? body.value("audio_path", std::string()) : std::string();
    EXPECT_FALSE(leadsTo(folder, audio, secret)) << "handed to the AI server: " << audio;
  }
  // Nothing recognised from it is kept or served: the project's own video is one second long, the
  // private recording four.
  const json stored = r.call("GetProject", json::array({"deep1"}));
  for (const json& line : stored.value("subtitles", json::array())) {
    EXPECT_LT(line.value("endTime", 0.0), 1.5) << "a line cut from the private recording: " << line.dump();
    const std::string audio = line.value("originAudioPath", std::string());
    if (audio.empty() || line.value("endTime", 0.0) < 1.5) continue;
    EXPECT_FALSE(test::errorOf([&] { r.call("GetMediaURL", json::array({audio})); }).empty()) << "served: " << audio;
  }
}

// The same relative name given by the page's save or by the folder's translation.json (which the AI
// server reads, handed the folder): checked where it is read, in the project's folder, through the
// link, so refused.
TEST(GateReview, ARelativeNameSavedOrInASideFileIsCheckedInTheProjectFolder) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path folder = r.downloads / "deep";
  const std::string relative = "projects/y/w/z/secret.wav";
  const fs::path project = r.download("deep3", folder);
  fs::create_directories(folder / "projects" / "y" / "w");
  fs::create_symlink(r.priv, folder / "projects" / "y" / "w" / "z");
  ASSERT_TRUE(leadsTo(folder, relative, secret));
  json page = r.open(project);

  page["vocalAudioPath"] = relative;
  EXPECT_FALSE(test::errorOf([&] { r.call("SaveProject", json::array({page})); }).empty())
      << "the page saved a name that leads to the private recording";
  const json stored = r.call("GetProject", json::array({"deep3"}));
  EXPECT_FALSE(leadsTo(folder, stored.value("vocalAudioPath", std::string()), secret));

  test::writeFile(folder / "translation.json", json::array({{{"id", "s1"},
                                                             {"start", 0},
                                                             {"end", 1},
                                                             {"text", "你好"},
                                                             {"translation", "hello"},
                                                             {"speaker", "SPEAKER_00"},
                                                             {"ori_audio_path", relative}}})
                                                   .dump());
  EXPECT_FALSE(test::errorOf([&] { r.h->app->projectManager->EnsureProjectDirectory("deep3"); }).empty())
      << "the folder was handed over with a side file naming the private recording";
}

// The bytes the media server answers for an address GetMediaURL gave ("" when it refuses).
std::string fetchMedia(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return "";
  const size_t slash = url.find('/', prefix.size());
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get(url.substr(slash), {{"Host", "127.0.0.1:" + std::to_string(port)}});
  return res && res->status == 200 ? res->body : "";
}

// The local AI server keeps its results in the project's translation.json, and a record read
// from disk takes the clone references of its dubbed lines from there. For a project in the
// store's own folder that is done unchecked, and the stored-record rule of the gate then grants
// whatever those references name: a translation.json naming a private recording (as a service's
// answer may) has the media server serve it to the page after the next start.
TEST(GateReview, CloneReferencesReadBackFromTranslationJsonGrantNothing) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path clip = test::makeColourClip(r.tmp / "clip.mp4", 1.0, true);
  r.h->pick(clip.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"本地", clip.string()}))["id"].get<std::string>();
  ASSERT_TRUE(test::eventually([&] { return !r.h->events("project:status", id).empty(); }, 120s));
  const fs::path dir = r.h->app->projectManager->EnsureProjectDirectory(id);
  // A dubbed line as the AI server leaves it: its voice in the project's clone folder.
  fs::create_directories(dir / "clone");
  const fs::path voice = test::makeToneWav(dir / "clone" / "s1.wav", 1.0);
  r.h->app->projectManager->UpdateProjectFields(id, [&](Project& p) {
    SubtitleItem line;
    line.id = "s1";
    line.startTime = 0;
    line.endTime = 1;
    line.textOriginal = "你好";
    line.textTranslated = "hello";
    line.speakerId = "SPEAKER_00";
    line.cloneAudioPath = voice.string();
    p.subtitles = {line};
  });
  test::writeFile(dir / "translation.json", json::array({{{"id", "s1"},
                                                          {"start", 0},
                                                          {"end", 1},
                                                          {"text", "你好"},
                                                          {"translation", "hello"},
                                                          {"speaker", "SPEAKER_00"},
                                                          {"clone_audio_path", voice.string()},
                                                          {"clone_reference",
                                                           {{"audio_path", secret.string()},
                                                            {"prompt_audio_path", secret.string()},
                                                            {"text", "你好"},
                                                            {"source", "segment"},
                                                            {"source_path", secret.string()}}}}})
                                                .dump());
  // The next start of the application reads the record from disk.
  r.h.reset();
  r.h.emplace(true, r.work);

  const json page = r.call("GetProject", json::array({id}));
  std::string served;
  std::string error = test::errorOf(
      [&] { served = fetchMedia(r.call("GetMediaURL", json::array({secret.string()})).get<std::string>()); });
  EXPECT_FALSE(error.empty()) << "the private recording was given an address";
  EXPECT_FALSE(served == test::readFile(secret)) << "the private recording's bytes were served";
  for (const json& line : page.value("subtitles", json::array())) {
    EXPECT_NE(line.value("cloneReference", json::object()).value("audio_path", std::string()), secret.string())
        << "the record the page reads names the private recording";
  }
}

// A line's duration review is a free object the page may save as it likes (no path field, so the
// record rule never looks at it); a record read from disk takes the line's candidate voice from
// the object's "candidate_audio_path" when the path field is empty. So the page names a private
// recording there, and after the next start the stored-record rule of the gate lets the media
// server serve it.
TEST(GateReview, ADurationReviewThePageSavedGrantsNothing) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path clip = test::makeColourClip(r.tmp / "clip.mp4", 1.0, true);
  r.h->pick(clip.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"本地", clip.string()}))["id"].get<std::string>();
  ASSERT_TRUE(test::eventually([&] { return !r.h->events("project:status", id).empty(); }, 120s));

  json page = r.call("GetProject", json::array({id}));
  page["subtitles"] =
      json::array({{{"id", "s1"},
                    {"startTime", 0},
                    {"endTime", 1},
                    {"textOriginal", "你好"},
                    {"textTranslated", "hello"},
                    {"speakerId", "SPEAKER_00"},
                    {"durationPolicy", {{"status", "needs_review"}, {"candidate_audio_path", secret.string()}}}}});
  EXPECT_EQ(test::errorOf([&] { r.call("SaveProject", json::array({page})); }), "");
  EXPECT_FALSE(test::errorOf([&] { r.call("GetMediaURL", json::array({secret.string()})); }).empty());
  // The next start of the application reads the record from disk.
  r.h.reset();
  r.h.emplace(true, r.work);

  const json stored = r.call("GetProject", json::array({id}));
  for (const json& line : stored.value("subtitles", json::array())) {
    EXPECT_NE(line.value("candidateAudioPath", std::string()), secret.string())
        << "the record the page reads names the private recording";
  }
  std::string served;
  const std::string error = test::errorOf(
      [&] { served = fetchMedia(r.call("GetMediaURL", json::array({secret.string()})).get<std::string>()); });
  EXPECT_FALSE(error.empty()) << "the private recording was given an address";
  EXPECT_FALSE(served == test::readFile(secret)) << "the private recording's bytes were served";
}

// Exports the project and answers whether the export read `secret` as a line's voice (its log
// names the voice it kept for a line under review).
bool exportTookVoice(OpenedRig& r, const std::string& id, const fs::path& secret) {
  const std::string refused = test::errorOf([&] { r.call("ExportVideo", json::array({id, {{"format", "mp4"}}})); });
  if (!refused.empty()) return false;
  std::string status;
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& e : r.h->events("export:status", id)) {
          const std::string s = e.payload.value("status", "");
          if (s == "completed" || s == "failed") status = s;
        }
        return !status.empty();
      },
      180s));
  return r.h->log().find("path=" + secret.string()) != std::string::npos;
}

// A line under review whose duration review names the private recording as its candidate voice.
json reviewedLine(const fs::path& secret) {
  return {{"id", "s1"},
          {"startTime", 0.5},
          {"endTime", 1.5},
          {"textOriginal", "你好"},
          {"textTranslated", "hello"},
          {"speakerId", "SPEAKER_00"},
          {"durationPolicy", {{"status", "needs_review"}, {"candidate_audio_path", secret.string()}}}};
}

// The same free object is read as a path by the export too, at once: a line under review without a
// voice of its own is exported with the object's candidate, so the private recording is mixed into
// the exported video, which lands in the project's folder where the page may have it served.
TEST(GateReview, AnExportTakesNoVoiceFromTheDurationReviewThePageSaved) {
  OpenedRig r(false);
  r.h->start();
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path clip = test::makeColourClip(r.tmp / "clip.mp4", 2.0, true);
  r.h->pick(clip.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"本地", clip.string()}))["id"].get<std::string>();
  ASSERT_TRUE(test::eventually([&] { return !r.h->events("project:status", id).empty(); }, 120s));

  json page = r.call("GetProject", json::array({id}));
  page["subtitles"] = json::array({reviewedLine(secret)});
  ASSERT_EQ(test::errorOf([&] { r.call("SaveProject", json::array({page})); }), "");
  EXPECT_FALSE(exportTookVoice(r, id, secret)) << "the export took the private recording as the line's voice";
}

// The same from a downloaded project: the opening clears the path fields that name files outside
// its folder, but the free object is no path field and stays as the file has it.
TEST(GateReview, AnExportTakesNoVoiceFromTheDurationReviewADownloadedProjectNames) {
  OpenedRig r(false);
  r.h->start();
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path folder = r.downloads / "reviewed";
  const fs::path project = r.download("review1", folder, {{"subtitles", json::array({reviewedLine(secret)})}});
  fs::remove(folder / "video.mp4");
  test::makeColourClip(folder / "video.mp4", 2.0, true);
  const std::string opened = test::errorOf([&] { r.open(project); });
  if (!opened.empty()) return;  // refused at the opening: nothing reaches the export
  EXPECT_FALSE(exportTookVoice(r, "review1", secret)) << "the export took the private recording as the line's voice";
}

// A file the gate grants but cannot hand out as a source (an empty one in the store's folder) got an
// address from the media server by its name alone, serving whatever file is at that name when it is
// asked for: a private recording renamed over it (a hard link, say) was served through it.
TEST(GateReview, AnAddressIsGivenOnlyForTheFileTheGateOpened) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path folder = r.work / "projects" / "p1";
  fs::create_directories(folder);
  const fs::path empty = folder / "empty.wav";
  test::writeFile(empty, "");

  std::string url;
  const std::string error =
      test::errorOf([&] { url = r.call("GetMediaURL", json::array({empty.string()})).get<std::string>(); });
  fs::create_hard_link(secret, folder / "swap.wav");
  fs::rename(folder / "swap.wav", empty);
  EXPECT_FALSE(error.empty()) << "an empty file was given an address";
  if (!url.empty()) {
    EXPECT_NE(fetchMedia(url), test::readFile(secret)) << "the private recording was served";
  }
}

// Holds: the same name given whole (the downloaded folder's own path through the deep link) is
// walked beneath the folder without following a link, so the opening treats it as missing.
TEST(GateReview, AnAbsoluteRecordPathThroughADeepLinkIsTreatedAsMissing) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const fs::path folder = r.downloads / "deep";
  const std::string named = (folder / "projects" / "y" / "w" / "z" / "secret.wav").string();
  const fs::path project = r.download("deep2", folder, {{"vocalAudioPath", named}, {"bgmAudioPath", named}});
  fs::create_directories(folder / "projects" / "y" / "w");
  fs::create_symlink(r.priv, folder / "projects" / "y" / "w" / "z");
  ASSERT_TRUE(leadsTo(folder, named, secret));

  const json opened = r.open(project);
  EXPECT_EQ(opened.value("vocalAudioPath", std::string()), "");
  EXPECT_EQ(opened.value("bgmAudioPath", std::string()), "");
  EXPECT_FALSE(test::errorOf([&] { r.call("GetMediaURL", json::array({named})); }).empty());
}

}  // namespace
}  // namespace tarvio
