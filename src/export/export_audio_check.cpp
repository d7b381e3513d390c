/*
 * Judges from the subtitle lines whether a project's dubbing is there. Both public functions skip
 * lines without speech and consider the fitted file, the plain file and, for lines held for
 * duration review, the candidate. projectHasDubbing asks only whether such a path is set, while
 * ValidateSeriesExportAudio needs a usable file for each spoken line and gathers the gaps into one
 * error.
 */
#include "export/export_audio_check.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dubbing/duration_review.h"
#include "export/export_text.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

using export_detail::format;

namespace {

constexpr size_t kShownLines = 3;
constexpr size_t kTextCodePoints = 32;

// The next code point of UTF-8 text at i (an invalid byte counts as one code point of its own).
char32_t nextCodePoint(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE4 is 1110 0100, so its upper four bits equal 0xE and three
  // bytes are expected. Zero marks a byte that cannot start a sequence.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Runs of white space become one blank, the ends are trimmed, and the text is cut to its first 32
// code points followed by "…".
std::string shortText(const std::string& text) {
  std::vector<std::string> points;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    const size_t from = i;
    const char32_t c = nextCodePoint(text, i);
    if (gostr::isSpace(c)) {
      space = true;
      continue;
    }
    // The blank waits until another visible code point follows, which drops white space at both
    // ends.
    if (space && !points.empty()) points.emplace_back(" ");
    space = false;
    points.emplace_back(text.substr(from, i - from));
  }
  std::string out;
  for (size_t k = 0; k < points.size() && k < kTextCodePoints; ++k) out += points[k];
  if (points.size() > kTextCodePoints) out += "…";
  return out;
}

bool needsReview(const SubtitleItem& item) { return durationNeedsReview(item.durationPolicy); }

bool spoken(const SubtitleItem& item) {
  // Text in either language is enough; a line with only white space in both needs no audio.
  return !item.isBgm && !(gostr::trimSpace(item.textOriginal).empty() && gostr::trimSpace(item.textTranslated).empty());
}

}  // namespace

void ValidateSeriesExportAudio(const Project& project, const ExportOptions& options) {
  if (options.useOriginalAudio || project.subtitleOnly) return;
  std::vector<std::string> lines;
  for (const SubtitleItem& item : project.subtitles) {
    if (!spoken(item)) continue;
    bool fine = isUsableFile(item.cloneAudioAdjustPath) || isUsableFile(item.cloneAudioPath);
    // The candidate counts only while the line is held for review; for other lines it does not
    // replace the dubbing.
    if (!fine && needsReview(item)) fine = isUsableFile(itemCandidateAudioPath(item));
    if (fine) continue;
    std::string reason = "配音文件不存在或为空";
    const nlohmann::json& policy = item.durationPolicy.get();
    if (policy.is_object()) {
      auto kind = policy.find("review_kind");
      if (kind != policy.end() && kind->is_string() && kind->get<std::string>() == "reference") {
        reason = "参考音频校验未通过，未生成配音";
      }
    }
    lines.push_back(format("%.2f–%.2f秒「%s」：%s（片段 %s）", item.startTime, item.endTime,
                           shortText(item.textOriginal).c_str(), reason.c_str(), item.id.c_str()));
  }
  if (lines.empty()) return;
  std::string joined;
  for (size_t i = 0; i < lines.size() && i < kShownLines; ++i) {
    if (i) joined += "；";
    joined += lines[i];
  }
  // With 5 gaps, three are listed and this tail reports 2 more; the count at the head of the error
  // stays 5.
  if (lines.size() > kShownLines) joined += format("；另有 %zu 个片段缺少配音", lines.size() - kShownLines);
  throw Error(
      format("配音素材缺失：%zu 个片段未生成有效配音。请先继续处理未完成分集，或为这些片段更换参考音频后补配，"
             "再重新导出；不会自动替换为原声。%s",
             lines.size(), joined.c_str()));
}

bool projectHasDubbing(const Project& project) {
  for (const SubtitleItem& item : project.subtitles) {
    if (!spoken(item)) continue;
    if (!item.cloneAudioAdjustPath.empty() || !item.cloneAudioPath.empty()) return true;
    if (needsReview(item) && !itemCandidateAudioPath(item).empty()) return true;
  }
  return false;
}

}  // namespace tarvio
