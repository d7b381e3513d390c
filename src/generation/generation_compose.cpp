// The last steps of a run: one ASS subtitle file per scene (the scene's text for the whole scene),
// then every scene's render merged with its narration, its subtitles burnt in, and the scenes
// joined into final/video.mp4. Also the same subtitles as timeline items for the editor hand-off.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "subtitles/ass_writer.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

SubtitleItem generationSubtitleItem(const GenerationScene& scene, double start, double end) {
  SubtitleItem item;
  item.id = scene.ID;
  item.textOriginal = generationSceneSubtitleText(scene);
  item.textTranslated = item.textOriginal;
  item.speakerId = "NARRATOR";
  item.speakerName = "旁白";
  item.style = generationSubtitleStyle();
  item.startTime = start;
  item.endTime = end;
  return item;
}

}  // namespace

SubtitleStyle generationSubtitleStyle() {
  SubtitleStyle s;
  s.fontFamily = "Microsoft YaHei";
  s.fontSize = 48;
  s.color = "#FFFFFF";
  s.backgroundColor = "#000000";
  s.position = "bottom";
  s.alignment = "center";
  s.borderColor = "#000000";
  s.borderWidth = 3;
  s.x = 50;
  s.y = 88;
  s.width = 84;
  s.height = 0;
  return s;
}

std::string generationSceneSubtitleText(const GenerationScene& scene) {
  std::string t = gostr::trimSpace(scene.SubtitleText);
  return t.empty() ? scene.Narration : t;
}

std::vector<SubtitleItem> generationSubtitles(const GenerationProject& project) {
  std::vector<GenerationScene> scenes = project.Scenes;
  std::stable_sort(scenes.begin(), scenes.end(),
                   [](const GenerationScene& a, const GenerationScene& b) { return a.OrderIndex < b.OrderIndex; });
  std::vector<SubtitleItem> items;
  for (const auto& s : scenes) {
    SubtitleItem item = generationSubtitleItem(s, s.StartTime, s.EndTime);
    if (!item.isBgm) {
      item.originalTextOriginal = item.textOriginal;
      item.originalTextTranslated = item.textTranslated;
      item.originalStartTime = item.startTime;
      item.originalEndTime = item.endTime;
      item.originalSpeakerId = item.speakerId;
    }
    items.push_back(std::move(item));
  }
  return items;
}

void NativeVideoGenerationService::generateSubtitles(const Context& ctx, const std::string& id) {
  setStage(id, kGenerationStageSubtitle, 80, "正在生成字幕", kGenerationStatusRunning);
  const GenerationProject project = projects->Get(id);
  const fs::path folder = projects->ProjectDir(id) / "subtitles";
  makeFolders(folder);
  for (size_t i = 0; i < project.Scenes.size(); ++i) {
    contextErr(ctx);
    const GenerationScene& s = project.Scenes[i];
    const std::string target = (folder / (s.ID + ".ass")).string();
    if (s.SubtitleStatus == kGenerationAssetReady && fileExists(target)) continue;
    // One cue over the whole scene on the scene's own clock: the file is burnt into that clip alone.
    const SubtitleItem item = generationSubtitleItem(s, 0, static_cast<double>(s.DurationMS) / 1000.0);
    GenerateASSFile({item}, target, kGenerationWidth, kGenerationHeight, generationSubtitleStyle());
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& stored = generationSceneAt(p, i, s.ID);
      stored.SubtitleStatus = kGenerationAssetReady;
      stored.SubtitlePath = target;
    });
  }
}

void NativeVideoGenerationService::compose(const Context& ctx, const std::string& id) {
  setStage(id, kGenerationStageCompose, 90, "正在合成最终视频", kGenerationStatusRunning);
  const GenerationProject project = projects->Get(id);
  const fs::path dir = projects->ProjectDir(id);
  const fs::path composed = dir / "composed";
  const fs::path final = dir / "final";
  makeFolders(composed);
  makeFolders(final);
  const FFmpegWrapper media = ffmpegFor(ctx);
  std::vector<VideoClipInfo> clips;
  for (size_t i = 0; i < project.Scenes.size(); ++i) {
    contextErr(ctx);
    const GenerationScene& s = project.Scenes[i];
    const std::string name = s.ID + ".mp4";
    const std::string target = (composed / name).string();
    const double duration = static_cast<double>(s.DurationMS) / 1000.0;
    bool reuse = false;
    if (s.ComposedPath == target && fileExists(target)) {
      try {
        reuse = std::fabs(media.GetVideoDuration(target) - duration) <= 0.1;
      } catch (const std::exception&) {
      }
    }
    if (!reuse) {
      // The narrated render in the writer's temporary (gone when the scene is done), burned into
      // another renamed over the composed scene once whole.
      const WriteFolder into(composed);
      const TemporaryFile narrated(into.fd(), composed / (s.ID + "_audio.mp4"), ".mp4");
      const std::string temporary = (composed / narrated.name()).string();
      media.MergeVideoAudioToDuration(s.RenderPath, s.AudioPath, temporary, duration);
      const FFmpegWrapper burner = media.withOutputFormatFor(name);
      into.replaceWith(name,
                       [&](const std::string& burned) { burner.BurnSubtitles(temporary, s.SubtitlePath, burned); });
    }
    projects->Update(id, [&](GenerationProject& p) { generationSceneAt(p, i, s.ID).ComposedPath = target; });
    VideoClipInfo clip;
    clip.SourcePath = target;
    clip.StartTime = s.StartTime;
    clip.Offset = 0;
    clip.Duration = duration;
    clip.Speed = 1;
    clips.push_back(clip);
  }
  // Joined into the writer's temporary and renamed over the final video once whole: a link at its
  // name is replaced, never written through, and a cut-off join leaves the earlier video.
  const std::string output = (final / "video.mp4").string();
  const FFmpegWrapper joiner = media.withOutputFormatFor("video.mp4");
  WriteFolder(final).replaceWith("video.mp4", [&](const std::string& joined) {
    joiner.ConcatVideoClipsProgress(clips, "", final.string(), nullptr, joined);
  });
  projects->Update(id, [&](GenerationProject& p) { p.FinalVideoPath = output; });
}

}  // namespace tarvio
