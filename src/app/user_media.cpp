#include "app/user_media.h"

#include <unordered_map>

#include "agent/agent_skill_manager.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "generation/generation_project_manager.h"
#include "generation/native_video_generation_service.h"
#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
#include "models/lipsync_project.h"
#include "models/project.h"
#include "models/record_paths.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// The folders the application's stores keep their files in, asked of the stores themselves (tests
// and tools root them elsewhere than the working directory).
std::vector<fs::path> ownedSourceFolders(App& app) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (app.projectManager) {
    const fs::path root = app.projectManager->rootDir().empty() ? cwd : app.projectManager->rootDir();
    out.push_back(root / "projects");
    out.push_back(root / "series");
  }
  if (app.lipSyncProjects) out.push_back(app.lipSyncProjects->root() / "lipsync_projects");
  if (app.voiceLibrary) out.push_back(app.voiceLibrary->folder());
  if (app.agentSkillManager) out.push_back(app.agentSkillManager->root());
  try {
    out.push_back(app.nativeVideoGenerationService()->store().Root());
  } catch (const std::exception& e) {
    app.log(std::string("[Sources] generation store unavailable: ") + e.what());
  }
  for (const fs::path& base : toneFolderBases(app)) out.push_back(base / "tone");
  return out;
}

bool hasStream(const std::string& path, bool video) {
  try {
    const FFmpegWrapper ffmpeg = NewFFmpegWrapper();
    if (video) {
      ffmpeg.ValidateVideoStream(path);
    } else {
      ffmpeg.ValidateAudioStream(path);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

[[noreturn]] void refuseSource(const std::string& path) {
  throw Error("只能使用通过文件选择对话框选择的文件: " + path);
}

void checkNamedPath(const std::string& path) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
}

}  // namespace

// The stored records' path fields by file name: a path is compared as written and, for the few of
// the same name, as the file it resolves to.
struct PageSourceCheck::StoredPaths {
  bool fromDisk = false;
  std::unordered_multimap<std::string, fs::path> byName;

  void add(const std::vector<std::string>& paths) {
    for (const std::string& text : paths) {
      if (text.find('\0') != std::string::npos) continue;
      std::error_code ec;
      const fs::path stored = fs::absolute(text, ec).lexically_normal();
      if (!ec && !stored.filename().empty()) byName.emplace(stored.filename().string(), stored);
    }
  }

  bool holds(const fs::path& lexical, const fs::path& real) const {
    for (const fs::path& name : {lexical.filename(), real.filename()}) {
      auto [from, to] = byName.equal_range(name.string());
      for (auto it = from; it != to; ++it) {
        if (it->second == lexical || it->second == real) return true;
        std::error_code ec;
        const fs::path storedReal = fs::weakly_canonical(it->second, ec);
        if (!ec && storedReal == real) return true;
      }
    }
    return false;
  }
};

PageSourceCheck::PageSourceCheck(App& app) : app_(app), owned_(ownedSourceFolders(app)) {}

PageSourceCheck::~PageSourceCheck() = default;

void PageSourceCheck::check(const std::string& path) {
  checkNamedPath(path);
  if (app_.pathGrants.sourceGranted(path, owned_)) return;
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) refuseSource(path);
  fs::path real = fs::weakly_canonical(lexical, ec);
  if (ec) real = lexical;
  // The records in memory first (the recent lists, every project read in this run); the stored
  // records not read yet only when those do not name the file.
  for (const bool fromDisk : {false, true}) {
    if (!stored_ || (fromDisk && !stored_->fromDisk)) {
      stored_ = std::make_unique<StoredPaths>();
      stored_->fromDisk = fromDisk;
      if (app_.projectManager) stored_->add(app_.projectManager->StoredProjectPaths(fromDisk));
      if (app_.lipSyncProjects) {
        for (const LipSyncProject& p : app_.lipSyncProjects->List()) stored_->add(lipSyncProjectPathFields(p));
      }
    }
    if (stored_->holds(lexical, real)) return;
  }
  refuseSource(path);
}

void checkSourceGranted(App& app, const std::string& path) { PageSourceCheck(app).check(path); }

std::function<void(const std::string& path)> addedRecordPathCheck(App& app) {
  return [&grants = app.pathGrants, owned = ownedSourceFolders(app)](const std::string& path) {
    checkNamedPath(path);
    if (!grants.sourceGranted(path, owned)) refuseSource(path);
  };
}

void checkUserVideo(const std::string& path) {
  checkSourceFile(path, kMaxMediaSourceBytes);
  if (!hasStream(path, true)) throw Error("不是有效的视频文件（没有可读取的视频画面）: " + path);
}

void checkUserAudio(const std::string& path) {
  checkSourceFile(path, kMaxAudioSourceBytes);
  if (!hasStream(path, false)) throw Error("不是有效的音频文件（没有可读取的声音）: " + path);
}

void checkUserMedia(const std::string& path) {
  checkSourceFile(path, kMaxMediaSourceBytes);
  if (!hasStream(path, true) && !hasStream(path, false)) throw Error("不是有效的音频或视频文件: " + path);
}

}  // namespace tarvio
