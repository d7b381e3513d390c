#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "models/lipsync_project.h"
#include "util/log_func.h"

// The store of standalone digital-human (lip-sync) projects: one record per project in
// lipsync_projects/<id>/project.json under the working directory, the recent list
// recent_lipsync_projects.json (newest first, no length limit) that is the index of all projects,
// per-project working folders for the other steps, and recorded or imported narration audio.
// Both JSON files are replaced atomically, so a crash never leaves half a record or half a list.
namespace tarvio {

// An id the interface sent may become a folder name only when it parses as a UUID (any of the
// four forms Go's uuid.Parse reads) and is its own base name.
bool isLipSyncProjectID(const std::string& id);

class LipSyncProjectManager {
 public:
  // root: the folder that holds lipsync_projects/ and the recent list (made absolute). Loads
  // nothing; call loadRecent().
  explicit LipSyncProjectManager(std::filesystem::path root, LogFunc log = {});

  // The absolute project folder. Refuses an id that fails the id check ("请选择有效的数字人项目")
  // and a project without its project.json ("数字人项目文件不存在，请刷新项目列表").
  std::filesystem::path ProjectDirectory(const std::string& id) const;
  // A new, empty folder <project>/<kind>/task-<random> for kind temp, audio, inputs or subtitles
  // ("不支持的工程文件类型" otherwise).
  std::filesystem::path NewTaskDirectory(const std::string& id, const std::string& kind) const;

  // A new draft project for the face video ("请选择原视频后再创建对口型项目" for an empty path).
  LipSyncProject Create(const std::string& faceVideoPath);
  // The cached record, else the stored one: "对口型项目不存在: %s (%v)".
  LipSyncProject Get(const std::string& id);
  // Stores the record as the interface sends it, except that a stored project keeps its service
  // mode; updatedAt is set now. An empty id: "无效的对口型项目". `checkAddedPath`, when given, is
  // called with every path the save would add to the record's path fields
  // (lipSyncProjectPathFields: a new or changed value) and throws the refusal of one the page may
  // not name; the stored record then stays as it was. It runs under the store's lock and must not
  // call the store.
  void Update(LipSyncProject project, const std::function<void(const std::string& path)>& checkAddedPath = {});
  // The render task's outcome: "success" (needs a result path: "对口型结果路径为空") marks the
  // project completed with that video and removes the earlier result file when the service wrote
  // it into the project folder; "failed" keeps the earlier result, and with one the project stays
  // completed, without one it is failed; any other status marks it rendering and keeps the result
  // until a new one replaces it. Works on the stored record.
  // `checkAddedPath`, when given, is the record rule a new result must pass (a service's answer is
  // no more trusted than the page's); a refusal throws and nothing is stored.
  void SetRenderResult(const std::string& id, const std::string& status, const std::string& resultPath,
                       const std::function<void(const std::string& path)>& checkAddedPath = {});
  // The recent records, newest first.
  std::vector<LipSyncProject> List() const;
  // Forgets the project and deletes its folder; succeeds also when there was none.
  void Delete(const std::string& id);

  // A recording from the interface (base64, at most 89,478,488 characters; extension .webm,
  // .ogg, .wav, .m4a or .mp4) stored as <project>/inputs/recordings/<uuid>.wav (16-bit PCM,
  // 44.1 kHz, stereo): the WAV's absolute path.
  std::string SaveRecordedAudio(const std::string& id, const std::string& base64Data, const std::string& ext);
  // A copy of an audio file (.wav .mp3 .m4a .aac .flac .ogg .webm, any letter case) under its own
  // name in a new "inputs" task folder: the copy's path. The bytes come from sourceFd, the file
  // the caller opened and checked at sourcePath.
  std::string ImportAudio(const std::string& id, const std::string& sourcePath, int sourceFd);

  // Reads the recent list. A missing file is an empty list; an unreadable one is first moved
  // aside (recent_lipsync_projects.json.unreadable-<time>) so the next save cannot overwrite the
  // only index of the projects, and the list starts empty.
  void loadRecent();

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path projectsRoot() const { return root_ / "lipsync_projects"; }
  std::filesystem::path projectFile(const std::string& id) const { return projectsRoot() / id / "project.json"; }
  std::filesystem::path recentFile() const { return root_ / "recent_lipsync_projects.json"; }
  LipSyncProject readStored(const std::string& id) const;
  void writeProjectLocked(const LipSyncProject& project);
  void putFirstLocked(const LipSyncProject& project);
  void saveRecentLocked();
  void removeEarlierResult(const std::string& id, const std::string& earlier, const std::string& now) const;

  std::filesystem::path root_;
  LogFunc log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, LipSyncProject> projects_;
  std::vector<LipSyncProject> recent_;
  // An unreadable list that could not be moved aside is never overwritten by this process.
  bool recentHeld_ = false;
};

// The store with its recent list loaded (load failures leave it empty).
std::shared_ptr<LipSyncProjectManager> NewLipSyncProjectManager(std::filesystem::path root, LogFunc log = {});

// The voice track of a video as <folder>/voice_reference_<uuid>.wav (16-bit PCM, 44.1 kHz,
// stereo), checked to hold sound: its path. Failure: "提取视频参考音频失败: %w", nothing left behind.
std::string ExtractLipSyncReferenceAudio(const std::string& videoPath, const std::string& folder);

}  // namespace tarvio
