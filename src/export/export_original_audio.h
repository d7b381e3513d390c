#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/project.h"

// The export that keeps the source video's own sound and burns the translated captions in at the
// times the lines have in the source (from the local AI server's translation.json), not on the
// dubbed timeline. ExportPipeline::runOriginalAudioExport runs it.
namespace tarvio {

// The source times of one line as translation.json records them (either may be missing or null).
struct sourceSubtitleRange {
  std::string id;
  std::optional<double> sourceStart;
  std::optional<double> sourceEnd;
};

// Reads translation.json's list of segments as far as these three keys go (other keys are
// ignored). Throws on text that is not such a list; a document of null is an empty list.
std::vector<sourceSubtitleRange> decodeSourceSubtitleRanges(std::string_view text);

// The captions at source times: background items are skipped, an item with an entry holding both
// times takes them, a dubbed or retimed item without one fails ("字幕 %s 缺少原视频时间…"), invalid
// times fail ("字幕 %s 的原视频时间无效"), an empty translation shows the original text; slices are
// then expanded. A missing file leaves every item its own times.
std::vector<SubtitleItem> originalAudioSubtitles(const std::vector<SubtitleItem>& items,
                                                 const std::string& translationPath);

}  // namespace tarvio
