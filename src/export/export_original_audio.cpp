/*
 * Exports the source video with its own sound and the captions burned in at source times. The
 * first part reads those times from translation.json and lays them over the project's items by id;
 * the pipeline method then checks durations, writes the subtitle file into a work folder, plans
 * the encode and runs it. Picture, captions and sound all share the source's timeline, so a
 * picture of another length is refused. The checks come before the work folder is made, so a
 * refused run leaves none behind.
 */
#include "export/export_original_audio.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "export/export_pipeline.h"
#include "export/export_text.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/project_manager.h"
#include "subtitles/ass_writer.h"
#include "subtitles/srt_writer.h"
#include "subtitles/subtitle_placement.h"
#include "subtitles/subtitle_slices.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using export_detail::format;
using export_detail::subtitleRemovalRunning;
using json = nlohmann::json;

namespace {

// In seconds.
constexpr double kPictureTolerance = 0.1;

// Missing and null give nullopt instead of 0, since 0 is a valid start time.
std::optional<double> numberField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw Error(std::string("json: cannot unmarshal ") + key + " into a number");
  return it->get<double>();
}

}  // namespace

std::vector<sourceSubtitleRange> decodeSourceSubtitleRanges(std::string_view text) {
  const json doc = jsonio::parseSorted(text);
  std::vector<sourceSubtitleRange> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) throw Error("json: cannot unmarshal translation.json: not a list of segments");
  for (const json& seg : doc) {
    // A null segment becomes an entry without id or times, so it can't give a line its times.
    if (seg.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!seg.is_object()) throw Error("json: cannot unmarshal translation.json: a segment is not an object");
    sourceSubtitleRange r;
    if (auto id = seg.find("id"); id != seg.end() && !id->is_null()) {
      if (!id->is_string()) throw Error("json: cannot unmarshal id into a string");
      r.id = id->get<std::string>();
    }
    r.sourceStart = numberField(seg, "source_start");
    r.sourceEnd = numberField(seg, "source_end");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SubtitleItem> originalAudioSubtitles(const std::vector<SubtitleItem>& items,
                                                 const std::string& translationPath) {
  std::map<std::string, sourceSubtitleRange> ranges;
  std::error_code ec;
  const bool present = fs::exists(translationPath, ec);
  // A file that merely doesn't exist sets no error here. Others, such as a folder that can't be
  // searched, stop the export instead of passing for a missing file.
  if (ec) throw Error("stat " + translationPath + ": " + ec.message());
  if (present) {
    std::ifstream in(translationPath, std::ios::binary);
    if (!in) throw Error("open " + translationPath + ": " + systemErrorText(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("read " + translationPath + ": " + systemErrorText(errno));
    std::vector<sourceSubtitleRange> list;
    try {
      list = decodeSourceSubtitleRanges(text.str());
    } catch (const std::exception& e) {
      throw wrap("读取原视频字幕时间失败", e);
    }
    // When an id occurs twice, the later segment wins.
    for (auto& r : list) ranges[r.id] = std::move(r);
  }

  std::vector<SubtitleItem> captions;
  for (const SubtitleItem& source : items) {
    if (source.isBgm) continue;
    // A copy, so the project's own items keep their dubbed times.
    SubtitleItem item = source;
    auto it = ranges.find(item.id);
    // Both times are needed: taking just one would mix the source's timeline with the item's own.
    if (it != ranges.end() && it->second.sourceStart && it->second.sourceEnd) {
      item.startTime = *it->second.sourceStart;
      item.endTime = *it->second.sourceEnd;
    } else if (!item.cloneAudioPath.empty() || !item.cloneAudioAdjustPath.empty() || !item.segAdjustVideoPath.empty()) {
      throw Error("字幕 " + item.id + " 缺少原视频时间，请重新识别/翻译后再导出原声字幕");
    }
    // NaN makes both comparisons false and would pass them, hence the explicit isfinite tests. A
    // caption of zero length is refused too.
    if (!std::isfinite(item.startTime) || !std::isfinite(item.endTime) || item.startTime < 0 ||
        item.startTime >= item.endTime) {
      throw Error("字幕 " + item.id + " 的原视频时间无效");
    }
    // A translation of blanks alone counts as empty. The slices go with it, so the expansion below
    // has none to put in place of the original text.
    if (gostr::trimSpace(item.textTranslated).empty()) {
      item.textTranslated = item.textOriginal;
      item.subtitleSlices.clear();
    }
    captions.push_back(std::move(item));
  }
  return expandSubtitleSlices(captions);
}

std::string ExportPipeline::runOriginalAudioExport(const Project& project, const std::string& projectId,
                                                   const ExportProgressFunc& progressIn,
                                                   const ExportOptions& optionsIn) const {
  if (!projectManager) throw Error("project store not available");
  const Context runCtx = ctx;
  // The context is checked before each report, so a canceled run stops here, also from inside the
  // planning and encoding callbacks.
  auto progress = [&](int percent, const std::string& message) {
    runCtx.check();
    if (progressIn) progressIn(percent, message);
  };
  ExportOptions options = optionsIn;

  // 1.-2.
  progress(10, "正在准备原声和原视频字幕时间轴");
  const fs::path folder = fs::absolute(projectManager->EnsureProjectDirectory(projectId));

  // 3.
  double duration = 0;
  // Stands when the probe succeeds but gives 0 or less; a probe that throws puts its own message
  // here.
  std::string durationError = "duration is not positive";
  try {
    duration = ffmpeg.GetVideoDuration(project.videoPath);
  } catch (const std::exception& e) {
    durationError = e.what();
    duration = 0;
  }
  if (!(duration > 0)) throw Error("无法读取原视频时长: " + project.videoPath + " (" + durationError + ")");

  // 4.-5.
  std::vector<SubtitleItem> captions =
      originalAudioSubtitles(project.subtitles, (folder / "translation.json").string());
  if (captions.empty()) throw Error("没有可导出的字幕");

  // 6. The cleaned picture only when it really is the source's length: the captions are timed on
  // the source.
  std::string picture = project.videoPath;
  if (!project.subtitleRemovedVideoPath.empty()) {
    double cleaned = 0;
    try {
      cleaned = ffmpeg.GetVideoDuration(project.subtitleRemovedVideoPath);
    } catch (const std::exception&) {
      cleaned = 0;
    }
    // With a source of 60 s, a cleaned picture of 60.08 s is used and one of 60.25 s is refused. A
    // probe that threw left 0 and is refused as well. RunExport, by contrast, falls back to the
    // source when the cleaned file is missing or empty.
    if (!(cleaned > 0) || std::fabs(cleaned - duration) > kPictureTolerance) {
      throw Error("去字幕视频缺失或时长与原片不一致，无法使用原声时间轴");
    }
    picture = project.subtitleRemovedVideoPath;
  }

  // 7.
  const auto [width, height] = ffmpeg.GetVideoResolution(picture);

  // 8.
  removeStaleExportWorkFolders(folder);
  // Declared before cleanup and so destroyed after it: the folder is still held while its contents
  // are being removed.
  const HeldWorkFolder held(folder, kOriginalAudioWorkPrefix);
  const std::string work = held.path();
  struct Cleanup {
    const ExportPipeline& p;
    std::string dir;
    // Runs on success and on exceptions alike. The first call empties the folder and logs what it
    // can't remove; removeTree then takes the folder itself.
    ~Cleanup() {
      p.cleanupTempFiles(dir);
      std::error_code ec;
      removeTree(dir, ec);
    }
  } cleanup{*this, work};

  // 9.
  if (subtitleRemovalRunning(project)) ApplySubtitleAreaPlacement(captions, project.subtitleAreas, width, height);
  // 10.
  const std::string assPath = (fs::path(work) / "subtitles.ass").string();
  GenerateASSFile(captions, assPath, width, height, options.subtitleStyle);
  // 11.
  const std::string audio = ffmpeg.probeHasAudioStream(project.videoPath) ? project.videoPath : "";
  // 12.
  options.burnSubtitle = true;
  if (options.format.empty()) options.format = "mp4";
  // 13.
  const std::string outputName = !options.outputPath.empty() ? fs::path(options.outputPath).filename().string()
                                                             : exportOutputName(project, options.format, true);
  // A folder already given in outputFolder wins; of outputPath only the file name is then used.
  // Otherwise it is the path's parent or, without a path, the project folder.
  std::shared_ptr<const WriteFolder> into = outputFolder;
  if (!into) {
    into = std::make_shared<const WriteFolder>(!options.outputPath.empty() ? fs::path(options.outputPath).parent_path()
                                                                           : folder);
  }
  const std::string output = (into->path() / outputName).string();
  // 14.
  log(format("[Export] 原声+字幕: video=%s audio=%s duration=%.3f captions=%zu", picture.c_str(), audio.c_str(),
             duration, captions.size()));

  // 15.
  ExportPlanInputs planIn;
  planIn.SourcePath = project.videoPath;
  planIn.Picture.InputPath = picture;
  planIn.SubtitlePath = assPath;
  planIn.WorkFolder = work;
  planIn.OutputDuration = duration;
  planIn.Options = options;
  planIn.IncludeAudio = !audio.empty();
  planIn.Log = logFn;
  // Planning covers 20 to 30 of the whole: a p of 50 gives 25. The encode below goes on from 30
  // and reaches 99 at a p of 100.
  planIn.Progress = [&](double p) { progress(static_cast<int>(p * 0.1) + 20, "正在评估原声字幕导出画质"); };
  planIn.Ctx = runCtx;
  const exportEncodingPlan plan = planSourceMatchedExport(ffmpeg, planIn, qualityHooks);
  // Catches a cancel that came during planning after its last report, before the encode starts.
  runCtx.check();

  // 16.
  const FinalEncodeOptions encode{true, options.videoCodec, options.audioCodec, options.quality};
  // Beside the target, then renamed over it (see RunExport).
  const FFmpegWrapper encoder = ffmpeg.withOutputFormatFor(outputName);
  // The encoder writes to the path handed to the callback, not to output.
  writeExportOutput(*into, outputName, options, [&](const std::string& encoded) {
    encoder.exportVideoProgress(
        picture, audio, assPath, encoded, encode, duration, std::nullopt, true,
        [&](double p) { progress(static_cast<int>(p * 0.69) + 30, "正在导出原声字幕视频"); }, plan);
  });

  // 17.
  if (options.exportSubtitleFile) writeVideoExportSubtitleFile(captions, *into, outputName);

  // 18.
  progress(99, "正在完成导出");
  return output;
}

}  // namespace tarvio
