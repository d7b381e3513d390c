// What a generation project hands outward once its scenes exist: the finished video, a continuous
// review preview of the renders, a copy at a place the user chose, the two files from which the
// local AI server builds a Jianying draft, single scene media, and the link to and subtitles of the
// editing project made from the video. None of these changes the project's stage or status.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "generation/generation_files.h"
#include "generation/generation_scene_state.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/path_grants.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

const GenerationScene& findScene(const GenerationProject& p, const std::string& sceneID) {
  for (const auto& s : p.Scenes) {
    if (s.ID == sceneID) return s;
  }
  throw Error("storyboard scene not found");
}

}  // namespace

std::string NativeVideoGenerationService::FinalVideoPath(const std::string& id) {
  const GenerationProject p = projects->Get(id);
  if (p.Status == kGenerationStatusCompleted && !p.FinalVideoPath.empty()) {
    if (fileExists(p.FinalVideoPath)) return p.FinalVideoPath;
    throw Error("生成的视频文件不存在");
  }
  throw Error("视频尚未生成完成");
}

std::shared_ptr<std::mutex> NativeVideoGenerationService::previewLock(const std::string& id) {
  std::lock_guard lock(previewMu_);
  auto& m = previewLocks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string NativeVideoGenerationService::ReviewPreviewPath(const std::string& id) {
  // One build per project at a time: builds share the temporary file and the join's work folder.
  // A call that waited finds the preview its predecessor made and returns it unless a render
  // changed meanwhile.
  auto guard = previewLock(id);
  std::lock_guard lock(*guard);
  const GenerationProject p = projects->Get(id);
  if (fileExists(p.FinalVideoPath)) return p.FinalVideoPath;
  if (p.Scenes.empty()) throw Error("暂无可预览镜头");
  const fs::path folder = projects->ProjectDir(id) / "preview";
  makeFolders(folder);

  std::vector<VideoClipInfo> clips;
  fs::file_time_type latest = fs::file_time_type::min();
  for (const auto& s : p.Scenes) {
    if (!sceneRenderReady(s)) throw Error("分镜 " + std::to_string(s.OrderIndex + 1) + " 尚未生成完成");
    std::error_code ec;
    const auto t = fs::last_write_time(s.RenderPath, ec);
    if (ec) throw Error(s.RenderPath + ": " + ec.message());
    latest = std::max(latest, t);
    VideoClipInfo clip;
    clip.SourcePath = s.RenderPath;
    clip.StartTime = s.StartTime;
    clip.Offset = 0;
    clip.Duration = static_cast<double>(s.DurationMS) / 1000.0;
    clip.Speed = 1;
    clips.push_back(clip);
  }
  const fs::path preview = folder / "continuous.mp4";
  std::error_code ec;
  const bool current = fs::is_regular_file(preview, ec) && fs::file_size(preview, ec) > 0 && !ec &&
                       fs::last_write_time(preview, ec) >= latest && !ec;
  if (current) return preview.string();
  // Joined into the writer's temporary and renamed over the old preview: it is there, old or new,
  // at every moment.
  const FFmpegWrapper joiner = ffmpeg.withOutputFormatFor(preview.filename().string());
  try {
    WriteFolder(folder).replaceWith(preview.filename().string(), [&](const std::string& joined) {
      joiner.ConcatVideoClipsProgress(clips, "", folder.string(), nullptr, joined);
    });
  } catch (const std::exception& e) {
    throw wrap("生成连续预览失败", e);
  }
  return preview.string();
}

void NativeVideoGenerationService::ExportFinalVideo(const std::string& id, const std::string& target) {
  const std::string source = FinalVideoPath(id);
  // Exactly the name the dialog returned and the grant covers: a trimmed one would be another file.
  const std::string& path = target;
  if (gostr::trimSpace(path).empty()) throw Error("请选择导出位置");
  // The user's choice is a place to put the video: the folder the dialog showed is held while the
  // copy is written beside the name and renamed over it, so a link there is replaced, never
  // written through. The video streams from its descriptor, never whole in memory.
  if (cleanPath(source) == cleanPath(path)) return;
  try {
    const SourceFile video(source, kMaxMediaSourceBytes);
    copyFileFrom(fs::path(path), video.fd());
  } catch (const std::exception& e) {
    throw wrap("导出 MP4 失败", e);
  }
}

NativeVideoGenerationService::JianyingExport NativeVideoGenerationService::PrepareJianyingExport(
    const std::string& id) {
  const GenerationProject p = projects->Get(id);
  const std::string finalVideo = FinalVideoPath(id);
  const fs::path dir = projects->ProjectDir(id);
  std::vector<GenerationScene> scenes = p.Scenes;
  std::stable_sort(scenes.begin(), scenes.end(),
                   [](const GenerationScene& a, const GenerationScene& b) { return a.OrderIndex < b.OrderIndex; });
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (size_t n = 0; n < scenes.size(); ++n) {
    const GenerationScene& s = scenes[n];
    const std::string number = std::to_string(n + 1);
    if (!sceneRenderReady(s)) throw Error("分镜 " + number + " 的画面尚未就绪");
    if (!sceneAudioReady(s)) throw Error("分镜 " + number + " 的配音尚未就绪");
    const double seconds = static_cast<double>(s.DurationMS) / 1000.0;
    const std::string text = generationSceneSubtitleText(s);
    nlohmann::ordered_json seg;
    seg["id"] = s.ID;
    seg["start"] = s.StartTime;
    seg["end"] = s.EndTime;
    seg["text"] = text;
    seg["translation"] = text;
    seg["seg_video_path"] = s.RenderPath;
    seg["seg_video_duration"] = seconds;
    seg["clone_audio_path"] = s.AudioPath;
    seg["clone_audio_duration"] = seconds;
    seg["clone_audio_adjust_duration"] = seconds;
    segments.push_back(std::move(seg));
  }
  if (segments.empty()) throw Error("没有可导出的分镜");
  nlohmann::ordered_json info;
  info["video_path"] = p.FinalVideoPath.empty() ? finalVideo : p.FinalVideoPath;
  std::string translation;
  std::string projectInfo;
  try {
    translation = jsonio::encodeIndented(segments);
  } catch (const std::exception& e) {
    throw wrap("生成剪映字幕清单失败", e);
  }
  try {
    projectInfo = jsonio::encodeIndented(info);
  } catch (const std::exception& e) {
    throw wrap("生成剪映项目信息失败", e);
  }
  try {
    writeFileAtomic(dir / "translation.json", translation, 0644);
  } catch (const std::exception& e) {
    throw wrap("写入剪映字幕清单失败", e);
  }
  try {
    writeFileAtomic(dir / "project_info.json", projectInfo, 0644);
  } catch (const std::exception& e) {
    throw wrap("写入剪映项目信息失败", e);
  }
  return {dir.string(), p.Title};
}

std::string NativeVideoGenerationService::SceneRenderPath(const std::string& id, const std::string& sceneID) {
  const GenerationProject p = projects->Get(id);
  const GenerationScene& s = findScene(p, sceneID);
  if (!sceneRenderReady(s)) throw Error("storyboard clip is not ready");
  return s.RenderPath;
}

std::string NativeVideoGenerationService::SceneAudioPath(const std::string& id, const std::string& sceneID) {
  const GenerationProject p = projects->Get(id);
  const GenerationScene& s = findScene(p, sceneID);
  if (!sceneAudioReady(s)) throw Error("audio is not ready");
  return s.AudioPath;
}

void NativeVideoGenerationService::SetEditorProjectID(const std::string& id, const std::string& editorProjectID) {
  projects->Update(id, [&](GenerationProject& p) { p.EditorProjectID = editorProjectID; });
}

std::string NativeVideoGenerationService::EditorVideoPath(const std::string& id) {
  const std::string finalVideo = FinalVideoPath(id);
  // One build per project at a time, like the review preview.
  auto guard = previewLock(id);
  std::lock_guard lock(*guard);
  const GenerationProject p = projects->Get(id);
  const fs::path folder = projects->ProjectDir(id) / "editor";
  const fs::path target = folder / "video.mp4";
  std::error_code ec;
  const auto finalTime = fs::last_write_time(finalVideo, ec);
  if (ec) throw Error(finalVideo + ": " + ec.message());
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec &&
      fs::last_write_time(target, ec) >= finalTime && !ec) {
    return target.string();
  }
  makeFolders(folder, ec);
  if (ec) throw Error("准备剪辑用视频失败: mkdir " + folder.string() + ": " + ec.message());

  // The scenes as the composition joins them: each render with its narration, to its length, in
  // the writer's temporaries beside the target, which go once the join is done or has failed.
  const WriteFolder into(folder);
  std::vector<VideoClipInfo> clips;
  std::vector<std::unique_ptr<TemporaryFile>> pieces;
  const FFmpegWrapper joiner = ffmpeg.withOutputFormatFor(target.filename().string());
  try {
    for (size_t i = 0; i < p.Scenes.size(); ++i) {
      const GenerationScene& s = p.Scenes[i];
      const std::string number = std::to_string(i + 1);
      if (!sceneRenderReady(s)) throw Error("分镜 " + number + " 的画面尚未就绪");
      if (!sceneAudioReady(s)) throw Error("分镜 " + number + " 的配音尚未就绪");
      const double duration = static_cast<double>(s.DurationMS) / 1000.0;
      pieces.push_back(std::make_unique<TemporaryFile>(into.fd(), folder / (s.ID + ".mp4"), ".mp4"));
      const TemporaryFile& made = *pieces.back();
      const std::string piece = (folder / made.name()).string();
      ffmpeg.MergeVideoAudioToDuration(s.RenderPath, s.AudioPath, piece, duration);
      VideoClipInfo clip;
      clip.SourcePath = piece;
      clip.StartTime = s.StartTime;
      clip.Offset = 0;
      clip.Duration = duration;
      clip.Speed = 1;
      clips.push_back(clip);
    }
    if (clips.empty()) throw Error("没有可导出的分镜");
    into.replaceWith(target.filename().string(), [&](const std::string& joined) {
      joiner.ConcatVideoClipsProgress(clips, "", folder.string(), nullptr, joined);
    });
  } catch (const std::exception& e) {
    throw wrap("准备剪辑用视频失败", e);
  }
  return target.string();
}

std::vector<SubtitleItem> NativeVideoGenerationService::EditorSubtitles(const std::string& id) {
  const GenerationProject p = projects->Get(id);
  std::vector<SubtitleItem> items = generationSubtitles(p);
  for (auto& item : items) {
    item.cloneModel = p.DubbingModel;
    item.cloneAudioPath.clear();
    item.cloneAudioAdjustPath.clear();
  }
  return items;
}

}  // namespace tarvio
