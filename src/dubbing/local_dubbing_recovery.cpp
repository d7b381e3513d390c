/*
 * Restores the dubbing of a failed project from a translation.json that turns out to be complete.
 * RecoverCompletedLocalDubbing first rules out projects that have dubbing already or whose result
 * file is not newer than project.json. completedLocalDubbing then proves that the results still
 * match the subtitles and that the needed files exist, and merges them. Only after a backup are
 * the merged items applied to a freshly decoded record, which finally replaces the caller's
 * project. Returning false leaves that project untouched.
 */
#include "dubbing/local_dubbing_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "dubbing/api_clone_segment.h"
#include "dubbing/dubbing_clone_results.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/duration_review.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

// Works in passes and throws at the first mismatch: segments are matched to lines, coverage is
// checked, files are checked, and only then are the results merged. The project is not changed.
std::vector<SubtitleItem> completedLocalDubbing(const Project& project, std::string_view translationJson) {
  std::vector<ApiCloneSegment> segments = parseApiCloneSegments(translationJson);
  if (segments.empty()) throw Error("片段数量不一致");

  std::map<std::string, const SubtitleItem*> lines;
  for (const auto& line : project.subtitles) lines[line.id] = &line;
  std::set<std::string> covered;
  std::set<std::string> seen;

  for (const auto& seg : segments) {
    if (seg.id.empty()) throw Error("片段 ID 为空");
    if (!seen.insert(seg.id).second) throw Error("片段 ID 重复: " + seg.id);
    if (auto it = lines.find(seg.id); it != lines.end()) {
      const SubtitleItem& line = *it->second;
      if (seg.text != line.textOriginal || seg.translation != line.textTranslated || seg.isBgm != line.isBgm ||
          covered.count(line.id)) {
        throw Error("片段内容已变化: " + line.id);
      }
      covered.insert(line.id);
      continue;
    }
    // A segment whose id is no line's must be a group of at least two lines spoken as one. With
    // lines a, b and c, the segments a and g(b, c) cover all three.
    if (!seg.dubbingGroup || seg.dubbingGroup->members.size() < 2) throw Error("未知片段: " + seg.id);
    for (const auto& member : seg.dubbingGroup->members) {
      auto it = lines.find(member.id);
      // A line may be covered once, either by its own segment or by one group.
      if (it == lines.end() || covered.count(member.id)) throw Error("台词组成员已变化: " + member.id);
      const SubtitleItem& line = *it->second;
      if (line.isBgm || seg.isBgm || line.textOriginal != member.text || line.textTranslated != member.translation ||
          line.speakerId != seg.speaker) {
        throw Error("台词组成员已变化: " + member.id);
      }
      covered.insert(member.id);
    }
  }
  // covered holds only ids found in lines, so equal sizes mean that no line was left out.
  if (covered.size() != lines.size()) throw Error("台词组未覆盖全部原片段");

  int speech = 0;
  for (const auto& seg : segments) {
    // Written as a negation so that a NaN time is rejected as well.
    if (!(seg.end > seg.start)) throw Error("片段时间无效: " + seg.id);
    if (durationNeedsReview(seg.durationPolicy)) {
      // Held for review: the server may have withdrawn its files on purpose.
      if (!seg.isBgm) ++speech;
      continue;
    }
    // The adjusted video is required for background segments too; the two audio files only for
    // speech.
    std::vector<const std::string*> files{&seg.segAdjustVideoPath};
    if (!seg.isBgm) {
      files.push_back(&seg.cloneAudioPath);
      files.push_back(&seg.cloneAudioAdjustPath);
      ++speech;
    }
    for (const std::string* f : files) {
      if (!isUsableFile(*f)) throw Error("片段产物未完整生成: " + seg.id);
    }
  }
  if (speech == 0) throw Error("没有配音片段");

  return mergeFullCloneResults(std::vector<SubtitleItem>(project.subtitles.begin(), project.subtitles.end()), segments);
}

namespace {

// The caller hands errno over as a value, since building the message could overwrite it. ENOENT
// gets the sentinel so that callers can tell a missing file from other failures.
Error errnoError(const char* op, const fs::path& path, int err) {
  Error e(std::string(op) + " " + path.string() + ": " + std::strerror(err));
  if (err == ENOENT) e.with(ErrFileNotExist);
  return e;
}

struct timespec statMtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw errnoError("stat", path, errno);
  return st.st_mtim;
}

// Strictly later: equal times give false, and nanoseconds decide only within the same second.
bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The one-time copy of project.json from before the first recovery; an existing copy is kept.
void keepRecoveryBackup(const fs::path& backup, const std::string& bytes) { writeNewFileAtomic(backup, bytes, 0600); }

}  // namespace

bool DubbingService::RecoverCompletedLocalDubbing(Project& project) {
  if (project.status != kStatusFailed || project.subtitles.empty()) return false;
  // One line with dubbed audio is enough to decline, so existing dubbing is not overwritten.
  for (const auto& line : project.subtitles) {
    if (!line.cloneAudioPath.empty() || !line.cloneAudioAdjustPath.empty()) return false;
  }
  if (!projectManager_) throw Error("dubbing service has no project store");

  const fs::path dir = projectManager_->EnsureProjectDirectory(project.id);
  const fs::path projectFile = dir / "project.json";
  const fs::path resultFile = dir / kTranslationFile;
  const struct timespec projectTime = statMtime(projectFile);
  struct timespec resultTime {};
  try {
    resultTime = statMtime(resultFile);
  } catch (const std::exception&) {
    // A result file that cannot be examined means nothing to recover, whereas the same failure on
    // project.json above is thrown.
    return false;
  }
  // Results no newer than the project record cannot be told apart from those of an earlier state,
  // so they are not used.
  if (!laterThan(resultTime, projectTime)) return false;

  const std::string result = readStoreFile(resultFile);
  std::vector<SubtitleItem> merged;
  try {
    merged = completedLocalDubbing(project, result);
  } catch (const std::exception& e) {
    // Incomplete or changed results are an ordinary outcome here: the reason is logged and the
    // project stays failed.
    log_("[DubbingRecovery] project=" + project.id + " 暂不恢复: " + e.what());
    return false;
  }

  const std::string original = readStoreFile(projectFile);
  // The backup is made from the same bytes that are decoded next, and a failure to write it stops
  // the recovery before anything is applied.
  keepRecoveryBackup(dir / kRecoveryBackupFile, original);
  Project fresh = decodeProject(original);
  // Counted now because the next call moves merged away.
  const size_t count = merged.size();
  ApplyDubbingResults(fresh, std::move(merged));
  // Assigned last, so an exception from decoding or applying leaves the caller's project as it
  // was.
  project = std::move(fresh);
  log_("[DubbingRecovery] project=" + project.id +
       " 已从完整 translation.json 恢复配音及轨道: segments=" + std::to_string(count));
  return true;
}

}  // namespace tarvio
