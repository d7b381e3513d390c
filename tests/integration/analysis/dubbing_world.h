#pragma once
// An App against the local AI stand-in with projects that are already analysed: a short video,
// separated voice and background, two spoken lines (and a background piece between them) with
// their own original-voice WAVs and the server's translation.json, as an analysis leaves them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/multi_lang_service.h"
#include "app/app.h"
#include "dubbing/dubbing_timeline.h"
#include "platform/http_client.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "support/local_app_fixture.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

namespace tarvio::test {

using namespace std::chrono_literals;

// Generous: a machine under heavy load runs the stand-in and FFmpeg many times slower.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(240)) {
  return test::eventually(pred, limit);
}

// Times are in seconds. The field order matters, since the lines below are filled in by position;
// a background piece has no speaker or text and sets the last field.
struct SeedLine {
  std::string id;
  double start = 0, end = 0;
  std::string speaker;
  std::string text;
  std::string translation;
  bool bgm = false;
};

// The three lines touch each other and cover 0.5 to 5.5 of the 6 second clip. The background piece
// sits at position 1, so seg_002 is item 2 of a seeded project.
inline std::vector<SeedLine> defaultSeedLines() {
  return {{"seg_001", 0.5, 2.5, "SPEAKER_00", "大家好，欢迎收看。", "Hello everyone, welcome."},
          {"bgm_2500_3000", 2.5, 3.0, "", "", "", true},
          {"seg_002", 3.0, 5.5, "SPEAKER_01", "今天我们聊聊天气。", "Today we talk about the weather."}};
}

class DubbingWorld {
 public:
  explicit DubbingWorld(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--hold-dir", holds.path().string()});
    server = Standin::localAI(args);
    fixture = std::make_unique<LocalAppFixture>(server->port(), freeLoopbackPort());
    key = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", server->profilePath().string());
    // Short polling intervals let a finished job be noticed within milliseconds instead of slowing
    // down each test.
    app().translateMonitorInterval = 30ms;
    app().cloneMonitorInterval = 30ms;
    // The gate directory starts empty, which means shut, so without this the first whole dubbing
    // would wait.
    release("clone-all");
    video = makeColourClip(fixture->dir / "demo.mp4", 6.0);
    knobs({{"clone", {{"audio", "ffmpeg"}}}});
  }
  // Members go in reverse order of declaration, which would restore the environment variable while
  // the App still exists. Resetting the fixture here ends the App first.
  ~DubbingWorld() { fixture.reset(); }

  App& app() { return *fixture->app; }
  ProjectManager& store() { return *app().projectManager; }
  // Returns a copy; a change to it reaches the store only through UpdateProject.
  Project project(const std::string& id) { return store().GetProject(id); }
  nlohmann::json call(const std::string& method, const nlohmann::json& args) {
    return app().bindings().call(method, args);
  }
  std::string refusal(const std::string& method, const nlohmann::json& args) {
    return errorOf([&] { call(method, args); });
  }

  // The stand-in's translation and dubbing knobs, and its counters.
  void knobs(const nlohmann::json& body) {
    HttpClient client;
    auto resp = client.postJSON(server->baseURL() + "/_standin/dubbing", body.dump());
    // A refused setting throws, so a test can't go on with knobs it did not ask for.
    if (resp.status != 200) throw std::runtime_error("knobs: " + resp.body);
  }
  nlohmann::json counters() {
    HttpClient client;
    return nlohmann::json::parse(client.get(server->baseURL() + "/_standin/dubbing").body);
  }
  // Requests of the stand-in wait while their gate is shut (clone-all).
  void hold(const std::string& name) { std::filesystem::remove(holds / (name + ".go")); }
  // A gate is open while its file exists: release("clone-all") creates clone-all.go and hold
  // deletes it. Deleting a file that is already gone is no error.
  void release(const std::string& name) { writeFile(holds / (name + ".go"), ""); }

  // An analysed project; translated lines unless `translated` is false.
  std::string seedProject(const std::string& name, bool translated = true,
                          const std::vector<SeedLine>& lines = defaultSeedLines()) {
    app().pathGrants.grantOpenedFile(video.string());  // the user picked it
    Project p = store().CreateProject(name, video.string());
    const std::filesystem::path folder = store().EnsureProjectDirectory(p.id);
    std::filesystem::create_directories(folder / "segments");
    // The duration has to match the 6 second video, voice and background made for the project.
    p.duration = 6;
    p.srcLang = "zh";
    p.tgtLang = "en";
    p.vocalAudioPath = makeToneWav(folder / "vocal.wav", 6.0, 300).string();
    p.bgmAudioPath = makeToneWav(folder / "bgm.wav", 6.0, 200).string();
    std::vector<SubtitleItem> items;
    nlohmann::json segments = nlohmann::json::array();
    for (const SeedLine& l : lines) {
      SubtitleItem s;
      s.id = l.id;
      s.startTime = l.start;
      s.endTime = l.end;
      s.speakerId = l.speaker;
      s.speakerName = l.speaker;
      s.textOriginal = l.text;
      // translation.json takes its translation from this field and not from the seed line, so the
      // file and the record agree for untranslated projects too.
      s.textTranslated = translated ? l.translation : "";
      s.isBgm = l.bgm;
      s.style = defaultSubtitleStyle();
      // The prefix comes on top of the line's id: seg_001 gives ori_seg_001.wav, and the
      // background piece gives bgm_bgm_2500_3000.wav.
      const std::filesystem::path wav = folder / "segments" / ((l.bgm ? "bgm_" : "ori_") + l.id + ".wav");
      makeToneWav(wav, l.end - l.start, 500);
      // Just one of the two paths is set; the other goes into translation.json as an empty string.
      if (l.bgm) {
        s.bgmPath = wav.string();
      } else {
        s.originAudioPath = wav.string();
      }
      items.push_back(s);
      segments.push_back({{"id", l.id},
                          {"start", l.start},
                          {"end", l.end},
                          {"text", l.text},
                          {"speaker", l.speaker},
                          {"translation", s.textTranslated},
                          {"ori_audio_path", s.originAudioPath},
                          {"is_bgm", l.bgm},
                          {"bgm_path", s.bgmPath}});
    }
    writeFile(folder / "translation.json", segments.dump(2));
    // Runs once all texts and times are set, because later edits are compared with this baseline.
    // The tracks are built next, before the items are moved away.
    InitializeOriginalBaseline(items);
    p.tracks = NullableList<Track>(BuildInitialTracks(p, items));
    p.subtitles = NullableList<SubtitleItem>(std::move(items));
    p.status = kStatusAnalyzed;
    p.translateStep = translated ? "completed" : "pending";
    store().UpdateProject(p);
    return p.id;
  }

  // An analysed main project with one child per language; each child's translateStep as given.
  std::string seedFamily(const std::vector<std::string>& langs, const std::vector<std::string>& steps) {
    // Seeded without translations, since those belong to the children; the main project's target
    // language is cleared below for the same reason.
    const std::string mainId = seedProject("Family", false);
    Project main = project(mainId);
    main.tgtLang = "";
    store().UpdateProject(main);
    NewMultiLangService(&store(), nullptr).CreateLangSubProjects(&main, langs);
    // The children are found through the stored record, so it is read again. steps is indexed
    // alongside them and needs an entry for each child.
    main = project(mainId);
    for (size_t i = 0; i < main.langChildren.size(); ++i) {
      Project child = project(main.langChildren[i].projectId);
      child.translateStep = steps[i];
      if (steps[i] == "completed") {
        for (SubtitleItem& s : child.subtitles) {
          // The text shows which child it belongs to: with target language ja, seg_001 becomes
          // "[ja] " followed by its original text.
          if (!s.isBgm) s.textTranslated = "[" + child.tgtLang + "] " + s.textOriginal;
        }
      }
      store().UpdateProject(child);
    }
    return mainId;
  }

  // Events of one name whose payload names the project (any payload when id is empty).
  std::vector<nlohmann::json> events(const std::string& name, const std::string& id = "") {
    std::vector<nlohmann::json> out;
    for (auto& e : fixture->shell.eventsNamed(name)) {
      if (!id.empty()) {
        // A payload names its project either as a plain string or in a projectId field. An object
        // without that field never matches.
        const bool bare = e.payload.is_string() && e.payload == id;
        const bool named = e.payload.is_object() && e.payload.value("projectId", "") == id;
        if (!bare && !named) continue;
      }
      out.push_back(e.payload);
    }
    return out;
  }
  // The project's events in order as "name" or "name:status".
  std::vector<std::string> trail(const std::string& id) {
    std::vector<std::string> out;
    // The event list is walked directly here, so the shell's lock is held throughout in case a job
    // is still adding to it.
    std::lock_guard lock(fixture->shell.mu);
    for (auto& e : fixture->shell.events) {
      if (e.name == "debug:log") continue;
      if (e.payload.is_string() && e.payload == id) {
        out.push_back(e.name);
      } else if (e.payload.is_object() && e.payload.value("projectId", "") == id) {
        // An object payload without a status leaves a bare colon at the end of the name.
        out.push_back(e.name + ":" + e.payload.value("status", ""));
      }
    }
    return out;
  }

  TempDir holds;
  std::unique_ptr<Standin> server;
  std::unique_ptr<LocalAppFixture> fixture;
  std::unique_ptr<ScopedEnv> key;
  std::filesystem::path video;
};

}  // namespace tarvio::test
