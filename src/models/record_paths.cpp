/*
 * Walks the path fields of the stored records so that collecting, rewriting and comparing them
 * follow a fixed set of fields in a fixed order. For a project, a single template walk hands each
 * field and its kind to a callback, and the collecting, visiting and anchoring functions are thin
 * callbacks over it. The collected lists leave out empty values, and two of them can be compared
 * to find the paths that a changed record adds. Separately, a file name is matched to a kind by
 * its extension alone, without looking at the file.
 */
#include "models/record_paths.h"

#include <set>
#include <string>
#include <string_view>

#include "models/generation_project.h"
#include "models/lipsync_project.h"
#include "models/project.h"

namespace tarvio {

namespace {

// Drops empty values, so callers can pass a field without testing it; repeated paths stay.
void add(std::vector<std::string>& out, const std::string& path) {
  if (!path.empty()) out.push_back(path);
}

// Every path field of a project record, const or not, in record order, with its kind.
template <class P, class Visit>
void visitProjectPaths(P& p, Visit&& visit) {
  using K = PathFieldKind;
  // The braces hold pointers, not strings, so visit receives the record's own field and can
  // rewrite it. A path field added to the record has to be added to this walk too, or the project
  // functions built on it will pass over it.
  for (auto* f : {&p.videoPath, &p.proxyVideoPath}) visit(*f, K::Video);
  for (auto* f : {&p.oriAudioPath, &p.vocalAudioPath, &p.bgmAudioPath}) visit(*f, K::Audio);
  visit(p.subtitleOcrJsonPath, K::SubtitleJson);
  visit(p.subtitleOcrSrtPath, K::SubtitleSrt);
  visit(p.subtitleRemovedVideoPath, K::Video);
  for (auto& s : p.subtitles) {
    for (auto* f : {&s.originAudioPath, &s.cloneAudioPath, &s.cloneAudioAdjustPath}) visit(*f, K::Audio);
    for (auto* f : {&s.segVideoPath, &s.segAdjustVideoPath}) visit(*f, K::Video);
    for (auto* f : {&s.bgmPath, &s.bgmAdjustPath, &s.candidateAudioPath}) visit(*f, K::Audio);
    if (s.cloneReference) {
      visit(s.cloneReference->audioPath, K::Audio);
      visit(s.cloneReference->promptAudioPath, K::Audio);
      // The source a reference was cut from: a video or a sound file.
      visit(s.cloneReference->sourcePath, K::Media);
    }
  }
  for (auto& t : p.tracks) {
    for (auto& c : t.clips) visit(c.sourceUrl, K::Media);
  }
}

std::string lowerExtension(const std::string& path) {
  // A dot counts only after the last slash: in "/work/v1.2/clip" the last dot is at 8 and the last
  // slash at 10, so the result is empty, not ".2/clip". "clip.tar.MP4" gives ".mp4".
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) {
    // Only ASCII letters change, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// What the application imports, makes and is handed back by its services: the containers the
// import dialogs offer and the media server serves.
const std::set<std::string>& videoExtensions() {
  // Entries need the leading dot and lower case, the form lowerExtension returns. The set is built
  // once, on the first call.
  static const std::set<std::string> k = {".mp4", ".m4v", ".mov", ".mkv",  ".avi", ".webm", ".flv",
                                          ".wmv", ".ts",  ".mts", ".m2ts", ".mpg", ".mpeg"};
  return k;
}
const std::set<std::string>& audioExtensions() {
  static const std::set<std::string> k = {".wav", ".mp3", ".m4a", ".aac", ".ogg", ".opus", ".flac"};
  return k;
}
const std::set<std::string>& pictureExtensions() {
  static const std::set<std::string> k = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp"};
  return k;
}

}  // namespace

bool fileNameOfKind(const std::string& path, PathFieldKind kind) {
  // A path without an extension gives an empty text, which matches no kind, so an empty path is
  // answered with false as well.
  const std::string ext = lowerExtension(path);
  switch (kind) {
    case PathFieldKind::Video:
      return videoExtensions().count(ext) > 0;
    case PathFieldKind::Audio:
      return audioExtensions().count(ext) > 0;
    case PathFieldKind::Media:
      return videoExtensions().count(ext) > 0 || audioExtensions().count(ext) > 0 || pictureExtensions().count(ext) > 0;
    case PathFieldKind::SubtitleJson:
      return ext == ".json";
    case PathFieldKind::SubtitleSrt:
      return ext == ".srt";
    case PathFieldKind::SceneSource:
      return ext == ".html" || ext == ".htm" || ext == ".py";
    case PathFieldKind::SubtitleAss:
      return ext == ".ass";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks its case.
  return false;
}

const char* pathFieldKindText(PathFieldKind kind) {
  switch (kind) {
    case PathFieldKind::Video:
      return "视频";
    case PathFieldKind::Audio:
      return "音频";
    case PathFieldKind::Media:
      return "媒体";
    case PathFieldKind::SubtitleJson:
      return "字幕 JSON";
    case PathFieldKind::SubtitleSrt:
      return "SRT 字幕";
    case PathFieldKind::SceneSource:
      return "场景源";
    case PathFieldKind::SubtitleAss:
      return "ASS 字幕";
  }
  return "";
}

void forEachProjectPathField(Project& p, const std::function<void(std::string& path)>& visit) {
  // The walk passes two arguments, so this wrapper drops the kind for a visitor that takes the
  // path alone.
  visitProjectPaths(p, [&](std::string& path, PathFieldKind) { visit(path); });
}

void forEachProjectPathField(Project& p, const std::function<void(std::string& path, PathFieldKind kind)>& visit) {
  visitProjectPaths(p, visit);
}

std::string anchorRelativePath(const std::string& path, const std::filesystem::path& folder) {
  if (path.empty() || folder.empty() || !std::filesystem::path(path).is_relative()) return path;
  // A value with a scheme ("http:", "concat:") names no file here: it stays as it is, for the record
  // rule to refuse.
  if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string_view::npos) return path;
  // With folder "/p", "audio/a.wav" becomes "/p/audio/a.wav". The colon test looks at the first
  // component alone: "concat:a.wav" stays as it is, but "audio/a:b.wav" is joined.
  return (folder / path).string();
}

void anchorRelativeProjectPaths(Project& p, const std::filesystem::path& folder) {
  if (folder.empty()) return;
  // With an absolute folder a second run changes nothing, since the joined paths are no longer
  // relative; a relative folder would be prefixed again.
  visitProjectPaths(p, [&](std::string& path, PathFieldKind) { path = anchorRelativePath(path, folder); });
}

std::vector<std::string> projectPathFields(const Project& p) {
  std::vector<std::string> out;
  visitProjectPaths(p, [&](const std::string& path, PathFieldKind) { add(out, path); });
  return out;
}

std::vector<std::pair<std::string, PathFieldKind>> projectPathFieldKinds(const Project& p) {
  std::vector<std::pair<std::string, PathFieldKind>> out;
  visitProjectPaths(p, [&](const std::string& path, PathFieldKind kind) {
    if (!path.empty()) out.emplace_back(path, kind);
  });
  return out;
}

std::vector<std::string> lipSyncProjectPathFields(const LipSyncProject& p) {
  std::vector<std::string> out;
  // The resulting list carries no kinds, so it fits addedPaths rather than addedPathFields.
  for (const std::string* f : {&p.FaceVideoPath, &p.FaceProxyVideoPath, &p.ContentVideoPath, &p.VoiceVideoPath,
                               &p.VoiceRefPath, &p.DubAudioPath, &p.ResultVideoPath, &p.SrtPath}) {
    add(out, *f);
  }
  return out;
}

std::vector<std::pair<std::string, PathFieldKind>> generationProjectPathFieldKinds(const GenerationProject& p) {
  using K = PathFieldKind;
  std::vector<std::pair<std::string, PathFieldKind>> out;
  auto visit = [&out](const std::string& path, PathFieldKind kind) {
    if (!path.empty()) out.emplace_back(path, kind);
  };
  visit(p.ReferenceVoicePath, K::Audio);
  for (const GenerationScene& s : p.Scenes) {
    visit(s.ReferenceVoicePath, K::Audio);
    visit(s.HTMLPath, K::SceneSource);
    visit(s.SourcePath, K::SceneSource);
    visit(s.AudioPath, K::Audio);
    visit(s.SubtitlePath, K::SubtitleAss);
    visit(s.RenderPath, K::Video);
    visit(s.ComposedPath, K::Video);
  }
  visit(p.FinalVideoPath, K::Video);
  return out;
}

std::vector<std::pair<std::string, PathFieldKind>> addedPathFields(
    const std::vector<std::pair<std::string, PathFieldKind>>& stored,
    const std::vector<std::pair<std::string, PathFieldKind>>& changed) {
  // Known paths are held without their kind, so a stored path that moves to a field of another
  // kind does not count as added.
  std::set<std::string> known;
  for (const auto& field : stored) known.insert(field.first);
  std::set<std::pair<std::string, PathFieldKind>> seen;
  std::vector<std::pair<std::string, PathFieldKind>> out;
  for (const auto& field : changed) {
    // If b.mp4 is new and appears as Video, Media and Video again, the result holds it twice, once
    // for each kind, at the places where each first appeared.
    if (!known.count(field.first) && seen.insert(field).second) out.push_back(field);
  }
  return out;
}

std::vector<std::string> addedPaths(const std::vector<std::string>& stored, const std::vector<std::string>& changed) {
  // Paths compare as exact text: "a.wav" and "/p/a.wav" are different values, so both lists need
  // the same anchoring before they are compared.
  const std::set<std::string> known(stored.begin(), stored.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& path : changed) {
    if (!known.count(path) && seen.insert(path).second) out.push_back(path);
  }
  return out;
}

}  // namespace tarvio
