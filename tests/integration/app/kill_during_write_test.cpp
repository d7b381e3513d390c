// A process that saves a growing project, series, configuration and voice library in a loop is killed with
// SIGKILL at a random moment, twenty times over the same working directory. After each kill every
// file parses as what it is, a fresh application process starts over the store, lists and opens
// everything, and no temporary file of our atomic writes is left once it has started.
//
// The writer and the starting application are this test program run again with one of the
// disabled tests below, so each is a process of its own, as in real use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/voice_library.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "models/project.h"
#include "platform/process.h"
#include "projects/project_manager.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDirVariable = "TARVIO_KILL_TEST_DIR";
constexpr int kRounds = 20;

// The name pattern of our atomic writers' temporaries: ".<target>.tmp-XXXXXX".
bool isOurTemporary(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto mark = name.rfind(".tmp-");
  return name.size() > 1 && name[0] == '.' && mark != std::string::npos && name.size() - mark == 11;
}

std::vector<fs::path> temporariesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && isOurTemporary(e.path())) out.push_back(e.path());
  }
  return out;
}

// Runs one of the disabled tests below as a process of its own in dir.
ProcessOptions childOptions(const std::string& test, const fs::path& dir) {
  ProcessOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=KillDuringWrite." + test};
  o.workingDir = dir;
  o.setEnv[kDirVariable] = dir.string();
  o.captureStdout = true;
  o.captureStderr = true;
  return o;
}

// Every file the store, the configuration and the recent lists keep parses as what it is.
void expectEveryFileParses(const fs::path& dir, int round) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || isOurTemporary(e.path()) || e.path().extension() != ".json") continue;
    const std::string text = test::readFile(e.path());
    const std::string name = e.path().filename().string();
    try {
      if (name == "project.json") {
        decodeProject(text);
      } else if (name == "series.json") {
        decodeSeries(text);
      } else if (name == "config.json") {
        AppConfig c;
        decodeConfig(text, c);
      } else if (name == "recent_projects.json") {
        std::vector<Project> list;
        fromJson(jsonio::parse(text), list);
      } else if (name == "recent_series.json") {
        std::vector<Series> list;
        fromJson(jsonio::parse(text), list);
      } else {
        jsonio::parse(text);
      }
    } catch (const std::exception& e2) {
      ADD_FAILURE() << "round " << round << ": " << e.path() << " does not read back: " << e2.what() << "\n" << text;
    }
  }
}

// A voice the list names has its audio: a delete writes the list before it removes the file.
void expectListedVoicesHaveAudio(const fs::path& dir, int round) {
  const fs::path list = dir / kVoiceLibraryFolder / kVoiceLibraryFile;
  if (!fs::exists(list)) return;
  std::vector<CustomVoice> voices;
  try {
    voices = parseVoiceLibrary(test::readFile(list));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "round " << round << ": the voice list does not read back: " << e.what();
    return;
  }
  for (const auto& v : voices) {
    EXPECT_TRUE(fs::exists(v.path)) << "round " << round << ": voice " << v.id << " is listed without " << v.path;
  }
}

std::set<std::string> foldersWith(const fs::path& dir, const char* file) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (fs::exists(e.path() / file)) out.insert(e.path().filename().string());
  }
  return out;
}

}  // namespace

TEST(KillDuringWrite, EveryFileSurvivesAKillAtAnyMoment) {
  test::TempDir dir;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMs(30, 400);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  int roundsWithTemporaries = 0;
  for (int round = 1; round <= kRounds; ++round) {
    {
      Process writer(childOptions("DISABLED_WriterLoop", dir.path()));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
      writer.killGroup();
      ProcessResult r = writer.wait();
      ASSERT_EQ(r.termSignal, SIGKILL) << "round " << round << ": the writer ended by itself\n"
                                       << r.stdoutText << r.stderrText;
    }
    expectEveryFileParses(dir.path(), round);
    expectListedVoicesHaveAudio(dir.path(), round);

    // Temporaries younger than two seconds before a start are spared (they could be another
    // writer's); the restart is taken to come later than that.
    const auto left = temporariesUnder(dir.path());
    if (!left.empty()) ++roundsWithTemporaries;
    for (const auto& t : left) {
      const struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 10, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), earlier, 0), 0);
    }

    ProcessResult start = runProcess(childOptions("DISABLED_StartListAndOpen", dir.path()));
    ASSERT_TRUE(start.ok()) << "round " << round << ": the application did not start cleanly\n"
                            << start.stdoutText << start.stderrText;
    for (const auto& t : temporariesUnder(dir.path())) {
      ADD_FAILURE() << "round " << round << ": " << t << " is still there after the start";
    }
    if (HasFailure()) return;
  }
  RecordProperty("roundsWithTemporaries", roundsWithTemporaries);
}

// The writer: resumes the project, series and configuration an earlier round left and keeps
// saving them, each a little larger every time, until it is killed.
TEST(KillDuringWrite, DISABLED_WriterLoop) {
  ASSERT_NE(std::getenv(kDirVariable), nullptr);
  ConfigManager config("config.json", nullptr);
  config.LoadConfig();
  auto store = NewProjectManager(nullptr);

  std::vector<Project> projects = store->ListProjects();
  const std::string growing =
      projects.empty() ? store->CreateProject("正在增长的工程", "/videos/growing.mp4").id : projects.back().id;
  std::vector<Series> series = store->ListSeries();
  const std::string seriesId = series.empty() ? store->CreateSeries("一季", {growing}).id : series.front().id;
  VoiceLibrary voices;
  try {
    voices.load();
  } catch (const std::exception&) {
    // Moved aside and started empty; the check after the kill has reported it.
  }
  test::writeFile("reference.wav", std::string(4096, 'r'));

  for (long i = 0;; ++i) {
    Project p = store->GetProject(growing);
    SubtitleItem line;
    line.id = "line_" + std::to_string(p.subtitles.size() + 1);
    line.startTime = static_cast<double>(p.subtitles.size());
    line.endTime = line.startTime + 0.75;
    line.textOriginal = "第 " + std::to_string(i) + " 行：" + std::string(200, 'x');
    line.textTranslated = "line " + std::to_string(i);
    p.subtitles.push_back(line);
    store->UpdateProject(p);

    Series s = store->GetSeries(seriesId);
    s.name = "一季 " + std::to_string(i);
    if (i % 20 == 19) {
      s.projectIds.push_back(store->CreateProject("第 " + std::to_string(i) + " 集", "/videos/ep.mp4").id);
    }
    store->UpdateSeries(s);

    AppConfig c = config.GetConfig();
    c.RemoteConfig.LocalFallbackTypes.push_back("type_" + std::to_string(i));
    if (c.RemoteConfig.LocalFallbackTypes.size() > 200) c.RemoteConfig.LocalFallbackTypes.clear();
    config.SaveConfig(c);

    // The voice library saves one voice and deletes the oldest, so a kill lands in either.
    voices.Save("音色 " + std::to_string(i), "reference.wav", "");
    while (voices.List().size() > 2) voices.Delete(voices.List().back().id);
  }
}

// The application as it starts in the working directory: every project and series it lists or
// finds in its folders opens, and so does its configuration.
TEST(KillDuringWrite, DISABLED_StartListAndOpen) {
  ASSERT_NE(std::getenv(kDirVariable), nullptr);
  test::RecordingShell shell;
  auto app = NewApp();
  app->attachShell(&shell);
  app->automaticOTADelay = 0ms;
  app->startup();

  std::set<std::string> projectIds = foldersWith("projects", "project.json");
  for (const auto& p : app->bindings().call("ListProjects", json::array())) projectIds.insert(p.at("id"));
  for (const auto& id : projectIds) {
    EXPECT_NO_THROW(app->bindings().call("GetProject", json::array({id}))) << "project " << id;
  }
  std::set<std::string> seriesIds = foldersWith("series", "series.json");
  for (const auto& s : app->projectManager->ListSeries()) seriesIds.insert(s.id);
  for (const auto& id : seriesIds) EXPECT_NO_THROW(app->projectManager->GetSeries(id)) << "series " << id;
  EXPECT_NO_THROW(app->bindings().call("GetConfig", json::array()));

  EXPECT_TRUE(app->beforeClose());
  app->shutdown();
}
