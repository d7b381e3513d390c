// The files of the working directory that users copy between machines: project.json, series.json,
// the two recent lists, config.json, the external-location record and the mock's data, and the
// files the local AI server leaves in a project folder (translation.json, lipsync_state.json).
// Every reader gets the same text; each either refuses it with an error or gives a record whose
// file form reads back to the same file form. The store's own load path (recent lists at start, a
// project and a series from their folders with the load-time repairs and the recovery of a
// dubbing that finished while the application was away, and opening a project.json from
// anywhere) runs on it too.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mock_ai_service.h"
#include "app/app_media.h"
#include "config/config_manager.h"
#include "dubbing/api_clone_segment.h"
#include "dubbing/dubbing_store_hooks.h"
#include "fuzz/fuzz_support.h"
#include "models/project.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// decode, encode, decode again, encode again: the two file forms must be the same.
template <class Decode, class Encode>
void checkFileRoundTrip(const char* what, std::string_view text, Decode decode, Encode encode) {
  std::string first;
  try {
    first = encode(decode(text));
  } catch (const Error&) {
    return;  // refused: fine, as long as it is an error and not a crash
  }
  std::string second;
  try {
    second = encode(decode(first));
  } catch (const Error& e) {
    FUZZ_CHECK(false, "%s: our own file form is refused: %s\n%s", what, e.what(), first.c_str());
  }
  FUZZ_CHECK(first == second, "%s: the file form changed on the way back:\n%s\n---\n%s", what, first.c_str(),
             second.c_str());
}

template <class T>
T decodeList(std::string_view text) {
  T list;
  fromJson(jsonio::parse(text), list);
  return list;
}

std::string encodeConfig(const AppConfig& c) { return jsonio::encodeIndented(configToJSON(c)); }

AppConfig decodeConfigText(std::string_view text) {
  AppConfig c;
  decodeConfig(text, c);
  return c;
}

ProjectStoreHooks storeHooks() {
  ProjectStoreHooks hooks;
  installDubbingStoreHooks(hooks);
  installPlaybackPreviewStoreHooks(hooks);
  // No FFmpeg in a fuzzer: every media file measures one second.
  hooks.probeAudioDuration = [](const fs::path&) { return 1.0; };
  hooks.probeVideoDuration = [](const fs::path&) { return 1.0; };
  return hooks;
}

template <class F>
void tolerateErrors(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // A refusal of a broken file is the expected answer; only crashes and hangs are findings.
  }
}

// The store as the application starts it, in a fresh working directory holding the text as each
// of its files. The external-location record stays out of it: the folders it names are
// written to, and a fuzzer must not choose where.
void runStoreLoadPath(std::string_view text) {
  const fs::path root = fuzz::scratchDir() / "store";
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const char* folder : {"projects/fz", "import"}) {
    writeText(root / folder / "project.json", text);
    writeText(root / folder / kTranslationFile, text);
    writeText(root / folder / "lipsync_state.json", text);
  }
  writeText(root / "series" / "fz" / "series.json", text);
  writeText(root / "recent_projects.json", text);
  writeText(root / "recent_series.json", text);
  // The server's result is newer than the project, as after a dubbing that finished unseen.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, (root / "projects" / "fz" / kTranslationFile).c_str(), later, 0);

  auto pm = NewProjectManager(nullptr, storeHooks(), root);
  tolerateErrors([&] {
    Project p = pm->GetProject("fz");
    makeRecoverCompletedLocalDubbing(*pm, [](const std::string&) {})(p);
  });
  tolerateErrors([&] { pm->GetSeries("fz"); });
  tolerateErrors([&] { pm->ListProjects(); });
  tolerateErrors([&] { pm->ListSeries(); });
  tolerateErrors([&] { pm->OpenProjectFile((root / "import" / "project.json").string()); });
}

void runLocations(std::string_view text) {
  const fs::path root = fuzz::scratchDir() / "locations";
  writeText(root / ".project-locations.json", text);
  std::string before;
  try {
    before = importedProjectDirectory(root, "fz");
  } catch (const Error&) {
    return;
  }
  // What is recorded reads back as recorded, next to whatever the file held.
  setImportedProjectDirectory(root, "recorded", "/somewhere/recorded");
  FUZZ_CHECK(importedProjectDirectory(root, "recorded") == "/somewhere/recorded", "a recorded folder is lost");
  FUZZ_CHECK(importedProjectDirectory(root, "fz") == before, "another entry changed when one was recorded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkFileRoundTrip("project.json", text, decodeProject, encodeProjectFile);
  checkFileRoundTrip("series.json", text, decodeSeries, encodeSeriesFile);
  checkFileRoundTrip("recent projects", text, decodeList<std::vector<Project>>,
                     [](const std::vector<Project>& v) { return jsonio::encodeIndented(toJson(v)); });
  checkFileRoundTrip("recent series", text, decodeList<std::vector<Series>>,
                     [](const std::vector<Series>& v) { return jsonio::encodeIndented(toJson(v)); });
  checkFileRoundTrip("config.json", text, decodeConfigText, encodeConfig);
  tolerateErrors([&] { parseApiCloneSegments(text); });
  tolerateErrors([&] { parseMockData(text); });
  runStoreLoadPath(text);
  runLocations(text);
  return 0;
}
