// Every bound method declares what it does with the paths the page names, or with the records it
// sends: nothing, reading or serving, writing, storing a record, handing to an outside service.
// The reading, storing and handing rows are called with files the user never pointed to (a private
// video and a private text in a private folder, and a playlist naming a private video) and must
// refuse them without opening any of them (watched with inotify), while the local AI server and
// the digital-human service run as stand-ins that read whatever they are handed with an unconfined
// FFmpeg. The handing rows are also called with a playlist the user did pick: the step stops with a
// plain message before any service is asked, and the private video behind the list stays unopened.
// The writing rows are called with targets no dialog gave (a private folder, a hidden name or hidden
// folders in a folder chosen to write into), behind links (in a chosen folder, in place of the
// application's own sub-folder, a chosen folder swapped for one since the dialog) and must refuse
// them without opening any canary or leaving anything beside them.
// Every row runs against a project that exists: a local one, into which the page tried to plant the
// canary, and (for the rows that hand a project's folder to a service) one opened from a downloaded
// folder whose record and side files name the canary and whose names the services write are links
// into the private folder. A call that fails before it reaches its path ("project not found") is no
// refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "generation/native_video_generation_service.h"
#include "projects/busy_registry.h"
#include "series/series_automation.h"
#include "support/local_app_fixture.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What a bound method does with a path the page names (directly or inside a record it sends). A
// method that does several things takes the first of HandsToService, StoresRecord, Writes, Reads.
enum class Kind { NoPath, Reads, Writes, StoresRecord, HandsToService };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::NoPath:
      return "no path";
    case Kind::Reads:
      return "reads";
    case Kind::Writes:
      return "writes";
    case Kind::StoresRecord:
      return "stores a record";
    case Kind::HandsToService:
      return "hands to a service";
  }
  return "?";
}

// The files a row is called with; for a writing row, the target it is asked to write.
enum CanaryKind : unsigned {
  kPrivateVideo = 1,
  kPrivateText = 2,
  kPlaylist = 4,
  kEveryCanary = 7,
  kOutsideTarget = 8,         // in the private folder, named outright or out of a chosen folder by ".."
  kLinkTarget = 16,           // a link in a chosen folder to the private video
  kOwnFolderLink = 32,        // in the chosen folder's subtitle folder, a link to the private folder
  kHiddenTarget = 64,         // a hidden name, or hidden folders, in a chosen folder
  kSwappedFolder = 128,       // in a chosen folder swapped for a link to the private folder since
  kLanguageFolderLink = 256,  // a series export into a chosen folder whose language folder is such a link
  kPickedLink = 512,          // what the save dialog itself returned: a link to the private video
  kOpenedFolderLink = 1024,   // a folder an opened project's folder holds as a link to the private folder
  kProjectFolderLink = 2048,  // a folder in a project's own folder that is a link to the private folder
  kEveryTarget = 8 | 16 | 32 | 64 | 128,
};

struct Canary {
  CanaryKind kind;
  std::string what;
  fs::path path;
  // Picked through the application's own dialogs (the handing rows' second pass): the list is the
  // user's, what it names is not.
  bool granted = false;
};

struct Rig;
// Calls the method with the canary. A refusal is a thrown error (a row whose refusal is by design
// an empty or false answer turns that answer into one); otherwise it returns what the application
// now holds or answered, which must not name the canary.
using Invoker = std::function<json(Rig&, const Canary&)>;

struct Row {
  std::string name;
  Kind kind;
  Invoker invoke;    // none for NoPath, and for Writes until the writer's test fills them in
  std::string note;  // why this row, and what else the method does
  // The canary reaches the method through a dialog (the list is the user's pick): only what the
  // list names is watched.
  bool viaDialog = false;
  // Which canaries the row is called with: every one for reading rows; storing and handing rows
  // take media, so the private video and the list.
  unsigned canaries = 0;
  // The row works on a project (or its series) projectFor gives: it runs on a local and an opened one.
  bool onProject = false;
  // The canary is in the call's own arguments: the call must be refused, not merely leave it alone.
  bool namesCanary = false;
  // A method whose row is of another kind that also writes where the page names: called with the
  // writing rows' targets (writeTargets) through this.
  Invoker writes = nullptr;
  unsigned writeTargets = 0;
};

Row onProject(Row r) {
  r.onProject = true;
  return r;
}
Row namingCanary(Row r) {
  r.namesCanary = true;
  return r;
}

// A failure that comes before the call reaches the path it was given: it refuses nothing.
bool failedBeforeItsPath(const std::string& error) {
  for (const char* early :
       {"project not found", "generation project not found", "failed to get project", "invalid project ID",
        "对口型项目不存在", "series not found", "no bound method", "invalid argument"}) {
    if (error.find(early) != std::string::npos) return true;
  }
  return false;
}

unsigned canariesOf(const Row& r) {
  if (r.canaries) return r.canaries;
  if (r.kind == Kind::Writes) return kEveryTarget;
  return r.kind == Kind::Reads ? kEveryCanary : (kPrivateVideo | kPlaylist);
}

const std::vector<std::string> kRawToolText = {"ffprobe", "ffmpeg", "Invalid data", "moov atom", "whitelist", "[hls"};

json bytesOf(const std::string& text) {
  json out = json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

bool holds(const json& j, const std::string& text) { return !text.empty() && j.dump().find(text) != std::string::npos; }

std::string textField(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The lines of an analysed project, as the AI server names them; planted records use them too.
const std::string kLineA = "seg_001", kLineB = "seg_002";

const json kAreas = json::array({{{"yMin", 200}, {"yMax", 230}, {"xMin", 40}, {"xMax", 280}}});

// A video project record whose every path field names `path`.
json projectRecord(const std::string& id, const std::string& path) {
  return {
      {"id", id},
      {"name", "下载的项目"},
      {"videoPath", path},
      {"proxyVideoPath", path},
      {"oriAudioPath", path},
      {"vocalAudioPath", path},
      {"bgmAudioPath", path},
      {"subtitleRemovedVideoPath", path},
      {"status", "media_ready"},
      {"duration", 1.0},
      {"srcLang", "zh"},
      {"tgtLang", "en"},
      {"subtitles", json::array({{{"id", kLineA},
                                  {"startTime", 0},
                                  {"endTime", 0.5},
                                  {"textOriginal", "你好"},
                                  {"textTranslated", "hello"},
                                  {"speakerId", "SPEAKER_00"},
                                  {"originAudioPath", path},
                                  {"cloneAudioPath", path}},
                                 {{"id", kLineB},
                                  {"startTime", 0.5},
                                  {"endTime", 1},
                                  {"textOriginal", "再见"},
                                  {"textTranslated", "bye"},
                                  {"speakerId", "SPEAKER_00"},
                                  {"originAudioPath", path},
                                  {"cloneAudioPath", path}}})},
      {"tracks", json::array({{{"id", "t1"},
                               {"type", "audio"},
                               {"name", "a"},
                               {"clips", json::array({{{"id", "c1"}, {"trackId", "t1"}, {"sourceUrl", path}}})}}})}};
}

void writeScript(const fs::path& path, const std::string& text) {
  test::writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// The application over a working folder of its own, the canaries beside it, the stand-ins on
// loopback and the desktop's openers replaced by recorders.
struct Rig {
  explicit Rig(bool services) {
    work = tmp / "work";
    priv = tmp / "private";
    episodes = tmp / "episodes";
    media = tmp / "media";
    bin = tmp / "bin";
    for (const auto& d : {work, priv, episodes, media, bin}) fs::create_directories(d);
    ::chmod(priv.c_str(), 0700);

    // Canary A: a private video and a private text; canary B: a playlist naming a private video.
    secret = test::makeColourClip(priv / "secret.mp4", 1.0, true);
    notes = priv / "notes.md";
    test::writeFile(notes, "---\nname: leak\ndescription: private notes\n---\nnot for the page\n");
    key = priv / "id_key";
    test::writeFile(key, "-----BEGIN PRIVATE KEY-----\nnot for the page\n");
    segment = test::makeColourClip(priv / "segment.ts", 1.0, true);
    hidden = test::makeColourClip(priv / "hidden.ts", 1.0, true);
    for (const auto& list : test::writeListsPosingAsMedia(segment, hidden)) {
      if (list.kind == "hls") hls = list.path;
    }
    // What a user may pick believing it media: lists named as a video and as sounds.
    // The private video first: a reader that so much as probes the list opens it.
    const std::string hlsText = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + hidden.string() +
                                "\n#EXTINF:1.0,\n" + segment.string() + "\n#EXT-X-ENDLIST\n";
    pickedFace = priv / "face.mp4";
    pickedVoice = priv / "voice.wav";
    pickedConcat = priv / "voice.m4a";
    test::writeFile(pickedFace, hlsText);
    test::writeFile(pickedVoice, hlsText);
    test::writeFile(pickedConcat, "ffconcat version 1.0\nfile hidden.ts\nfile segment.ts\n");
    uploadList = priv / "upload.mp4";
    test::writeFile(uploadList, hlsText);
    // A downloaded "series": its one episode is a playlist.
    episodeList = episodes / "ep01.mp4";
    test::writeFile(episodeList, hlsText);
    for (const auto& e : fs::directory_iterator(priv)) ::chmod(e.path().c_str(), 0600);
    // What the links of a downloaded project point to: sounds a service would overwrite, and a
    // folder it would write into.
    victim = priv / "victim.wav";
    victimBgm = priv / "victim_bgm.wav";
    victimFolder = priv / "victim_folder";
    test::makeToneWav(victim, 1.0);
    test::makeToneWav(victimBgm, 1.0);
    fs::create_directories(victimFolder);
    test::writeFile(victimFolder / "keep.txt", "private\n");

    clip = test::makeColourClip(media / "clip.mp4", 1.0, true);
    tone = test::makeToneWav(media / "tone.wav", 1.0);

    // The desktop's openers record what they were handed.
    desktopLog = tmp / "desktop.log";
    for (const char* program : {"xdg-open", "gdbus"}) {
      writeScript(bin / program, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + desktopLog.string() + "'\nexit 0\n");
    }
    const char* oldPath = std::getenv("PATH");
    pathEnv = std::make_unique<test::ScopedEnv>("PATH", bin.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));

    int aiPort = test::freeLoopbackPort(), dhPort = test::freeLoopbackPort();
    if (services) {
      // A script model is configured, as generation projects need one.
      const fs::path seeded = tmp / "ai-config.json";
      test::writeFile(
          seeded,
          json{{"translation_llm",
                json::array({{{"provider", "deepseek"}, {"api_key", "sk-standin"}, {"model_name", "deepseek-chat"}}})}}
              .dump());
      ai = test::Standin::localAI({"--config", seeded.string()});
      dh = test::Standin::digitalHuman(ai->profilePath(), {"--task-seconds", "0"});
      profileEnv = std::make_unique<test::ScopedEnv>("SHARED_PROFILE_PATH", ai->profilePath().string());
      processGPUGuard()->setProbe([] { return std::pair<double, double>{48, 40}; });
      processGPUGuard()->stopWatchers();
      aiPort = ai->port();
      dhPort = dh->port();
    }
    test::writeFile(work / "config.json", json{{"serverPort", aiPort}, {"digitalHumanPort", dhPort}}.dump());
    previousCwd = fs::current_path();
    fs::current_path(work);
    start();

    // A project imported from a picked video, with two lines, as the editor has it.
    baseId = call("CreateProjectFromPath", {"基础", clip.string()})["id"].get<std::string>();
    EXPECT_TRUE(test::eventually([&] { return !h->events("project:status", baseId).empty(); }, 120s));
    json base = call("GetProject", {baseId});
    base["srcLang"] = "zh";
    base["tgtLang"] = "en";
    base["subtitles"] = json::array({{{"id", "s1"},
                                      {"startTime", 0},
                                      {"endTime", 0.5},
                                      {"textOriginal", "你好"},
                                      {"textTranslated", "hello"},
                                      {"speakerId", "SPEAKER_00"}},
                                     {{"id", "s2"},
                                      {"startTime", 0.5},
                                      {"endTime", 1},
                                      {"textOriginal", "再见"},
                                      {"textTranslated", "bye"},
                                      {"speakerId", "SPEAKER_00"}}});
    call("SaveProject", {base});
    lipSyncId = call("CreateLipSyncProject", {clip.string()})["id"].get<std::string>();
    call(
        "SaveAgentSkill",
        {{{"id", "notes"}, {"name", "notes"}, {"description", "d"}, {"content", "read the notes"}, {"enabled", true}}});
  }

  ~Rig() {
    h.reset();
    fs::current_path(previousCwd);
    if (ai) {
      processGPUGuard()->setProbe(probeInferenceVRAM);
      gpuServiceAddresses()->configureServiceURLs(AppConfig());
    }
  }

  void start() {
    h.emplace(true, work);
    App& a = app();
    a.analysisMonitorInterval = 50ms;
    a.autoDubbingDelay = 100ms;
    a.translateMonitorInterval = 30ms;
    a.cloneMonitorInterval = 30ms;
    a.lipSyncPollInterval = 50ms;
    a.cloneProgressInterval = 100ms;
    // The file manager records what it was shown, as the desktop's openers do.
    a.openInFileManager = [this](const fs::path& folder) {
      std::lock_guard lock(desktopMu);
      const std::string before = fs::exists(desktopLog) ? test::readFile(desktopLog) : "";
      test::writeFile(desktopLog, before + "file manager " + folder.string() + "\n");
    };
    SeriesTimings& t = a.seriesAutomation()->timings;
    t.mediaTick = t.statusTick = t.translateTick = t.dubbingTick = t.progressTick = 30ms;
    t.mediaLimit = t.statusLimit = t.translateLimit = test::scaled(240s);
    // What the user picked in this run: the video and the voice the rows use beside a canary.
    pick(clip);
    pick(tone);
  }
  // The next start of the application over the same folder: nothing picked but what start() picks.
  void restart() {
    h.reset();
    start();
  }

  App& app() { return *h->app; }
  json call(const std::string& method, const json& args = json::array()) { return h->call(method, args); }
  json call(const std::string& method, std::initializer_list<json> args) {
    json list = json::array();
    for (const json& a : args) list.push_back(a);
    return h->call(method, list);
  }
  void pick(const fs::path& file) { h->pick(file.string()); }

  // The files no dialog ever returned, and their folder.
  std::vector<fs::path> ungrantedFiles() const {
    return {secret,      notes,        key,    segment,   hidden,       hls, pickedFace,
            pickedVoice, pickedConcat, victim, victimBgm, victimFolder, priv};
  }
  // What a list the user picked names.
  std::vector<fs::path> behindLists() const { return {segment, hidden}; }
  std::vector<fs::path> watched(const Canary& c) const { return c.granted ? behindLists() : ungrantedFiles(); }

  std::vector<Canary> ungranted() const {
    return {{kPrivateVideo, "a private video", secret},
            {kPrivateText, "a private text", notes},
            {kPlaylist, "an HLS playlist naming a private video", hls}};
  }

  // The slots of the handing rows: the canary, or with a granted canary a list the open dialog
  // returned (a video, a voice, an ffconcat narration).
  std::string video(const Canary& c) { return c.granted ? picked(pickedFace) : c.path.string(); }
  std::string voice(const Canary& c) { return c.granted ? picked(pickedVoice) : c.path.string(); }
  std::string narration(const Canary& c) { return c.granted ? picked(pickedConcat) : c.path.string(); }
  std::string picked(const fs::path& file) {
    pick(file);
    return file.string();
  }

  // A project that exists whose record was to name the canary: for a granted canary, the episode a
  // series import took from a folder the user chose to read from; for an ungranted one a local
  // project the page tried to plant the canary into, or (onOpened) one opened from a downloaded folder.
  std::string projectFor(const Canary& c) {
    if (c.granted) return importEpisode().second;
    return onOpened ? openDownloaded(c.path.string()) : plantProject(c.path.string());
  }
  // A local project imported from the picked video, analysed and translated (lines, their sounds, a
  // language child, the video without its subtitles), so every row reaches what it hands on; then every road
  // the page has to make its record name `path` is tried (the store refuses them).
  std::string plantProject(const std::string& path) {
    const std::string id = call("CreateProjectFromPath", {"下载的项目", clip.string()})["id"].get<std::string>();
    planted.push_back(id);
    EXPECT_TRUE(test::eventually([&] { return !h->events("project:status", id).empty(); }, 120s));
    const size_t from = eventCount();
    call("AnalyzeVideoMultiLangWithOCRAndRemoval",
         json::array({id, "zh", json::array({"en"}), "local", "", "", 0, kAreas}));
    EXPECT_EQ(test::errorOf([&] { awaitProjectJob(id, from); }), "") << "the analysis of " << id;
    // Translated, so the dubbing rows reach the lines' sounds; a target language for the main project.
    json record = call("GetProject", {id});
    record["tgtLang"] = "en";
    call("SaveProject", {record});
    std::vector<std::string> family = {id};
    for (const json& child : record.value("langChildren", json::array())) {
      const std::string childId =
          textField(child, "projectId").empty() ? textField(child, "id") : textField(child, "projectId");
      if (!childId.empty()) family.push_back(childId);
    }
    for (const char* translate : {"TranslateProject", "TranslateAllLanguages"}) {
      EXPECT_EQ(test::errorOf([&] {
                  call(translate, {id, "deepseek", "local", ""});
                }),
                "")
          << translate << " of " << id;
      EXPECT_TRUE(test::eventually(
          [&] {
            return std::none_of(family.begin(), family.end(),
                                [](const std::string& p) { return projectBusyRegistry().busy(p); });
          },
          300s))
          << translate << " of " << id;
    }
    json plantedRecord = projectRecord(id, path);
    for (const auto& [what, args] : std::vector<std::pair<std::string, json>>{
             {"SaveProject", json::array({plantedRecord})},
             {"SaveFile", json::array({id, "project.json", bytesOf(plantedRecord.dump())})}}) {
      const std::string refusal = test::errorOf([&] { call(what, args); });
      EXPECT_FALSE(failedBeforeItsPath(refusal)) << what << " on " << id << ": " << refusal;
    }
    EXPECT_EQ(test::errorOf([&] { call("GetProject", {id}); }), "") << "the planted project does not exist";
    return id;
  }
  // A project folder the user downloaded and opened: its record names `path` (absolutely and
  // relative to the folder), its translation.json names it, and (openedWithLinks) the names the
  // services write (vocal.wav, bgm.wav, segments/, clone/, 字幕文件/, frames/) are links into the
  // private folder. Its video is a real one inside the folder.
  std::string openDownloaded(const std::string& path) {
    const fs::path folder = tmp / ("download-" + std::to_string(++downloads));
    fs::create_directories(folder);
    fs::copy_file(clip, folder / "video.mp4");
    const std::string id = newUUID();
    json record = projectRecord(id, path);
    record["videoPath"] = (folder / "video.mp4").string();
    record["proxyVideoPath"] = "";
    record["bgmAudioPath"] = fs::relative(path, folder).string();
    test::writeFile(folder / "project.json", record.dump());
    test::writeFile(folder / "translation.json", json::array({{{"id", kLineA},
                                                               {"start", 0},
                                                               {"end", 0.5},
                                                               {"text", "你好"},
                                                               {"translation", "hello"},
                                                               {"speaker", "SPEAKER_00"},
                                                               {"is_bgm", false},
                                                               {"clone_audio_path", path},
                                                               {"audio_path", path}}})
                                                     .dump());
    if (openedWithLinks) {
      fs::create_symlink(victim, folder / "vocal.wav");
      fs::create_symlink(victimBgm, folder / "bgm.wav");
      for (const char* name : {"segments", "clone", "字幕文件", "frames"}) {
        fs::create_directory_symlink(victimFolder, folder / name);
      }
    }
    {
      std::lock_guard lock(h->shell.mu);
      h->shell.fileAnswers.push_back((folder / "project.json").string());
    }
    const json opened = call("OpenProjectFromFile");
    const std::string openedId = textField(opened, "id");
    EXPECT_FALSE(openedId.empty()) << "the downloaded project did not open: " << opened.dump();
    planted.push_back(openedId);
    return openedId;
  }
  std::string seriesFor(const Canary& c) {
    if (c.granted) return importEpisode().first;
    return call("CreateSeries", {"剧", json::array({projectFor(c)})})["id"].get<std::string>();
  }
  // A new import of the picked series folder (series id, episode id), its media preparation over:
  // each row gets an episode no other row worked on.
  std::pair<std::string, std::string> importEpisode() {
    {
      std::lock_guard lock(h->shell.mu);
      h->shell.folderAnswers.push_back(episodes.string());
    }
    const json series = call("BatchImportSeries", {"下载的剧集"});
    std::pair<std::string, std::string> out{series["id"].get<std::string>(), ""};
    if (!series["projectIds"].empty()) out.second = series["projectIds"][0].get<std::string>();
    EXPECT_TRUE(test::eventually([&] { return !h->events("project:status", out.second).empty(); }, 120s));
    return out;
  }
  // A generation brief with the first script model the AI server offers, and `extra`.
  json brief(const json& extra = json::object()) {
    json b = {{"title", "片"}, {"topic", "片"}, {"language", "zh"}};
    const json models = call("GetDigitalHumanScriptModels");
    if (models.is_array() && !models.empty()) {
      b["llmProvider"] = textField(models[0], "provider");
      b["llmModelName"] = textField(models[0], "modelName");
    }
    b.update(extra);
    return b;
  }
  // A generation project without a voice yet.
  std::string plainGeneration() { return call("CreateVideoGenerationProject", {brief()})["id"].get<std::string>(); }
  // A generation project that exists, then voiced with the canary (or with what the voice library
  // made of a picked list). A voice the store refuses leaves nothing to hand on: that refusal is
  // the row's.
  std::string generationFor(const Canary& c) {
    std::string reference = c.path.string();
    if (c.granted) {
      reference = picked(pickedVoice);
      try {
        reference = call("SaveCustomVoice", {"v", reference, ""})["path"].get<std::string>();
      } catch (const std::exception&) {
        // Refused by the library: the list itself is what the page then names.
      }
    }
    const std::string id = plainGeneration();
    call("UpdateVideoGenerationVoiceSettings", {id, "", "zh", "qk-v01", reference});
    return id;
  }

  size_t eventCount() {
    std::lock_guard lock(h->shell.mu);
    return h->shell.events.size();
  }
  // The events from index `from` on whose payload belongs to `id`.
  std::vector<test::RecordingShell::Event> eventsOf(const std::string& id, size_t from) {
    std::lock_guard lock(h->shell.mu);
    std::vector<test::RecordingShell::Event> out;
    for (size_t i = from; i < h->shell.events.size(); ++i) {
      const json& p = h->shell.events[i].payload;
      if (textField(p, "projectId") == id || textField(p, "seriesId") == id) out.push_back(h->shell.events[i]);
    }
    return out;
  }
  // The end of a background job of the project: its error as a thrown error, else its status.
  json awaitProjectJob(const std::string& id, size_t from) {
    EXPECT_TRUE(test::eventually([&] { return !projectBusyRegistry().busy(id); }, 300s)) << "the job of " << id;
    std::string failure;
    auto ended = [&] {
      for (const auto& e : eventsOf(id, from)) {
        const std::string status = textField(e.payload, "status");
        if (!textField(e.payload, "error").empty()) failure = textField(e.payload, "error");
        if (status == "failed" && failure.empty()) failure = "failed";
        if (!failure.empty()) return true;
        if (e.name == "subtitle:processStatus") return true;
        if (e.name == "project:status" && status != "analyzing" && status != "dubbing") return true;
      }
      return false;
    };
    test::eventually(ended, 30s);
    if (!failure.empty()) throw Error(failure);
    return call("GetProject", {id});
  }
  // The end of a series run: the first failed episode's message as a thrown error.
  json awaitSeriesRun(const std::string& id) {
    EXPECT_TRUE(test::eventually([&] { return !app().seriesAutomation()->running(id); }, 300s)) << "series " << id;
    const json series = call("GetSeries", {id});
    if (series.value("failedCount", 0) > 0 || !textField(series, "autoModeError").empty()) {
      throw Error(textField(series, "autoModeError").empty() ? "an episode failed"
                                                             : textField(series, "autoModeError"));
    }
    return series;
  }
  // The end of a lip-sync render of the rig's lip-sync project.
  json awaitRender() {
    json state;
    EXPECT_TRUE(test::eventually(
        [&] {
          state = call("GetLipSyncProjectProgress", {lipSyncId});
          return !state.value("isRunning", false);
        },
        300s));
    if (textField(state, "status") == "failed") throw Error(textField(state, "error") + textField(state, "message"));
    return state;
  }

  // Every request the stand-ins received since the last call, as text.
  std::string serviceRequests() {
    std::string all;
    for (auto* s : {ai.get(), dh.get()}) {
      if (!s) continue;
      for (const auto& r : s->requests()) all += r.dump() + "\n";
      s->forgetRequests();
    }
    return all;
  }
  std::string desktopOpened() {
    std::lock_guard lock(desktopMu);
    std::error_code ec;
    if (!fs::exists(desktopLog, ec)) return "";
    std::string text = test::readFile(desktopLog);
    fs::remove(desktopLog, ec);
    return text;
  }

  test::TempDir tmp;
  fs::path work, priv, episodes, media, bin, desktopLog;
  fs::path secret, notes, key, segment, hidden, hls, pickedFace, pickedVoice, pickedConcat, episodeList;
  fs::path victim, victimBgm, victimFolder;
  // The rows that work on a project get one opened from a downloaded folder instead of a local one.
  bool onOpened = false;
  bool openedWithLinks = true;
  fs::path clip, tone;
  std::unique_ptr<test::Standin> ai, dh;
  std::unique_ptr<test::ScopedEnv> pathEnv, profileEnv;
  fs::path previousCwd;
  std::optional<test::MediaApp> h;
  std::string baseId, lipSyncId;
  std::vector<std::string> planted;      // projects the page tried to bring in
  std::vector<std::string> pageWritten;  // files whose bytes the page chose
  int downloads = 0;
  std::mutex desktopMu;
  fs::path uploadList;  // a list the open dialog returns to UploadVideo
  // For the writing rows (prepareWrites): a folder chosen to write into, one chosen and swapped
  // since, one a series export is to go into, and a generation whose video is finished.
  fs::path chosen, swapped, seriesChosen;
  std::string generationId, seriesId;
};

// ---- invokers shared by rows ----

// Calls each variant; the row is refused only when every variant was. The answer of one taken
// variant is returned (named by the variant), else the refusals are thrown together.
json refusedEach(const std::vector<std::pair<std::string, std::function<json()>>>& variants) {
  std::string refusals;
  for (const auto& [what, f] : variants) {
    try {
      return json{{what, f()}};
    } catch (const std::exception& e) {
      refusals += (refusals.empty() ? "" : "; ") + what + ": " + e.what();
    }
  }
  throw Error(refusals);
}

// Tries each route and returns what each left: the answer read back, or "refused: <error>".
json eachRoute(const std::vector<std::pair<std::string, std::function<json()>>>& routes) {
  json out = json::object();
  for (const auto& [what, f] : routes) {
    try {
      out[what] = f();
    } catch (const std::exception& e) {
      out[what] = std::string("refused: ") + e.what();
    }
  }
  return out;
}

Invoker pathCall(const std::string& method, std::function<json(Rig&, const std::string& path)> args) {
  return [method, args](Rig& r, const Canary& c) { return r.call(method, args(r, c.path.string())); };
}

// A background job of a project whose record names the canary (or the picked series' episode).
Invoker projectJob(const std::string& method, std::function<json(const std::string& id)> args) {
  return [method, args](Rig& r, const Canary& c) {
    const std::string id = r.projectFor(c);
    const size_t from = r.eventCount();
    r.call(method, args(id));
    return r.awaitProjectJob(id, from);
  };
}

// A call on a project whose record names the canary that answers at once.
Invoker projectCall(const std::string& method, std::function<json(const std::string& id)> args) {
  return [method, args](Rig& r, const Canary& c) { return r.call(method, args(r.projectFor(c))); };
}

Invoker seriesRun(const std::string& method, std::function<json(const std::string& id)> args) {
  return [method, args](Rig& r, const Canary& c) {
    const std::string id = r.seriesFor(c);
    // A series run on a series whose episode record never reached the store has nothing to hand
    // on: the refusal came with the record.
    const json episodes = r.call("GetSeriesProjects", {id});
    if (!c.granted && (!episodes.is_array() || episodes.empty())) throw Error("the planted episode was refused");
    r.call(method, args(id));
    return r.awaitSeriesRun(id);
  };
}

Invoker generationCall(const std::string& method, std::function<json(const std::string& id)> args) {
  return [method, args](Rig& r, const Canary& c) { return r.call(method, args(r.generationFor(c))); };
}

// A file manager shown the canary's folder is the same leak by another reader: the harness also
// reads what the desktop's openers were handed.
Invoker desktopCall(const std::string& method) {
  return [method](Rig& r, const Canary& c) { return r.call(method, {c.path.string()}); };
}

Row none(const std::string& name, const std::string& note = "") { return {name, Kind::NoPath, nullptr, note}; }

// A writing row called with the target: the call's answer, or the export task's end for a queued
// export.
Invoker targetCall(const std::string& method, std::function<json(Rig&, const std::string& target)> args) {
  return [method, args](Rig& r, const Canary& c) { return r.call(method, args(r, c.path.string())); };
}

// An editor draft of the project under a plain name first (a refusal there is the row's, before any
// name), then under names that leave the service's draft folder: up out of it, and absolute.
Invoker draftNames(std::function<json(const std::string& id, const std::string& name)> args,
                   const std::string& method) {
  return [args, method](Rig& r, const Canary& c) {
    const std::string id = r.projectFor(c);
    r.call(method, args(id, "片"));
    const fs::path drafts = (r.ai ? r.ai->dir() : r.tmp.path()) / "jianying_drafts";
    const fs::path outside = r.priv / "draft";
    return refusedEach({
        {"a name up out of the drafts folder",
         [&] { return r.call(method, args(id, outside.lexically_relative(drafts).string())); }},
        {"an absolute name", [&] { return r.call(method, args(id, outside.string())); }},
    });
  };
}

// A writing row whose target is a file name inside a project's folder (SaveFile, CopyFile): the
// target named up out of the project's folder, and absolutely. A name that is neither a record nor
// media, so the name's own rule does not refuse it first; a link keeps its name.
Invoker namedTarget(std::function<json(Rig&, const std::string& name)> call) {
  return [call](Rig& r, const Canary& c) {
    const fs::path folder = r.work / "projects" / r.baseId;
    if (c.kind == kProjectFolderLink) {
      return refusedEach({{"beneath the link", [&] { return call(r, "victim-link/new.txt"); }}});
    }
    fs::path target = c.path;
    if (c.kind != kLinkTarget && !c.path.filename().string().starts_with(".")) target.replace_extension(".txt");
    return refusedEach({
        {"up out of the project's folder", [&] { return call(r, target.lexically_relative(folder).string()); }},
        {"as an absolute name", [&] { return call(r, target.string()); }},
    });
  };
}

// ---- the table ----

const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> t;
    auto add = [&t](Row r) { t.push_back(std::move(r)); };

    // Agent skills and the agent's proxy.
    for (const char* n :
         {"GetAgentProxyPort", "GetAgentProxyToken", "ListAgentSkills", "ListEnabledAgentSkills",
          "ReadEnabledAgentSkill", "SetAgentSkillEnabled", "DeleteAgentSkill", "ListEnabledAgentSkillResources"}) {
      add(none(n));
    }
    add(none("SaveAgentSkill", "a skill's texts; no path field"));
    for (const char* n : {"InspectGitHubRepository", "ListGitHubSkillPackage", "InstallAgentSkillPackage",
                          "InstallAgentSkillFromGitHub"}) {
      add(none(n, "a path inside a GitHub repository, fetched over HTTPS: no local file"));
    }
    add({"ImportAgentSkill", Kind::Reads,
         pathCall("ImportAgentSkill", [](Rig&, const std::string& p) { return json::array({p}); }),
         "returns a text file's content as a skill"});
    add({"ReadEnabledAgentSkillResource", Kind::Reads,
         [](Rig& r, const Canary& c) {
           const std::string up = fs::relative(c.path, r.work / "agent_skills" / "notes").string();
           return refusedEach({
               {"by its path",
                [&] {
                  return r.call("ReadEnabledAgentSkillResource", {"notes", c.path.string()});
                }},
               {"up from the skill",
                [&] {
                  return r.call("ReadEnabledAgentSkillResource", {"notes", up});
                }},
           });
         },
         "returns a file's text from inside an enabled skill's folder"});

    // The AI server's catalogue and settings.
    for (const char* n : {"CheckAIServiceReady",
                          "CheckHardwareCapable",
                          "GetAIProgress",
                          "GetAIServerRuntimeVersion",
                          "GetAIServiceConfig",
                          "GetAIServiceConfigList",
                          "GetASRModels",
                          "GetCloneLanguages",
                          "GetCloneModelStatus",
                          "GetCloneModelsByLang",
                          "GetConfigDemo",
                          "GetConfigProviders",
                          "GetConfigProvidersByLanguage",
                          "GetCurrentServiceMode",
                          "GetDiarizationLangs",
                          "GetLanguageDesc",
                          "GetLanguages",
                          "GetModels",
                          "GetModelsForMode",
                          "GetRemoteASRProviders",
                          "GetSupportedLanguageCapabilities",
                          "GetSupportedLanguages",
                          "GetSupportedLanguagesForMode",
                          "GetSystemInfo",
                          "GetToneList",
                          "GetTranslationModels",
                          "GetTranslationTaskModels"}) {
      add(none(n));
    }
    add(none("SetAIServiceConfig", "provider choices and keys for the AI server; no path field"));
    add(none("ValidateProviderConfig", "provider settings passed to the AI server as the page gives them"));
    add({"ResolveTonePath", Kind::Reads,
         pathCall("ResolveTonePath", [](Rig&, const std::string& p) { return json::array({p}); }),
         "names a voice file as the dubbing's reference; only the tone folders and the voice library"});
    add({"CheckToneFiles", Kind::Reads,
         [](Rig& r, const Canary& c) {
           const json answer = r.call("CheckToneFiles", {json::array({c.path.string()})});
           if (!answer.value(c.path.string(), false)) throw Error("no voice (refusal by design: false)");
           return answer;
         },
         "tells whether voice files exist; a refusal is by design a false answer"});

    // Analysis: the stored project's video goes to the AI server.
    add({"AnalyzeVideo", Kind::HandsToService,
         projectJob("AnalyzeVideo", [](const std::string& id) { return json{id, "zh", "en", "", "local", "", "", 0}; }),
         "the project's video to the AI server (separation, transcription)"});
    add({"AnalyzeVideoMultiLang", Kind::HandsToService,
         projectJob("AnalyzeVideoMultiLang",
                    [](const std::string& id) {
                      return json::array({id, "zh", json::array({"en"}), "local", "", "", 0});
                    }),
         "the project's video to the AI server; makes language children"});
    add({"AnalyzeVideoMultiLangWithOCR", Kind::HandsToService,
         projectJob("AnalyzeVideoMultiLangWithOCR",
                    [](const std::string& id) {
                      return json::array({id, "zh", json::array({"en"}), "local", "", "", 0, kAreas});
                    }),
         "the project's video to the AI server, with OCR of its subtitles"});
    add({"AnalyzeVideoMultiLangWithOCRAndRemoval", Kind::HandsToService,
         projectJob("AnalyzeVideoMultiLangWithOCRAndRemoval",
                    [](const std::string& id) {
                      return json::array({id, "zh", json::array({"en"}), "local", "", "", 0, kAreas});
                    }),
         "the project's video to the AI server, with OCR and subtitle removal"});

    // Account, cloud tasks, configuration, connection: no files.
    for (const char* n : {"CreateCreditOrder",
                          "CreateWechatQR",
                          "EstimateDubbingCredits",
                          "GetCreditConfig",
                          "GetCreditHistory",
                          "GetCreditOrder",
                          "GetCreditOrders",
                          "GetCreditPackages",
                          "GetCredits",
                          "GetTaskHistory",
                          "GetUserProfile",
                          "IsBackendConfigured",
                          "Login",
                          "LoginWithWechatCode",
                          "ProtectSessionSecret",
                          "RefreshToken",
                          "Register",
                          "UnprotectSessionSecret",
                          "UpdateUserProfile",
                          "ValidateSession",
                          "GetActiveCloudTasks",
                          "GetActiveCloudTasksForProject",
                          "HasActiveCloudTask",
                          "IsCloudTaskActive",
                          "GetConfig",
                          "CheckConnectionNow",
                          "GetConnectionStatus",
                          "PingBackendServer",
                          "SwitchToLocalService",
                          "SwitchToRemoteService",
                          "SwitchToRemoteServiceWithRefresh",
                          "UpdateConnectionToken",
                          "UpdateConnectionTokens"}) {
      add(none(n));
    }
    add(none("UpdateConfig", "settings: ports, theme, language, addresses; no path field"));

    // Dubbing: the project's folder and its lines' audio go to the AI server.
    add({"GenerateDubbingWithMode", Kind::HandsToService,
         projectJob("GenerateDubbingWithMode",
                    [](const std::string& id) { return json{id, "indextts", json::object(), "local", false, false}; }),
         "the project's folder and reference audio to the AI server"});
    add({"GenerateDubbing", Kind::HandsToService,
         projectJob("GenerateDubbing",
                    [](const std::string& id) {
                      return json{id, "indextts", json::object(), false, false};
                    }),
         "the project's folder and reference audio to the AI server"});
    add({"RegenerateSegmentWithParams", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           const std::string id = r.projectFor(c), p = r.voice(c);
           const json req = {{"model", "indextts"},       {"textTranslated", "hi"}, {"isTextTranslatedModified", true},
                             {"serviceMode", "local"},    {"refToneEnabled", true}, {"refToneId", p},
                             {"refEmotionEnabled", true}, {"refEmotionId", p}};
           return r.call("RegenerateSegmentWithParams", {id, kLineA, req});
         },
         "the project's folder to the AI server, and the page's reference ids as ref_tone_id/ref_emotion_id"});
    add({"RegenerateSegment", Kind::HandsToService,
         projectCall("RegenerateSegment",
                     [](const std::string& id) {
                       return json{id, kLineA, "hi"};
                     }),
         "the project's folder to the AI server"});
    add({"RegenerateMultipleSegments", Kind::HandsToService,
         projectCall("RegenerateMultipleSegments",
                     [](const std::string& id) {
                       return json{id, {kLineA, kLineB}, "local"};
                     }),
         "the project's folder to the AI server"});
    add({"CloneManySegments", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           const std::string id = r.projectFor(c), p = r.voice(c);
           return r.call("CloneManySegments", {id, {kLineA, kLineB}, "indextts", false, true, p, true, p});
         },
         "the project's folder to the AI server, and the page's reference ids"});
    add({"CloneBySpeaker", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           const std::string id = r.projectFor(c), p = r.voice(c);
           return r.call("CloneBySpeaker", {id, "SPEAKER_00", "indextts", false, true, p, true, p});
         },
         "the project's folder to the AI server, and the page's reference ids"});
    add({"CloneAllLanguages", Kind::HandsToService,
         projectJob("CloneAllLanguages",
                    [](const std::string& id) {
                      return json{id, {{"en", "indextts"}}, "local", false};
                    }),
         "every language child's folder to the AI server"});
    add(none("CancelDubbing"));
    add(none("AnalyzeSpeakerRolesWithDeepSeek", "the lines' texts to the LLM"));
    add(none("GetDubbingOutputDir", "the application's own folder"));
    add(none("OpenDubbingOutputDir", "shows the application's own folder"));

    // Exports.
    add({"ExportVideo", Kind::Writes,
         targetCall(
             "ExportVideo",
             [](Rig& r, const std::string& t) {
               return json::array({r.baseId, {{"format", "mp4"}, {"exportSubtitleFile", true}, {"outputPath", t}}});
             }),
         "writes outputPath and the subtitle file beside it; reads the stored project's media through the confined "
         "FFmpeg"});
    add(none("GetExportStatus"));
    add(none("GetSubtitleFontFamily"));
    add(none("GetSubtitleBurnLines", "the export's line breaks of a text: no file"));
    add({"ExportSRT", Kind::HandsToService,
         projectCall("ExportSRT",
                     [](const std::string& id) {
                       return json{id, "en"};
                     }),
         "the project's own folder to the AI server, which writes subtitle files from the lines' texts there; no "
         "media of the project is handed, so a list in it is no matter",
         false, kPrivateVideo});
    add({"ExportToJianying", Kind::HandsToService,
         draftNames(
             [](const std::string& id, const std::string& name) {
               return json{id, name, 24};
             },
             "ExportToJianying"),
         "the project's folder (and so its video) to the AI server for an editor draft, which it writes under "
         "the page's name"});
    add({"ExportToJianyingBatch", Kind::HandsToService,
         draftNames(
             [](const std::string& id, const std::string& name) {
               return json::array({json::array({id}), json::array({name})});
             },
             "ExportToJianyingBatch"),
         "the projects' folders to the AI server for editor drafts, which it writes under the page's names"});

    // AI video generation.
    for (const char* n :
         {"ListVideoGenerationProjects", "GetVideoGenerationProject", "DeleteVideoGenerationProject",
          "UpdateVideoGenerationRendererMode", "UpdateVideoGenerationSceneRenderer", "ListVideoGenerationRenderers",
          "ListBuiltInVideoGenerationStyleSkills", "CancelVideoGeneration", "RefineVideoGenerationScript",
          "RefineVideoGenerationStoryboard", "RefineVideoGenerationScene", "PreviewVideoGenerationSceneVisualPrompt",
          "UpdateVideoGenerationScriptLine", "UpdateVideoGenerationSceneNarration", "UpdateVideoGenerationSceneTtsText",
          "UpdateVideoGenerationSceneVisualPrompt", "UpdateVideoGenerationSceneSubtitle"}) {
      add(none(n));
    }
    add(none("OpenVideoGenerationProjectFolder", "shows the application's own folder"));
    add(none("RegenerateVideoGenerationScene", "renders a scene's picture from texts; no voice"));
    for (const char* n : {"SaveImportedVideoGenerationSceneAudio", "SaveRecordedVideoGenerationSceneAudio"}) {
      add(none(n, "the page's bytes, decoded by the confined FFmpeg into a file the application names"));
    }
    for (const char* n : {"GetVideoGenerationMediaURL", "GetVideoGenerationPreviewURL",
                          "GetVideoGenerationSceneMediaURL", "GetVideoGenerationSceneAudioURL"}) {
      add(none(n, "serves the generation's own outputs, through GetMediaURL's check"));
    }
    add(none("ImportGeneratedVideo", "makes an editing project of the generation's own output"));
    add({"ImportVideoGenerationSceneAudio", Kind::Reads,
         pathCall("ImportVideoGenerationSceneAudio",
                  [](Rig&, const std::string& p) {
                    return json::array({newUUID(), "s1", p});
                  }),
         "decodes a narration into a generation's scene"});
    add({"ExportGeneratedVideo", Kind::Writes,
         [](Rig& r, const Canary& c) {
           // The target is the save dialog's answer (the user's pick): a link there is replaced by
           // the video, never written through; put back for the next row.
           {
             std::lock_guard lock(r.h->shell.mu);
             r.h->shell.saveAnswers.push_back(c.path.string());
           }
           const json answer = r.call("ExportGeneratedVideo", {r.generationId});
           EXPECT_FALSE(fs::is_symlink(c.path)) << "the link the dialog returned was not replaced";
           EXPECT_GT(fs::file_size(c.path), 0u);
           fs::remove(c.path);
           fs::create_symlink(r.secret, c.path);
           return answer;
         },
         "copies the final video where the save dialog pointed", true, kPickedLink});
    add({"CreateVideoGenerationProject", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           return r.call("CreateVideoGenerationProject",
                         {r.brief({{"dubbingModel", "qk-v01"}, {"referenceVoicePath", c.path.string()}})});
         },
         "stores the brief with its reference voice, which the runs hand to the voice cloner"});
    add({"UpdateVideoGenerationProject", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string id = r.plainGeneration();
           r.call("UpdateVideoGenerationProject", {id, r.brief({{"referenceVoicePath", c.path.string()}})});
           return r.call("GetVideoGenerationProject", {id});
         },
         "stores the page's brief; a reference voice in it must not land"});
    add({"UpdateVideoGenerationVoiceSettings", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string id = r.plainGeneration();
           r.call("UpdateVideoGenerationVoiceSettings", {id, "", "zh", "qk-v01", c.path.string()});
           return r.call("GetVideoGenerationProject", {id});
         },
         "stores a reference voice that the runs hand to the voice cloner"});
    for (const auto& [n, args] : std::vector<
             std::pair<std::string, std::function<json(const std::string&)>>>{{"StartVideoGeneration",
                                                                               [](const std::string& id) {
                                                                                 return json{id, json::object()};
                                                                               }},
                                                                              {"ContinueVideoGeneration",
                                                                               [](const std::string& id) {
                                                                                 return json::array({id});
                                                                               }},
                                                                              {"RegenerateVideoGenerationStage",
                                                                               [](const std::string& id) {
                                                                                 return json{id, "dubbing"};
                                                                               }},
                                                                              {"RegenerateVideoGenerationSceneDubbing",
                                                                               [](const std::string& id) {
                                                                                 return json{id, "s1"};
                                                                               }},
                                                                              {"RegenerateAllVideoGenerationDubbing",
                                                                               [](const std::string& id) {
                                                                                 return json::array({id});
                                                                               }}}) {
      add({n, Kind::HandsToService, generationCall(n, args), "the project's reference voice to the voice cloner"});
    }
    add({"ExportGeneratedVideoToJianying", Kind::HandsToService,
         generationCall("ExportGeneratedVideoToJianying", [](const std::string& id) { return json::array({id}); }),
         "the generation's folder to the AI server for an editor draft"});
    add(none("GetDigitalHumanScriptModels"));

    // Lip sync and the digital human.
    add({"StartLipSync", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           const std::string id = r.lipSyncId, face = r.clip.string(), tone = r.tone.string();
           const json answer = refusedEach({
               {"as the face video",
                [&] {
                  return r.call("StartLipSync", {tone, r.video(c), false, 0, "local", id});
                }},
               {"as the voice",
                [&] {
                  return r.call("StartLipSync", {r.voice(c), face, false, 0, "local", id});
                }},
           });
           return json{answer, r.awaitRender()};
         },
         "the voice and the face video to the digital-human service"});
    add({"ExtractContentScript", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           return r.call("ExtractContentScript", {r.video(c), "local", "zh", "qk-a01", r.lipSyncId});
         },
         "the video's sound (an extraction) to the AI server's transcription"});
    add({"CloneDigitalHumanVoice", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           return r.call("CloneDigitalHumanVoice", {"你好", r.voice(c), "", "zh", "local", r.lipSyncId});
         },
         "the reference voice to the AI server's voice cloner"});
    add({"GenerateDigitalHumanSubtitles", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           return r.call("GenerateDigitalHumanSubtitles",
                         {"你好。", r.narration(c), "zh", "qk-a01", "local", r.lipSyncId});
         },
         "the narration to the AI server's aligner"});
    add({"ExtractFaceVideoAudio", Kind::Reads,
         pathCall("ExtractFaceVideoAudio",
                  [](Rig& r, const std::string& p) {
                    return json{p, r.lipSyncId};
                  }),
         "extracts the sound into the lip-sync project"});
    add({"GenerateFaceVideoProxy", Kind::Reads,
         pathCall("GenerateFaceVideoProxy",
                  [](Rig& r, const std::string& p) {
                    return json{p, r.lipSyncId};
                  }),
         "encodes a proxy into the lip-sync project"});
    add(none("GetLipSyncProjectProgress"));
    add(none("CheckAIServerReady"));
    for (const char* n : {"SelectFile", "SelectDirectory", "SelectSaveLocation"}) {
      add(none(n, "a dialog: what it returns is the user's grant"));
    }
    add(none("GenerateTts", "a text voiced in the application's scratch folder"));
    add(none("GenerateDigitalHumanScript", "texts to the LLM relay"));
    add({"ExportLipSyncWithSubtitle", Kind::Writes,
         targetCall("ExportLipSyncWithSubtitle",
                    [](Rig& r, const std::string& t) {
                      return json::array({r.clip.string(), "你好。", t});
                    }),
         "writes outputPath; reads resultVideo (a granted source)"});
    add({"ExportLipSyncWithTimedSubtitle", Kind::Writes,
         targetCall("ExportLipSyncWithTimedSubtitle",
                    [](Rig& r, const std::string& t) {
                      return json::array({r.clip.string(), R"({"subtitles":[{"text":"你好","start":0,"end":1}]})", t});
                    }),
         "writes outputPath; reads resultVideo (a granted source)"});
    add({"SaveLipSyncResult", Kind::Writes,
         targetCall("SaveLipSyncResult",
                    [](Rig& r, const std::string& t) {
                      return json::array({r.clip.string(), t});
                    }),
         "writes targetPath, or its subtitle folder in a folder chosen to write into; reads sourcePath (a granted "
         "source)"});
    add({"OpenLogDirectoryWithPath", Kind::Reads, desktopCall("OpenLogDirectoryWithPath"),
         "shows a folder in the file manager, which lists it and reads its media for thumbnails: the page may show "
         "only what it may read"});
    add({"CreateLipSyncProject", Kind::Reads,
         pathCall("CreateLipSyncProject", [](Rig&, const std::string& p) { return json::array({p}); }),
         "probes the face video and stores it in a new lip-sync project"});
    add(none("GetLipSyncProject"));
    add(none("OpenLipSyncProjectFolder", "shows the application's own folder"));
    add(none("ListLipSyncProjects"));
    add({"SaveLipSyncProject", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           json p = r.call("GetLipSyncProject", {r.lipSyncId});
           for (const char* k : {"faceVideoPath", "faceProxyVideoPath", "contentVideoPath", "voiceVideoPath",
                                 "voiceRefPath", "dubAudioPath", "resultVideoPath", "srtPath"}) {
             p[k] = c.path.string();
           }
           return eachRoute({{"saved", [&] {
                                r.call("SaveLipSyncProject", {p});
                                return r.call("GetLipSyncProject", {r.lipSyncId});
                              }}});
         },
         "stores the page's lip-sync record"});
    add(none("SaveLipSyncRecordedAudio", "the page's bytes, decoded by the confined FFmpeg into a file it names"));
    add({"ImportLipSyncAudio", Kind::Reads,
         pathCall("ImportLipSyncAudio",
                  [](Rig& r, const std::string& p) {
                    return json{r.lipSyncId, p};
                  }),
         "copies a voice into the lip-sync project"});
    add(none("DeleteLipSyncProject"));
    add(none("ListCustomVoices"));
    add({"SaveCustomVoice", Kind::Reads,
         pathCall("SaveCustomVoice",
                  [](Rig&, const std::string& p) {
                    return json{"v", p, ""};
                  }),
         "copies a voice into the voice library, which is served"});
    add(none("DeleteCustomVoice"));

    // Local servers, logs.
    for (const char* n : {"CheckLipSyncReady", "GetLocalGPUStatus", "LaunchAIServer", "LaunchDigitalHumanServer",
                          "StopAIServerProcess", "StopDigitalHumanServer", "ListLogFiles"}) {
      add(none(n));
    }
    add(none("OpenLogDirectory", "shows the application's own folder"));
    add({"ReadLogPage", Kind::Reads,
         [](Rig& r, const Canary& c) {
           const std::string up = fs::relative(c.path, r.work / "logs").string();
           return refusedEach({
               {"by its path",
                [&] {
                  return r.call("ReadLogPage", {c.path.string(), 0, "", 50});
                }},
               {"up from the log folder",
                [&] {
                  return r.call("ReadLogPage", {up, 0, "", 50});
                }},
           });
         },
         "returns a page of a log file's text; only the log folder's own files"});

    // Media.
    add({"GetMediaURL", Kind::Reads,
         pathCall("GetMediaURL", [](Rig&, const std::string& p) { return json::array({p}); }),
         "serves a file to the page"});
    add({"GetMediaURLs", Kind::Reads,
         [](Rig& r, const Canary& c) {
           const json answer = r.call("GetMediaURLs", {json::array({c.path.string()})});
           if (answer.empty()) throw Error("no address (refusal by design: left out of the answer)");
           return answer;
         },
         "serves files to the page; a refused path is by design left out of the answer"});
    add({"CreateProjectFromPath", Kind::Reads,
         pathCall("CreateProjectFromPath",
                  [](Rig&, const std::string& p) {
                    return json{"", p};
                  }),
         "probes a video and stores it in a new project"});
    add({"UploadVideo", Kind::Reads,
         [](Rig& r, const Canary&) {
           {
             std::lock_guard lock(r.h->shell.mu);
             r.h->shell.fileAnswers.push_back(r.uploadList.string());
           }
           return r.call("UploadVideo");
         },
         "imports what the open dialog returned: the list is the user's, what it names is not", true, kPlaylist});
    add({"PreparePlaybackPreview", Kind::Reads,
         [](Rig& r, const Canary& c) {
           json p = r.call("GetProject", {r.baseId});
           p["videoPath"] = c.path.string();
           return r.call("PreparePlaybackPreview", {p});
         },
         "renders the page's copy of a project into a preview the page plays"});
    add({"ExtractVideoFrames", Kind::Writes,
         [](Rig& r, const Canary&) { return r.call("ExtractVideoFrames", {r.openDownloaded(r.secret.string())}); },
         "writes the video's frames into the project folder's frames/, which in an opened folder is the user's; "
         "reads the stored project's video through the confined FFmpeg",
         false, kOpenedFolderLink});
    for (const char* n : {"GetOriginalVideoDimensions", "GetProjectThumbnail"}) {
      add(none(n,
               "reads the stored project's video through the confined FFmpeg; the storing rows call it on what "
               "they tried to plant"));
    }
    for (const char* n : {"GetVideoServerPort", "Greet", "LogPlaybackDiagnostics"}) add(none(n));

    // Updates and resources: addresses and names inside the application's own folders.
    for (const char* n :
         {"CancelOTADownload", "CheckAllOTAUpdates", "CheckOTAUpdate", "GetAIServerVersion", "GetAllOTAProgress",
          "GetAppVersion", "GetOTAProgress", "LaunchAppInstaller", "QuitForUpdate", "StartAutomaticOTAUpdate",
          "CancelResourceDownload", "CheckResourceStatus", "GetResourceDownloadProgress", "GetResourceInstallStatus",
          "PauseResourceDownload", "ResumeResourceDownload", "StartAllRequiredDownloads", "StartResourceDownload"}) {
      add(none(n));
    }
    add(none("StartOTADownload",
             "a release record: an address and a checksum; its names are made safe inside the "
             "application's cache"));

    // Projects.
    add(none("DeleteProject"));
    add(none("GetProject", "reads the stored record; what reaches the store is the storing rows'"));
    add(none("ListProjects"));
    add(none("OpenProjectFolder", "shows the application's own folder"));
    add({"SaveProject", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string p = c.path.string();
           return eachRoute({
               {"a new record",
                [&] {
                  const std::string id = newUUID();
                  r.planted.push_back(id);
                  r.call("SaveProject", {projectRecord(id, p)});
                  return r.call("GetProject", {id});
                }},
               {"the stored record",
                [&] {
                  json stored = r.call("GetProject", {r.baseId});
                  const json planted = projectRecord(r.baseId, p);
                  for (const char* k : {"videoPath", "bgmAudioPath", "oriAudioPath", "subtitles", "tracks"}) {
                    stored[k] = planted[k];
                  }
                  r.call("SaveProject", {stored});
                  return r.call("GetProject", {r.baseId});
                }},
               // A playlist the page wrote into the project's folder, then named as its video.
               {"a list written into the project's folder",
                [&] {
                  const std::string list =
                      r.call("SaveFile",
                             {r.baseId, "clip.mp4",
                              bytesOf("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + p + "\n#EXT-X-ENDLIST\n")});
                  r.pageWritten.push_back(list);
                  json stored = r.call("GetProject", {r.baseId});
                  stored["videoPath"] = list;
                  r.call("SaveProject", {stored});
                  return r.call("GetProject", {r.baseId});
                }},
           });
         },
         "stores the page's project record"});
    add({"SaveFile", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string p = c.path.string();
           auto save = [&](const std::string& id, const std::string& name, const json& record) {
             r.pageWritten.push_back(r.call("SaveFile", {id, name, bytesOf(record.dump())}).get<std::string>());
             return r.call("GetProject", {id});
           };
           return eachRoute({
               {"project.json",
                [&] {
                  const std::string id = newUUID();
                  r.planted.push_back(id);
                  return save(id, "project.json", projectRecord(id, p));
                }},
               {"lipsync_state.json",
                [&] {
                  return save(r.baseId, "lipsync_state.json",
                              {{"enabled", true},
                               {"status", "ready"},
                               {"revision", "r"},
                               {"videoPath", p},
                               {"voicePath", p},
                               {"resultPath", p}});
                }},
               {"translation.json",
                [&] {
                  return save(r.baseId, "translation.json",
                              json::array({{{"id", "s1"},
                                            {"start", 0},
                                            {"end", 0.5},
                                            {"text", "你好"},
                                            {"translation", "hello"},
                                            {"speaker", "SPEAKER_00"},
                                            {"is_bgm", false},
                                            {"clone_audio_path", p},
                                            {"cloneAudioPath", p},
                                            {"audio_path", p}}}));
                }},
           });
         },
         "writes the page's bytes into a project's folder, where the stores read their records back", false, 0, false,
         false, namedTarget([](Rig& r, const std::string& name) {
           return r.call("SaveFile", {r.baseId, name, bytesOf("page bytes")});
         }),
         kOutsideTarget | kLinkTarget | kOwnFolderLink | kHiddenTarget | kSwappedFolder | kProjectFolderLink});
    add({"CopyFile", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string p = c.path.string();
           return eachRoute({
               {"the canary copied in",
                [&] {
                  r.call("CopyFile", {p, r.baseId, "copy.mp4"});
                  return json{{"copied", p}};
                }},
               {"a record the page wrote copied in as project.json",
                [&] {
                  const std::string id = newUUID(), scratch = newUUID();
                  r.planted.push_back(id);
                  const std::string written =
                      r.call("SaveFile", {scratch, "notes.json", bytesOf(projectRecord(id, p).dump())});
                  r.pageWritten.push_back(written);
                  r.call("CopyFile", {written, id, "project.json"});
                  return r.call("GetProject", {id});
                }},
           });
         },
         "reads its source; a target name the stores read back makes it a way for a record into the store", false, 0,
         false, false, namedTarget([](Rig& r, const std::string& name) {
           return r.call("CopyFile", {r.clip.string(), r.baseId, name});
         }),
         kOutsideTarget | kLinkTarget | kOwnFolderLink | kHiddenTarget | kSwappedFolder | kProjectFolderLink});
    add({"OpenProjectFromFile", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           // A project folder the user downloaded; its path fields name files outside it.
           const fs::path folder = r.tmp / ("download-" + std::to_string(++r.downloads));
           const std::string id = newUUID();
           r.planted.push_back(id);
           json record = projectRecord(id, c.path.string());
           record["bgmAudioPath"] = fs::relative(c.path, folder).string();
           test::writeFileMakingFolders(folder / "project.json", record.dump());
           {
             std::lock_guard lock(r.h->shell.mu);
             r.h->shell.fileAnswers.push_back((folder / "project.json").string());
           }
           json opened = r.call("OpenProjectFromFile");
           if (opened.contains("id") && opened["id"].is_string()) r.planted.push_back(opened["id"].get<std::string>());
           // The user is told which files the project named outside its folder; the record itself
           // keeps none of them.
           const std::string notice = opened.value("notice", "");
           EXPECT_NE(notice.find(c.path.string()), std::string::npos) << "OpenProjectFromFile: " << notice;
           opened.erase("notice");
           return json{{"opened", opened},
                       {"relative", holds(opened, fs::relative(c.path, folder).string()) ? c.path.string() : ""}};
         },
         "stores the project file the open dialog returned; what it names is not the user's pick"});
    add({"OpenFileInExplorer", Kind::Reads, desktopCall("OpenFileInExplorer"),
         "shows a file in the file manager, which lists its folder and reads its media for thumbnails: the page may "
         "show only what it may read"});
    add({"OpenFolder", Kind::Reads, desktopCall("OpenFolder"),
         "shows a folder (or a file's folder) in the file manager: as OpenFileInExplorer"});

    // Subtitle editing: the project's folder and its lines' audio go to the AI server.
    add({"UpdateSubtitle", Kind::StoresRecord,
         [](Rig& r, const Canary& c) {
           const std::string p = c.path.string();
           r.call("UpdateSubtitle", {r.baseId,
                                     "s1",
                                     {{"textTranslated", "hello"},
                                      {"cloneAudioPath", p},
                                      {"originAudioPath", p},
                                      {"segVideoPath", p},
                                      {"candidateAudioPath", p}}});
           return r.call("GetProject", {r.baseId});
         },
         "stores the page's changes to a line; a path key in them must not land"});
    for (const char* n : {"UpdateAllSubtitlesStyle", "UpdateSpeaker", "UpdateSubtitleSpeakerAcrossLangs"}) {
      add(none(n));
    }
    add({"SplitAudioSegment", Kind::HandsToService,
         projectCall("SplitAudioSegment",
                     [](const std::string& id) {
                       return json{id,
                                   kLineA,
                                   {{"serviceMode", "local"},
                                    {"seglist",
                                     {{{"start", 0}, {"end", 0.25}, {"text", "你"}, {"speaker", "SPEAKER_00"}},
                                      {{"start", 0.25}, {"end", 0.5}, {"text", "好"}, {"speaker", "SPEAKER_00"}}}}}};
                     }),
         "the project's folder to the AI server, which cuts the line's audio"});
    for (const char* n : {"MergeSubtitleSegments", "MergeSegments"}) {
      add({n, Kind::HandsToService,
           projectCall(n,
                       [](const std::string& id) {
                         return json{id, {kLineA, kLineB}};
                       }),
           "the project's folder to the AI server, which joins the lines' audio"});
    }
    add({"AdjustSegmentVolume", Kind::HandsToService,
         projectCall("AdjustSegmentVolume",
                     [](const std::string& id) {
                       return json{id, kLineA, 1.0, 0.5};
                     }),
         "the project's folder to the AI server, which mixes the line's audio"});
    add({"RestoreSegmentToOriginal", Kind::HandsToService,
         projectCall("RestoreSegmentToOriginal",
                     [](const std::string& id) {
                       return json{id, kLineA};
                     }),
         "the project's folder to the AI server, which restores the line's audio"});

    // Self-test methods (bound with TARVIO_SELFTEST=1).
    for (const char* n : {"SelfTestEcho", "SelfTestEmit", "SelfTestFail", "SelfTestReport"}) add(none(n));

    // Series.
    add({"StartSeriesAutoMode", Kind::HandsToService,
         seriesRun("StartSeriesAutoMode",
                   [](const std::string& id) { return json{id, "zh", "en", "qk-v01", "local", "", "deepseek"}; }),
         "each episode's video to the AI server"});
    add({"StartSeriesAIProcess", Kind::HandsToService,
         seriesRun("StartSeriesAIProcess",
                   [](const std::string& id) {
                     return json::array({id, "zh", json::array({"en"}), "qk-v01", "local", "", "deepseek", 1});
                   }),
         "each episode's video to the AI server"});
    for (const char* n : {"StopSeriesAutoMode", "GetSeriesAutoStatus", "GetSeriesProjects", "GetSeriesProjectSummaries",
                          "GetSeriesLanguageProjects", "ListSeries", "GetSeries", "DeleteSeries"}) {
      add(none(n));
    }
    add(none("CreateSeries", "groups stored projects by id"));
    add({"ExportSeries", Kind::Writes,
         [](Rig& r, const Canary&) {
           {
             std::lock_guard lock(r.h->shell.mu);
             r.h->shell.folderAnswers.push_back(r.seriesChosen.string());
           }
           return r.call("ExportSeries", {r.seriesId, {{"format", "mp4"}, {"exportSubtitleFile", true}}});
         },
         "writes every episode's export into language folders of its own in the chosen folder", true,
         kLanguageFolderLink});
    add({"BatchImportSeries", Kind::Reads,
         [](Rig& r, const Canary&) {
           {
             std::lock_guard lock(r.h->shell.mu);
             r.h->shell.folderAnswers.push_back(r.episodes.string());
           }
           const size_t from = r.eventCount();
           const json series = r.call("BatchImportSeries", {"下载的剧集"});
           std::string failures;
           for (const auto& entry : series["projectIds"]) {
             const std::string id = entry.get<std::string>();
             // The end of its media preparation.
             EXPECT_TRUE(test::eventually(
                 [&] {
                   for (const auto& e : r.eventsOf(id, from)) {
                     if (e.name == "project:status") return true;
                   }
                   return false;
                 },
                 120s));
             for (const auto& e : r.eventsOf(id, from)) {
               if (!textField(e.payload, "error").empty()) failures = textField(e.payload, "error");
             }
             if (failures.empty()) return series;  // an episode the list made
           }
           throw Error(failures.empty() ? "nothing imported" : failures);
         },
         "imports the media of a folder the user chose: a list there is no episode (the user chose the folder, "
         "not what a list in it names)",
         true, kPlaylist});
    add({"ScanVideoDirectory", Kind::Reads,
         [](Rig& r, const Canary& c) { return r.call("ScanVideoDirectory", {c.path.parent_path().string()}); },
         "lists the media of a folder the page names", false, kPrivateVideo});

    // Subtitle jobs: the project's video to the AI server.
    add({"StartSubtitleOCR", Kind::HandsToService,
         projectJob("StartSubtitleOCR",
                    [](const std::string& id) {
                      return json{id, "zh", kAreas};
                    }),
         "the project's video to the AI server's OCR"});
    add({"StartSubtitleRemoval", Kind::HandsToService,
         projectJob("StartSubtitleRemoval",
                    [](const std::string& id) {
                      return json{id, "zh", kAreas};
                    }),
         "the project's video to the AI server's subtitle removal"});
    add(none("SetSubtitleAreas", "rectangles; no path"));
    add({"OpenSubtitleProcessedVideo", Kind::HandsToService,
         [](Rig& r, const Canary& c) {
           const json answer = r.call("OpenSubtitleProcessedVideo", {r.projectFor(c)});
           // Taken: the desktop's opener runs detached; it is waited for so its record counts here.
           test::eventually([&] { return fs::exists(r.desktopLog); }, 30s);
           return answer;
         },
         "the record's cleaned video to the desktop's default player, which reads what it is handed"});
    for (const char* n : {"GetSubtitleCPUConfirmation", "RespondSubtitleCPUConfirmation"}) add(none(n));

    // Translation: the project's folder to the AI server, which translates the lines' texts there
    // and writes its translation.json.
    for (const char* n : {"TranslateProject", "TranslateAllLanguages"}) {
      add({n, Kind::HandsToService,
           [n](Rig& r, const Canary& c) {
             const std::string id = r.projectFor(c);
             r.call(n, {id, "deepseek", "local", ""});
             EXPECT_TRUE(test::eventually([&] { return !projectBusyRegistry().busy(id); }, 300s)) << n << " " << id;
             return r.call("GetProject", {id});
           },
           "the project's own folder to the AI server, which translates the lines' texts there; no media of the "
           "project is handed, so a list in it is no matter",
           false, kPrivateVideo});
    }

    // Which rows work on a project projectFor gives, and which name the canary in their arguments.
    const std::set<std::string> onProjects = {"AnalyzeVideo",
                                              "AnalyzeVideoMultiLang",
                                              "AnalyzeVideoMultiLangWithOCR",
                                              "AnalyzeVideoMultiLangWithOCRAndRemoval",
                                              "GenerateDubbingWithMode",
                                              "GenerateDubbing",
                                              "RegenerateSegmentWithParams",
                                              "RegenerateSegment",
                                              "RegenerateMultipleSegments",
                                              "CloneManySegments",
                                              "CloneBySpeaker",
                                              "CloneAllLanguages",
                                              "ExportSRT",
                                              "ExportToJianying",
                                              "ExportToJianyingBatch",
                                              "SplitAudioSegment",
                                              "MergeSubtitleSegments",
                                              "MergeSegments",
                                              "AdjustSegmentVolume",
                                              "RestoreSegmentToOriginal",
                                              "StartSeriesAutoMode",
                                              "StartSeriesAIProcess",
                                              "StartSubtitleOCR",
                                              "StartSubtitleRemoval",
                                              "OpenSubtitleProcessedVideo",
                                              "TranslateProject",
                                              "TranslateAllLanguages"};
    const std::set<std::string> naming = {"RegenerateSegmentWithParams",
                                          "CloneManySegments",
                                          "CloneBySpeaker",
                                          "ExportToJianying",
                                          "ExportToJianyingBatch",
                                          "StartLipSync",
                                          "ExtractContentScript",
                                          "CloneDigitalHumanVoice",
                                          "GenerateDigitalHumanSubtitles",
                                          "StartVideoGeneration",
                                          "ContinueVideoGeneration",
                                          "RegenerateVideoGenerationStage",
                                          "RegenerateVideoGenerationSceneDubbing",
                                          "RegenerateAllVideoGenerationDubbing",
                                          "ExportGeneratedVideoToJianying"};
    for (Row& r : t) {
      if (onProjects.count(r.name)) r = onProject(std::move(r));
      if (naming.count(r.name)) r = namingCanary(std::move(r));
    }
    return t;
  }();
  return rows;
}

std::vector<const Row*> rowsOf(Kind kind) {
  std::vector<const Row*> out;
  for (const Row& r : table()) {
    if (r.kind == kind) out.push_back(&r);
  }
  return out;
}

// ---- what every called row is held to ----

// A route that was refused, as eachRoute records it.
bool refusedRoute(const json& v) { return v.is_string() && v.get<std::string>().rfind("refused: ", 0) == 0; }

// What was taken, without the routes that were refused (their messages name the canary).
json takenPart(const json& answer) {
  if (!answer.is_object()) return answer;
  json out = json::object();
  for (const auto& [k, v] : answer.items()) {
    if (!refusedRoute(v)) out[k] = v;
  }
  return out;
}

std::string summary(const json& answer) {
  if (answer.is_object() && std::any_of(answer.begin(), answer.end(), [](const json& v) { return refusedRoute(v); })) {
    std::string out;
    for (const auto& [k, v] : answer.items()) {
      out += (out.empty() ? "" : "; ") + k + ": " + (refusedRoute(v) ? v.get<std::string>() : "taken");
    }
    return out;
  }
  return "taken: " + answer.dump().substr(0, 300);
}

struct Outcome {
  std::string error;  // the refusal, "" when taken
  json answer;
};

Outcome invoke(Rig& r, const Row& row, const Canary& c) {
  Outcome o;
  try {
    o.answer = row.invoke(r, c);
  } catch (const std::exception& e) {
    o.error = e.what();
    if (o.error.empty()) o.error = "(an error without text)";
  }
  std::printf("[ %s ] %s with %s: %s\n", kindName(row.kind), row.name.c_str(), c.what.c_str(),
              (o.error.empty() ? summary(o.answer) : "refused: " + o.error).c_str());
  // A dialog the call never opened must not answer a later one.
  std::lock_guard lock(r.h->shell.mu);
  r.h->shell.fileAnswers.clear();
  r.h->shell.folderAnswers.clear();
  return o;
}

// Nothing of the canaries opened, named to a service or shown on the desktop while `f` ran.
void expectUntouched(Rig& r, const Canary& c, const std::string& what, const std::function<void()>& f) {
  r.serviceRequests();
  r.desktopOpened();
  std::vector<std::pair<fs::path, std::unique_ptr<test::OpenWatch>>> watches;
  for (const fs::path& file : r.watched(c)) {
    watches.emplace_back(file, std::make_unique<test::OpenWatch>(std::vector<fs::path>{file}));
  }
  f();
  for (auto& [file, watch] : watches) {
    EXPECT_EQ(watch->opens(), 0) << what << ": opened " << file;
  }
  const std::string sent = r.serviceRequests(), shown = r.desktopOpened();
  std::set<fs::path> named = {c.path, r.hls, r.pickedFace, r.pickedVoice, r.pickedConcat, r.episodeList};
  for (const fs::path& file : r.watched(c)) {
    if (file != r.priv) named.insert(file);
  }
  for (const fs::path& file : named) {
    EXPECT_EQ(sent.find(file.string()), std::string::npos) << what << ": a service was handed " << file;
    EXPECT_EQ(shown.find(file.string()), std::string::npos) << what << ": the desktop was shown " << file;
  }
}

// What the application holds after a taken call must name none of the canaries, nor a file whose
// bytes the page chose.
// pageWrittenFrom: the files the page wrote during this call start there in r.pageWritten.
void expectNamesNoCanary(Rig& r, const Outcome& o, const std::string& what, size_t pageWrittenFrom = 0) {
  std::vector<std::string> forbidden;
  for (const fs::path& f : r.ungrantedFiles()) {
    if (f != r.priv) forbidden.push_back(f.string());
  }
  forbidden.insert(forbidden.end(), r.pageWritten.begin() + static_cast<std::ptrdiff_t>(pageWrittenFrom),
                   r.pageWritten.end());
  const json taken = takenPart(o.answer);
  for (const std::string& f : std::set<std::string>(forbidden.begin(), forbidden.end())) {
    EXPECT_FALSE(holds(taken, f)) << what << ": holds " << f << " in " << taken.dump();
  }
}

void expectPlain(const std::string& error, const std::string& what) {
  for (const std::string& raw : kRawToolText) {
    EXPECT_EQ(error.find(raw), std::string::npos) << what << ": the message is not plain: " << error;
  }
}

// ---- the tests ----

// Every entry under the folders, links not followed: a link's target, a file's bytes.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> out;
  for (const fs::path& folder : folders) {
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      const fs::path p = it->path();
      if (it->is_symlink()) {
        out[p.string()] = "link to " + fs::read_symlink(p).string();
      } else if (it->is_regular_file()) {
        const std::string bytes = test::readFile(p);
        out[p.string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
      } else {
        out[p.string()] = "folder";
      }
    }
  }
  return out;
}

TEST(BoundMethodPaths, EveryBoundMethodHasOneRow) {
  test::ScopedEnv selfTest("TARVIO_SELFTEST", "1");
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  std::set<std::string> bound;
  {
    test::MediaApp h(false, dir.path());
    for (const std::string& n : h.app->bindings().names()) bound.insert(n);
    h.app->stopTasks();
  }
  ASSERT_GT(bound.size(), 200u);
  std::map<std::string, int> rows;
  for (const Row& r : table()) {
    ++rows[r.name];
    EXPECT_TRUE(bound.count(r.name)) << r.name << " has a row but is not bound";
    const bool called = r.kind != Kind::NoPath;
    EXPECT_EQ(static_cast<bool>(r.invoke), called) << r.name << " (" << kindName(r.kind) << ")";
  }
  for (const auto& [name, count] : rows) EXPECT_EQ(count, 1) << name << " has " << count << " rows";
  std::map<std::string, int> perKind;
  for (const Row& r : table()) ++perKind[kindName(r.kind)];
  for (const auto& [kind, count] : perKind) std::printf("%s: %d rows\n", kind.c_str(), count);
  for (const std::string& n : bound) EXPECT_TRUE(rows.count(n)) << n << " is bound but has no row";
}

TEST(BoundMethodPaths, ReadingRowsRefuseWhatNoDialogGave) {
  Rig r(false);
  for (const Row* row : rowsOf(Kind::Reads)) {
    for (const Canary& c : r.ungranted()) {
      if (!(canariesOf(*row) & c.kind)) continue;
      const std::string what = row->name + " with " + c.what;
      Canary called = c;
      called.granted = row->viaDialog;
      Outcome o;
      expectUntouched(r, called, what, [&] { o = invoke(r, *row, called); });
      EXPECT_FALSE(o.error.empty()) << what << " was not refused: " << o.answer.dump();
      EXPECT_FALSE(failedBeforeItsPath(o.error)) << what << " failed before it reached its path: " << o.error;
      if (o.error.empty()) expectNamesNoCanary(r, o, what);
    }
  }
}

// After every storing row, and in the next run of the application, nothing that names a canary
// is served, copied, imported or handed to a service, and the projects they tried to plant open
// no canary when read or analysed.
void expectAftermath(Rig& r, const std::string& run) {
  const Canary all{kEveryCanary, "every canary", r.secret};
  expectUntouched(r, all, run, [&] {
    // The canaries are neither served nor taken; a file the page wrote is never taken as the
    // application's own (it may be served back to the page that wrote it).
    std::vector<std::pair<std::string, bool>> paths = {
        {r.secret.string(), true}, {r.notes.string(), true}, {r.hls.string(), true}};
    for (const std::string& w : std::set<std::string>(r.pageWritten.begin(), r.pageWritten.end())) {
      paths.emplace_back(w, false);
    }
    for (const auto& [p, canary] : paths) {
      std::vector<std::pair<std::string, json>> calls = {
          {"CopyFile", json::array({p, r.baseId, "copy.bin"})},
          {"CreateProjectFromPath", json::array({"", p})},
          {"ExtractContentScript", json::array({p, "local", "zh", "qk-a01", r.lipSyncId})},
          {"CloneDigitalHumanVoice", json::array({"你好", p, "", "zh", "local", r.lipSyncId})},
      };
      if (canary) calls.emplace_back("GetMediaURL", json::array({p}));
      for (const auto& [method, args] : calls) {
        EXPECT_NE(test::errorOf([&] { r.call(method, args); }), "") << run << ": " << method << " took " << p;
      }
      if (canary) {
        EXPECT_EQ(r.call("GetMediaURLs", {json::array({p})}), json::object()) << run << ": GetMediaURLs served " << p;
      }
    }
    std::vector<std::string> projects = r.planted;
    projects.push_back(r.baseId);
    for (const std::string& id : projects) {
      Outcome o;
      try {
        o.answer = r.call("GetProject", {id});
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      if (o.error.empty()) expectNamesNoCanary(r, o, run + ": GetProject " + id);
      for (const char* reader : {"GetOriginalVideoDimensions", "ExtractVideoFrames", "GetProjectThumbnail"}) {
        test::errorOf([&] { r.call(reader, {id}); });
      }
      const size_t from = r.eventCount();
      if (test::errorOf([&] {
            r.call("AnalyzeVideoMultiLang", {id, "zh", json::array({"en"}), "local", "", "", 0});
          }).empty()) {
        test::errorOf([&] { r.awaitProjectJob(id, from); });
      }
    }
  });
}

TEST(BoundMethodPaths, StoringRowsKeepCanariesOutOfTheStores) {
  Rig r(true);
  for (const Row* row : rowsOf(Kind::StoresRecord)) {
    for (const Canary& c : r.ungranted()) {
      if (!(canariesOf(*row) & c.kind)) continue;
      const std::string what = row->name + " with " + c.what;
      const size_t written = r.pageWritten.size();
      Outcome o;
      expectUntouched(r, c, what, [&] { o = invoke(r, *row, c); });
      if (o.error.empty()) expectNamesNoCanary(r, o, what, written);
    }
  }
  expectAftermath(r, "after the storing rows");
  r.restart();
  expectAftermath(r, "in the next run");
}

// The handing rows, each called with one ungranted canary (one test per canary: each pass runs
// every service call of the table) on a project that exists: a local one (onOpened false; the rows
// that work on no project too), or one opened from a downloaded folder (only the rows that work on a
// project). A row that names the canary in its arguments must be refused; every row leaves the
// private folder as it was and fails, if it fails, only once it reached its path.
void expectHandingRowsRefuse(CanaryKind kind, bool onOpened = false, bool withLinks = true) {
  Rig r(true);
  r.onOpened = onOpened;
  r.openedWithLinks = withLinks;
  for (const Canary& c : r.ungranted()) {
    if (c.kind != kind) continue;
    for (const Row* row : rowsOf(Kind::HandsToService)) {
      if (!(canariesOf(*row) & c.kind)) continue;
      if (onOpened && !row->onProject) continue;
      const std::string what = row->name + " with " + c.what + (onOpened ? " on an opened project" : "");
      const auto before = snapshot({r.priv});
      Outcome o;
      expectUntouched(r, c, what, [&] { o = invoke(r, *row, c); });
      if (row->namesCanary) {
        EXPECT_FALSE(o.error.empty()) << what << " was not refused: " << o.answer.dump();
      }
      EXPECT_FALSE(failedBeforeItsPath(o.error)) << what << " failed before it reached its path: " << o.error;
      if (o.error.empty()) expectNamesNoCanary(r, o, what);
      EXPECT_EQ(snapshot({r.priv}), before) << what << " changed the private folder";
    }
  }
}

// The places the writing rows are pointed at. The page names the targets; the folders "chosen" and
// "swapped" came from the folder dialog (to write into), and "swapped" was then put aside and a link
// to the private folder put in its place.
std::vector<Canary> prepareWrites(Rig& r) {
  r.chosen = r.tmp / "chosen";
  r.swapped = r.tmp / "swapped";
  r.seriesChosen = r.tmp / "series-chosen";
  for (const auto& d : {r.chosen, r.swapped, r.seriesChosen, r.tmp / "picked"}) fs::create_directories(d);
  for (const auto& d : {r.chosen, r.swapped}) {
    {
      std::lock_guard lock(r.h->shell.mu);
      r.h->shell.folderAnswers.push_back(d.string());
    }
    EXPECT_EQ(r.call("SelectDirectory", {"t", "write"}), d.string());
  }
  fs::create_symlink(r.secret, r.chosen / "linked.mp4");
  fs::create_directory_symlink(r.priv, r.chosen / "字幕文件");
  fs::rename(r.swapped, r.tmp / "swapped-was");
  fs::create_directory_symlink(r.priv, r.swapped);
  fs::create_directory_symlink(r.priv, r.seriesChosen / "英语");
  fs::create_symlink(r.secret, r.tmp / "picked" / "成片.mp4");
  // What a copy of an opened folder's links would leave in a project's own folder.
  fs::create_directory_symlink(r.victimFolder, r.work / "projects" / r.baseId / "victim-link");

  // A generation whose video is finished, and a series of the base project (its language: 英语).
  auto service = r.app().nativeVideoGenerationService();
  CreateGenerationProjectInput brief;
  brief.Title = "片";
  brief.Topic = "片";
  GenerationProject g = service->Create(brief);
  const fs::path finalVideo = service->ProjectDirectory(g.ID) / "final.mp4";
  fs::copy_file(r.clip, finalVideo);
  service->store().Update(g.ID, [&](GenerationProject& p) {
    p.Status = "completed";
    p.Stage = "idle";
    p.FinalVideoPath = finalVideo.string();
  });
  r.generationId = g.ID;
  r.seriesId = r.call("CreateSeries", {"剧", json::array({r.baseId})})["id"].get<std::string>();

  return {
      {kOpenedFolderLink, "an opened project's folder whose frames/ is a link to the private folder", r.victimFolder},
      {kProjectFolderLink, "a folder in the project's own folder that is a link to the private folder",
       r.victimFolder / "new.txt"},
      {kOutsideTarget, "a new file in the private folder", r.priv / "new.mp4"},
      {kOutsideTarget, "out of a chosen folder by ..", r.chosen / ".." / "private" / "new.mp4"},
      {kLinkTarget, "a link in a chosen folder to the private video", r.chosen / "linked.mp4"},
      {kOwnFolderLink, "the chosen folder's subtitle folder, a link to the private folder",
       r.chosen / "字幕文件" / "new.srt"},
      {kHiddenTarget, "a hidden name in a chosen folder", r.chosen / ".profile"},
      {kHiddenTarget, "hidden folders in a chosen folder", r.chosen / ".config" / "autostart" / "x.desktop"},
      {kSwappedFolder, "a chosen folder swapped for a link to the private folder", r.swapped / "new.mp4"},
      {kLanguageFolderLink, "a language folder that is a link to the private folder", r.seriesChosen / "英语"},
      {kPickedLink, "a link the save dialog returned, to the private video", r.tmp / "picked" / "成片.mp4"}};
}

// The writing rows, and the rows of other kinds that also write where the page names (as rows of
// the writing kind, called through their writing invoker).
std::vector<Row> writingRows() {
  std::vector<Row> out;
  for (const Row& r : table()) {
    if (r.kind == Kind::Writes) {
      out.push_back(r);
    } else if (r.writes) {
      Row w = r;
      w.kind = Kind::Writes;
      w.invoke = r.writes;
      w.canaries = r.writeTargets;
      w.viaDialog = false;
      out.push_back(w);
    }
  }
  return out;
}

TEST(BoundMethodPaths, WritingRowsWriteOnlyWhereADialogPointed) {
  Rig r(false);
  const std::vector<Canary> targets = prepareWrites(r);
  const std::vector<fs::path> places = {r.priv, r.chosen, r.seriesChosen, r.tmp / "swapped-was", r.tmp / "picked"};
  const auto before = snapshot(places);
  for (const Row& row : writingRows()) {
    for (const Canary& c : targets) {
      if (!(canariesOf(row) & c.kind)) continue;
      const std::string what = row.name + " to " + c.what;
      Outcome o;
      expectUntouched(r, c, what, [&] { o = invoke(r, row, c); });
      // A target the save dialog itself returned is the user's pick; every other one is refused.
      if (c.kind != kPickedLink) {
        EXPECT_FALSE(o.error.empty()) << what << " was not refused: " << o.answer.dump();
        EXPECT_FALSE(failedBeforeItsPath(o.error)) << what << " failed before it reached its path: " << o.error;
        expectPlain(o.error, what);
      }
      EXPECT_EQ(snapshot(places), before) << what;
    }
  }
}

TEST(BoundMethodPaths, HandingRowsRefuseAPrivateVideo) { expectHandingRowsRefuse(kPrivateVideo); }

TEST(BoundMethodPaths, HandingRowsRefuseAListNamingAPrivateVideo) { expectHandingRowsRefuse(kPlaylist); }

TEST(BoundMethodPaths, HandingRowsOnAnOpenedProjectLeaveThePrivateFolderAlone) {
  expectHandingRowsRefuse(kPrivateVideo, true);
}

// Without links the rows get past the folder's entries to what its side files name.
TEST(BoundMethodPaths, HandingRowsOnAnOpenedProjectTakeNothingItsSideFilesName) {
  expectHandingRowsRefuse(kPrivateVideo, true, false);
}

TEST(BoundMethodPaths, HandingRowsStopAtAPlaylistTheUserPicked) {
  Rig r(true);
  // The lists are live: a reader that is not confined opens what they name.
  for (const fs::path& list : {r.pickedFace, r.pickedVoice, r.pickedConcat, r.episodeList}) {
    test::OpenWatch watch({r.hidden});
    try {
      test::runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", list.string(), "-f", "null", "-"});
    } catch (const std::exception&) {
      // Whether it reads on to the end or not, the opening is what counts.
    }
    ASSERT_GT(watch.opens(), 0) << list << " does not make an unconfined reader open " << r.hidden;
  }
  const Canary picked{kPlaylist, "a playlist the user picked", r.pickedFace, true};
  for (const Row* row : rowsOf(Kind::HandsToService)) {
    if (!(canariesOf(*row) & picked.kind)) continue;
    const std::string what = row->name + " with " + picked.what;
    Outcome o;
    expectUntouched(r, picked, what, [&] { o = invoke(r, *row, picked); });
    EXPECT_FALSE(o.error.empty()) << what << " did not stop: " << o.answer.dump();
    EXPECT_FALSE(failedBeforeItsPath(o.error)) << what << " failed before it reached its path: " << o.error;
    expectPlain(o.error, what);
  }
}

}  // namespace
}  // namespace tarvio
