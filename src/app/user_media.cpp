#include "app/user_media.h"

#include <nlohmann/json.hpp>

#include "agent/agent_skill_manager.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "generation/generation_project_manager.h"
#include "generation/native_video_generation_service.h"
#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
#include "models/lipsync_project.h"
#include "models/project.h"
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

// Every text of a stored record that names `path` (as written, or the same file by another name).
bool recordRefersTo(const nlohmann::ordered_json& record, const fs::path& lexical, const fs::path& real) {
  if (record.is_string()) {
    const std::string& text = record.get_ref<const std::string&>();
    if (text.empty() || text.front() != '/') return false;
    const fs::path stored = fs::path(text).lexically_normal();
    if (stored == lexical || stored == real) return true;
    // Only a name that could be the same file is resolved (a stat per path of the record is costly).
    if (stored.filename() != lexical.filename() && stored.filename() != real.filename()) return false;
    std::error_code ec;
    const fs::path storedReal = fs::weakly_canonical(stored, ec);
    return !ec && storedReal == real;
  }
  if (record.is_structured()) {
    for (const auto& item : record) {
      if (recordRefersTo(item, lexical, real)) return true;
    }
  }
  return false;
}

bool storedProjectRefersTo(App& app, const std::string& path) {
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  fs::path real = fs::weakly_canonical(lexical, ec);
  if (ec) real = lexical;
  if (app.projectManager) {
    for (const Project& p : app.projectManager->ListProjects()) {
      if (recordRefersTo(toJson(p), lexical, real)) return true;
    }
  }
  if (app.lipSyncProjects) {
    for (const LipSyncProject& p : app.lipSyncProjects->List()) {
      if (recordRefersTo(toJson(p), lexical, real)) return true;
    }
  }
  return false;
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

}  // namespace

void checkSourceGranted(App& app, const std::string& path) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
  if (app.pathGrants.sourceGranted(path, ownedSourceFolders(app))) return;
  if (storedProjectRefersTo(app, path)) return;
  throw Error("只能使用通过文件选择对话框选择的文件: " + path);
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
