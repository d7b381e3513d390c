/*
 * Turns a project's translation.json into SRT files in three stages: the JSON is decoded into
 * segments, captions of one kind are picked from them, and each non-empty caption list is rendered
 * and written. The decoding helpers treat a missing key and a null alike, leaving the field at its
 * default, while a wrong type stops the whole export. Source and target come from the same decoded
 * segments, source first. Failures while reading or decoding are plain errors; those while writing
 * carry the list of files already on disk.
 */
#include "subtitles/subtitle_file_export.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "projects/project_manager.h"
#include "subtitles/srt_writer.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

namespace {

[[noreturn]] void typeError(const std::string& key, const char* want, const OJ& got) {
  throw Error("json: cannot unmarshal " + std::string(got.type_name()) + " into Go struct field " + key + " of type " +
              want);
}

// An absent key leaves the optional empty, which keeps a missing time apart from a real 0: a
// segment starting at 0 can still be timed, one without a start cannot.
void readNumber(const OJ& obj, const char* key, std::optional<double>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number()) typeError(key, "float64", *it);
  out = it->get<double>();
}

void readString(const OJ& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) typeError(key, "string", *it);
  out = it->get<std::string>();
}

void readBool(const OJ& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) typeError(key, "bool", *it);
  out = it->get<bool>();
}

std::vector<TranslationCaptionSegment> decodeList(const OJ& list, const std::string& where);

TranslationCaptionSegment decodeSegment(const OJ& obj) {
  TranslationCaptionSegment s;
  // A null entry becomes an empty segment instead of an error; having no text, it gives no
  // caption, but inside a slice list it still counts towards the size compared in
  // subtitleExportCaptions.
  if (obj.is_null()) return s;
  if (!obj.is_object()) typeError("segment", "object", obj);
  readNumber(obj, "start", s.start);
  readNumber(obj, "end", s.end);
  readString(obj, "text", s.text);
  readString(obj, "translation", s.translation);
  readBool(obj, "is_bgm", s.isBgm);
  readString(obj, "speaker", s.speaker);
  if (auto it = obj.find("subtitle_slices"); it != obj.end() && !it->is_null()) {
    s.subtitleSlices = decodeList(*it, "subtitle_slices");
  }
  return s;
}

std::vector<TranslationCaptionSegment> decodeList(const OJ& list, const std::string& where) {
  std::vector<TranslationCaptionSegment> out;
  if (list.is_null()) return out;
  if (!list.is_array()) typeError(where, "[]segment", list);
  out.reserve(list.size());
  for (const OJ& item : list) out.push_back(decodeSegment(item));
  return out;
}

}  // namespace

std::vector<TranslationCaptionSegment> decodeTranslationCaptionSegments(std::string_view text) {
  return decodeList(jsonio::parse(text), "translation.json");
}

std::vector<SubtitleItem> subtitleExportCaptions(const std::vector<TranslationCaptionSegment>& segments,
                                                 bool useTranslation) {
  std::vector<SubtitleItem> out;
  for (const TranslationCaptionSegment& seg : segments) {
    if (seg.isBgm || gostr::toLower(seg.speaker) == "bgm") continue;
    // The segment's own text is checked before its slices, so a segment with blank text is dropped
    // even when its slices have some.
    const std::string text = gostr::trimSpace(useTranslation ? seg.translation : seg.text);
    if (text.empty()) continue;
    if (!seg.subtitleSlices.empty()) {
      std::vector<SubtitleItem> slices = subtitleExportCaptions(seg.subtitleSlices, useTranslation);
      // Slices replace the segment all or nothing. With three slices of which one has no
      // translation, two captions come back, 2 != 3, and the segment's full text is tried on its
      // own times instead of leaving a gap.
      if (slices.size() == seg.subtitleSlices.size()) {
        for (auto& s : slices) out.push_back(std::move(s));
        continue;
      }
    }
    if (seg.start && seg.end && *seg.start >= 0 && *seg.start < *seg.end) {
      SubtitleItem caption;
      caption.startTime = *seg.start;
      caption.endTime = *seg.end;
      // textTranslated holds the caption for both kinds, so for the source file it carries the
      // original text.
      caption.textTranslated = text;
      out.push_back(std::move(caption));
    }
  }
  return out;
}

std::vector<SubtitleExportFile> ExportAvailableSubtitleFiles(const std::string& projectFolder) {
  const fs::path folder(projectFolder);
  std::string text;
  try {
    text = readStoreFile(folder / "translation.json");
  } catch (const std::exception& e) {
    throw wrap("无法读取 translation.json，请先识别或翻译字幕", e);
  }
  std::vector<TranslationCaptionSegment> segments;
  try {
    segments = decodeTranslationCaptionSegments(text);
  } catch (const std::exception& e) {
    throw wrap("translation.json 格式错误", e);
  }

  std::vector<SubtitleExportFile> written;
  // Opened at the first kind that has captions, so a project with nothing to export gets no empty
  // folder.
  std::optional<WriteFolder> dir;
  for (const char* kind : {"source", "target"}) {
    const std::vector<SubtitleItem> captions = subtitleExportCaptions(segments, std::string(kind) == "target");
    if (captions.empty()) continue;
    if (!dir) {
      try {
        dir.emplace(WriteFolder(folder).ownSubfolder(kSubtitleFolderName));
      } catch (const std::exception& e) {
        throw SubtitleExportError(wrap("创建字幕文件目录失败", e), written);
      }
    }
    const std::string name = std::string("subtitle_") + kind + ".srt";
    try {
      dir->writeFile(name, renderSRT(captions), FileMode{0644, true});
    } catch (const std::exception& e) {
      throw SubtitleExportError(wrap("保存字幕文件失败", e), written);
    }
    written.push_back({kind, (dir->path() / name).string()});
  }
  if (written.empty()) throw Error("原文和译文均无可导出的字幕，请先识别或翻译（字幕时间需有效）");
  return written;
}

OJ toJson(const SubtitleExportFile& v) { return OJ{{"kind", v.kind}, {"path", v.path}}; }

OJ toJson(const std::vector<SubtitleExportFile>& v) {
  // Starting from an explicit array makes an empty list serialise as [] and not null.
  OJ list = OJ::array();
  for (const auto& f : v) list.push_back(toJson(f));
  return list;
}

}  // namespace tarvio
