#include "models/record_paths.h"

#include <set>

#include "models/lipsync_project.h"
#include "models/project.h"

namespace tarvio {

namespace {

void add(std::vector<std::string>& out, const std::string& path) {
  if (!path.empty()) out.push_back(path);
}

}  // namespace

std::vector<std::string> projectPathFields(const Project& p) {
  std::vector<std::string> out;
  for (const std::string* f : {&p.videoPath, &p.proxyVideoPath, &p.oriAudioPath, &p.vocalAudioPath, &p.bgmAudioPath,
                               &p.subtitleOcrJsonPath, &p.subtitleOcrSrtPath, &p.subtitleRemovedVideoPath}) {
    add(out, *f);
  }
  for (const SubtitleItem& s : p.subtitles) {
    for (const std::string* f : {&s.originAudioPath, &s.cloneAudioPath, &s.cloneAudioAdjustPath, &s.segVideoPath,
                                 &s.segAdjustVideoPath, &s.bgmPath, &s.bgmAdjustPath, &s.candidateAudioPath}) {
      add(out, *f);
    }
    if (s.cloneReference) {
      add(out, s.cloneReference->audioPath);
      add(out, s.cloneReference->promptAudioPath);
      add(out, s.cloneReference->sourcePath);
    }
  }
  for (const Track& t : p.tracks) {
    for (const Clip& c : t.clips) add(out, c.sourceUrl);
  }
  return out;
}

std::vector<std::string> lipSyncProjectPathFields(const LipSyncProject& p) {
  std::vector<std::string> out;
  for (const std::string* f : {&p.FaceVideoPath, &p.FaceProxyVideoPath, &p.ContentVideoPath, &p.VoiceVideoPath,
                               &p.VoiceRefPath, &p.DubAudioPath, &p.ResultVideoPath, &p.SrtPath}) {
    add(out, *f);
  }
  return out;
}

std::vector<std::string> addedPaths(const std::vector<std::string>& stored, const std::vector<std::string>& changed) {
  const std::set<std::string> known(stored.begin(), stored.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& path : changed) {
    if (!known.count(path) && seen.insert(path).second) out.push_back(path);
  }
  return out;
}

}  // namespace tarvio
