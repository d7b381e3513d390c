/*
 * Restores missing references and slices of dubbed lines from the server's segment file, matching
 * segments to lines by id. A first pass over the lines decides whether the file is read at all;
 * the second fills only empty fields, so values already present win.
 */
#include "dubbing/clone_reference.h"

#include <map>

#include "dubbing/api_clone_segment.h"

namespace tarvio {

namespace {

bool needsHydration(const SubtitleItem& line) {
  return !line.isBgm && !line.cloneAudioPath.empty() && (!line.cloneReference || line.subtitleSlices.empty());
}

}  // namespace

void hydrateCloneReferences(Project& project, const std::filesystem::path& folder) {
  bool wanted = false;
  for (const auto& line : project.subtitles) {
    if (needsHydration(line)) {
      wanted = true;
      break;
    }
  }
  if (!wanted) return;

  std::vector<ApiCloneSegment> segments;
  try {
    segments = readTranslationSegments(folder);
  } catch (const std::exception&) {
    return;  // nothing to restore from
  }
  // The map points into segments, which must stay alive and unresized while it is used.
  std::map<std::string, const ApiCloneSegment*> byId;
  for (const auto& s : segments) byId[s.id] = &s;  // a later segment with the same id wins

  for (auto& line : project.subtitles) {
    auto it = byId.find(line.id);
    if (it == byId.end()) continue;
    const ApiCloneSegment& s = *it->second;

    if (!line.cloneReference && s.cloneAudioPath == line.cloneAudioPath) {
      if (auto reference = segmentCloneReference(s)) line.cloneReference = std::move(*reference);
    }

    // Slices also depend on the wording, so an edited translation blocks them, while the reference
    // above needs only the same audio path.
    if (line.subtitleSlices.empty() && s.cloneAudioPath == line.cloneAudioPath &&
        s.translation == line.textTranslated) {
      if (s.subtitleSlices) {
        line.subtitleSlices = *s.subtitleSlices;
        line.subtitleSlicesStart = s.start;
        line.subtitleSlicesEnd = s.end;
        line.subtitleSlicesText = s.translation;
      }
      if (s.dubbingGroup) line.dubbingGroupSize = static_cast<int>(s.dubbingGroup->members.size());
    }
  }
}

}  // namespace tarvio
