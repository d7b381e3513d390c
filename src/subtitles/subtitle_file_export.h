#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/project.h"
#include "util/errors.h"

// Subtitle files built from the local AI server's translation.json of a project: one SRT of the
// source text and one of the translation, in the project's folder "字幕文件".
namespace tarvio {

struct SubtitleExportFile {
  std::string kind;  // "source" or "target"
  std::string path;  // absolute path of the written file
};

// A segment of translation.json as far as subtitle files read it; other keys are ignored.
struct TranslationCaptionSegment {
  std::optional<double> start;  // missing or null: no time
  std::optional<double> end;
  std::string text;
  std::string translation;
  bool isBgm = false;
  std::string speaker;
  std::vector<TranslationCaptionSegment> subtitleSlices;
};

// A failure after some files were written: the error's text, and those files.
class SubtitleExportError : public Error {
 public:
  SubtitleExportError(Error cause, std::vector<SubtitleExportFile> written)
      : Error(std::move(cause)), written_(std::move(written)) {}
  const std::vector<SubtitleExportFile>& written() const { return written_; }

 private:
  std::vector<SubtitleExportFile> written_;
};

// Reads the top-level list of segments. Throws tarvio::Error on text that is not JSON or on a key
// of the wrong type; null stands for a missing value, and a document of null is an empty list.
std::vector<TranslationCaptionSegment> decodeTranslationCaptionSegments(std::string_view text);

// Captions of one kind (source text, or translation with useTranslation): background segments and
// segments without text are skipped; a segment whose slices all give captions is replaced by them;
// otherwise it gives one caption when its times are present, start ≥ 0 and start < end.
std::vector<SubtitleItem> subtitleExportCaptions(const std::vector<TranslationCaptionSegment>& segments,
                                                 bool useTranslation);

// Writes 字幕文件/subtitle_source.srt and subtitle_target.srt for the kinds that have captions and
// returns the files written (source first). A kind without captions leaves an older file alone.
// Errors carry the files written so far (SubtitleExportError).
std::vector<SubtitleExportFile> ExportAvailableSubtitleFiles(const std::string& projectFolder);

nlohmann::ordered_json toJson(const SubtitleExportFile& v);
nlohmann::ordered_json toJson(const std::vector<SubtitleExportFile>& v);

}  // namespace tarvio
