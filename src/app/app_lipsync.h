#pragma once
// The pure parts of the digital-human commands of App (app_lipsync.cpp): sentence splitting and
// timing of a script, the timed-subtitle payload, the export styles, the script prompts and the
// replace-on-success writes of exports and copies.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/lipsync_project.h"
#include "models/project.h"
#include "platform/file_writer.h"

namespace tarvio {

// Removes spaces, tabs, carriage returns and line feeds from both ends (other white space, such
// as U+3000, stays).
std::string trimSpaces(std::string_view s);
// Sentences of a script: each ends after 。！？!? or a line feed (the mark stays, the line feed is
// trimmed away); empty sentences are dropped. Invalid UTF-8 bytes become U+FFFD.
std::vector<std::string> splitBySentence(std::string_view script);
// One subtitle per sentence over a video of `duration` seconds: each lasts its share of the
// characters, at least 0.5 s, one after another; the last one ends at `duration`.
std::vector<SubtitleItem> splitScriptToSubtitles(const std::vector<std::string>& sentences, double duration);

// The timed export's payload: {subtitles, style}, or a bare list of lines (style empty). Throws
// "解析字幕数据失败: %w" when it is neither.
struct TimedSubtitlePayload {
  std::vector<LipSyncSubtitle> subtitles;
  SubtitleStyle style;
};
TimedSubtitlePayload decodeTimedSubtitlePayload(std::string_view text);
// The defaults of the timed export filled in (centre 50 %/88 %, width 80 %, Microsoft YaHei 32,
// white on black, border 2).
SubtitleStyle timedExportStyle(SubtitleStyle style);
std::vector<SubtitleItem> timedSubtitleItems(const std::vector<LipSyncSubtitle>& lines, const SubtitleStyle& style);
// The default style of the script export.
SubtitleStyle scriptExportStyle();

// The instruction for a script style, and the whole prompt with the reference text and the
// extra requirements (each block only when not empty).
std::string digitalHumanScriptInstruction(const std::string& style);
std::string digitalHumanScriptPrompt(const std::string& extraRequirements, const std::string& style,
                                     const std::string& referenceText);

}  // namespace tarvio
