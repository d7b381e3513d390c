/*
 * Keeps a project's lip-sync state as JSON and decides whether a finished result still fits the
 * project. Reading fills a default state field by field, and saving writes the state back in one
 * piece. The revision hashes the project's lines, files and tracks. CurrentProjectLipSync compares
 * a fresh hash with the stored one, so a run must record the revision of the project it worked
 * from along with the "ready" status and the profile label.
 */
#include "media/project_lipsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "config/build_settings.h"
#include "media/playback_preview.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFile = "lipsync_state.json";

// Copies one key into a field and leaves the field at its default when the key is missing or null,
// which is how the keys left out on writing come back as empty strings.
template <typename T>
void readField(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A frame count written with a fraction is as broken as one written as text.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // The library would silently cut a fraction off when converting to an integer, so it is
    // checked first: 25.0 passes as 25, while 25.5 throws.
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (v != std::floor(v)) throw Error(std::string("invalid lip-sync state: ") + key + " is not a whole number");
    }
  }
  // Library exceptions become Error with the key's name, so callers handle one type: "frames":
  // "12" gives "invalid lip-sync state: frames is a string".
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw Error(std::string("invalid lip-sync state: ") + key + " is a " + it->type_name());
  }
}

}  // namespace

// The label is compared as a whole string, so a result made under one of the two build settings is
// not accepted under the other.
std::string projectLipSyncProfileLabel() {
  std::string label = kProjectLipSyncRenderProfile;
  if (force8GBTestBuildOn()) label += "/force8gb";
  return label;
}

std::string encodeProjectLipSync(const ProjectLipSyncState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!state.renderProfile.empty()) j["renderProfile"] = state.renderProfile;
  j["enabled"] = state.enabled;
  j["status"] = state.status;
  j["revision"] = state.revision;
  if (!state.taskId.empty()) j["taskId"] = state.taskId;
  if (!state.videoPath.empty()) j["videoPath"] = state.videoPath;
  if (!state.voicePath.empty()) j["voicePath"] = state.voicePath;
  if (!state.resultPath.empty()) j["resultPath"] = state.resultPath;
  if (!state.error.empty()) j["error"] = state.error;
  j["fps"] = state.fps;
  j["frames"] = state.frames;
  j["duration"] = state.duration;
  return jsonio::encodeIndented(j);
}

void saveProjectLipSync(const fs::path& folder, const ProjectLipSyncState& state) {
  WriteFolder(folder).writeFile(kStateFile, encodeProjectLipSync(state), FileMode{0600, false});
}

// Reads, changes and rewrites the whole file: a malformed file throws before anything is written,
// and a missing one is created from the defaults. After switching off and on again the status is
// still "disabled", so CurrentProjectLipSync throws until the status is "ready" again.
void SetProjectLipSyncEnabled(const fs::path& folder, bool enabled) {
  ProjectLipSyncState state = readProjectLipSync(folder);
  state.enabled = enabled;
  if (!enabled) state.status = "disabled";
  saveProjectLipSync(folder, state);
}

ProjectLipSyncState readProjectLipSync(const fs::path& folder) {
  ProjectLipSyncState state;
  std::string text;
  try {
    text = readStoreFile(folder / kStateFile);
  } catch (const Error& e) {
    // Only a missing file means lip sync was never set up; other read errors go on to the caller,
    // so a damaged state is not mistaken for a switched-off one.
    if (e.is(ErrFileNotExist)) return state;
    throw;
  }
  nlohmann::ordered_json j = jsonio::parse(text);
  // On an array or a number the key lookups would find nothing and every field would quietly keep
  // its default, so the root's kind is checked first.
  if (!j.is_object()) throw Error(std::string("invalid lip-sync state: the file holds a ") + j.type_name());
  readField(j, "renderProfile", state.renderProfile);
  readField(j, "enabled", state.enabled);
  readField(j, "status", state.status);
  readField(j, "revision", state.revision);
  readField(j, "taskId", state.taskId);
  readField(j, "videoPath", state.videoPath);
  readField(j, "voicePath", state.voicePath);
  readField(j, "resultPath", state.resultPath);
  readField(j, "error", state.error);
  readField(j, "fps", state.fps);
  readField(j, "frames", state.frames);
  readField(j, "duration", state.duration);
  return state;
}

// Builds one JSON record and hashes its encoded bytes. The key names, their order and "Version"
// are all part of the hash, so changing any of them makes the stored revisions stale.
std::string projectLipSyncRevision(const Project& project) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  auto addFile = [&files](const std::string& path) {
    // A line without a fitted video or voice adds no file entry; its empty path is still recorded
    // in the line's own item.
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0) {
      throw Error("对口型素材不存在: " + path);
    }
    // Size and modification time stand in for the content, which is not read. Seconds and
    // nanoseconds join into one number: 5 s and 20 ns give 5000000020.
    const int64_t nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    files.push_back(nlohmann::ordered_json{
        {"path", path}, {"size", static_cast<int64_t>(st.st_size)}, {"modifiedUnixNano", nanos}});
  };
  for (const SubtitleItem& s : project.subtitles) {
    // A background-music line counts as having no voice, so a path left in its voice field neither
    // changes the hash nor has to exist on disk.
    const std::string voice = s.isBgm ? std::string() : s.cloneAudioAdjustPath;
    items.push_back(nlohmann::ordered_json{{"ID", s.id},
                                           {"Text", s.textTranslated},
                                           {"Speaker", s.speakerId},
                                           {"Model", s.cloneModel},
                                           {"Video", s.segAdjustVideoPath},
                                           {"Voice", voice},
                                           {"Start", s.startTime},
                                           {"End", s.endTime},
                                           {"BGM", s.isBgm},
                                           {"NeedsRedub", s.needsRedub}});
    addFile(s.segAdjustVideoPath);
    addFile(voice);
  }
  nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
  for (const Track& t : project.tracks) {
    // Edits to tracks of other types leave the revision as it was.
    if (t.type == "video") tracks.push_back(toJson(t));
  }
  nlohmann::ordered_json record{{"Version", 1},
                                {"Duration", project.duration},
                                {"Source", project.videoPath},
                                {"Removed", project.subtitleRemovedVideoPath},
                                {"Items", std::move(items)},
                                {"Files", std::move(files)},
                                {"Tracks", std::move(tracks)}};
  const std::string bytes = jsonio::encode(record);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(digest, sizeof digest);
}

namespace {

// The run writes its driver and result inside the project's folder; the state file, read back from
// that folder (which may be one the user opened), is taken to name nothing else: a regular file
// below the folder as written, reached without a link or a ".." on the way.
bool regularFileBelow(const std::string& path, const fs::path& folder) {
  try {
    // Only the outcome of the check matters here, so the return value is dropped and every
    // exception counts as a refusal.
    openInsideFolder(folder, path, kMaxMediaSourceBytes, "outside");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ProjectLipSyncState CurrentProjectLipSync(const Project& project, const fs::path& folder) {
  ProjectLipSyncState state = readProjectLipSync(folder);
  // Leaves before the revision is computed, so a project with lip sync off never fails here over
  // missing segment files.
  if (!state.enabled) return state;
  // Throws its own message naming the path when a segment file is gone, before the general check
  // below is reached.
  const std::string revision = projectLipSyncRevision(project);
  // All conditions must hold together. The string comparisons come first and short-circuit, so
  // files are looked at only for a state that matches the project. The driver video is not among
  // them: only the result and the voice must still exist.
  const bool valid = state.status == "ready" && state.renderProfile == projectLipSyncProfileLabel() &&
                     state.revision == revision && usablePreviewFile(state.resultPath) &&
                     usablePreviewFile(state.voicePath) && regularFileBelow(state.resultPath, folder) &&
                     regularFileBelow(state.voicePath, folder);
  if (!valid) throw Error(kProjectLipSyncInvalid);
  return state;
}

}  // namespace tarvio
