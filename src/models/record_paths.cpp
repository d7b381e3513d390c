#include "models/record_paths.h"

#include <set>

#include "models/lipsync_project.h"
#include "models/project.h"

namespace tarvio {

namespace {

void add(std::vector<std::string>& out, const std::string& path) {
  if (!path.empty()) out.push_back(path);
}

// Every path field of a project record, const or not, in record order.
template <class P, class Visit>
void visitProjectPaths(P& p, Visit&& visit) {
  for (auto* f : {&p.videoPath, &p.proxyVideoPath, &p.oriAudioPath, &p.vocalAudioPath, &p.bgmAudioPath,
                  &p.subtitleOcrJsonPath, &p.subtitleOcrSrtPath, &p.subtitleRemovedVideoPath}) {
    visit(*f);
  }
  for (auto& s : p.subtitles) {
    for (auto* f : {&s.originAudioPath, &s.cloneAudioPath, &s.cloneAudioAdjustPath, &s.segVideoPath,
                    &s.segAdjustVideoPath, &s.bgmPath, &s.bgmAdjustPath, &s.candidateAudioPath}) {
      visit(*f);
    }
    if (s.cloneReference) {
      visit(s.cloneReference->audioPath);
      visit(s.cloneReference->promptAudioPath);
      visit(s.cloneReference->sourcePath);
    }
  }
  for (auto& t : p.tracks) {
    for (auto& c : t.clips) visit(c.sourceUrl);
  }
}

}  // namespace

void forEachProjectPathField(Project& p, const std::function<void(std::string& path)>& visit) {
  visitProjectPaths(p, visit);
}

std::vector<std::string> projectPathFields(const Project& p) {
  std::vector<std::string> out;
  visitProjectPaths(p, [&](const std::string& path) { add(out, path); });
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
