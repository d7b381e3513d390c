/*
 * Judges whether a project's dubbing is complete and whether it has changed. One check throws a
 * readable list of lines with unusable media, another condenses the lines, settings and file facts
 * into a hash, and the last reads the project's status and step records without touching the disk.
 * The first two skip background-music lines and share the helpers that choose a line's audio and
 * video. Files are compared by path, size and modification time, not by content.
 */
#include "dubbing/dubbing_series_checks.h"
#include "util/hex.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "config/engine_table.h"
#include "dubbing/duration_review.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// The adjusted file wins over the raw clone whenever its path is set, even if that file is gone
// from disk.
const std::string& dubbedAudio(const SubtitleItem& line) {
  return line.cloneAudioAdjustPath.empty() ? line.cloneAudioPath : line.cloneAudioAdjustPath;
}
const std::string& segmentVideo(const SubtitleItem& line) {
  return line.segAdjustVideoPath.empty() ? line.segVideoPath : line.segAdjustVideoPath;
}

struct FileFacts {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// An empty path counts as missing. Seconds and nanoseconds are joined into one number, so 5 s and
// 250 ns become 5000000250.
bool statFile(const std::string& path, FileFacts& out) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.size = static_cast<int64_t>(st.st_size);
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

// Returns an empty text when hashing fails, which DubbingFingerprint passes on as "no
// fingerprint".
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return hexEncode(digest, len);
}

}  // namespace

// Collects the problems of all lines before throwing, with one reason per line: audio is tested
// first, then video, then pending edits.
void ValidateSeriesDubbingMedia(const Project& project) {
  std::vector<std::string> issues;
  for (const auto& line : project.subtitles) {
    if (line.isBgm) continue;
    const std::string& audio = dubbedAudio(line);
    std::string reason;
    if (!isUsableFile(audio)) {
      reason = "配音文件缺失或为空";
    } else if (!isUsableFile(segmentVideo(line))) {
      reason = "视频文件缺失或为空";
    } else if (line.needsRedub) {
      reason = "文案或说话人已修改";
    }
    if (reason.empty()) continue;
    const auto& policy = line.durationPolicy.get();
    // The more specific reason applies only when the line has no audio path at all; a path to a
    // lost file keeps the general one.
    if (audio.empty() && policy.is_object()) {
      auto kind = policy.find("review_kind");
      if (kind != policy.end() && kind->is_string() && kind->get<std::string>() == "reference") {
        reason = "参考音频不可靠，尚未生成配音，请更换该片段参考音频";
      }
    }
    issues.push_back(line.id + ": " + reason);
  }
  if (issues.empty()) return;
  std::string shown;
  // At most six lines are spelled out to keep the message short; the count in front still covers
  // all of them.
  for (size_t i = 0; i < issues.size() && i < 6; ++i) {
    if (i > 0) shown += "；";
    shown += issues[i];
  }
  throw Error(std::to_string(issues.size()) + " 个片段配音产物不完整，已有配音保留，待补配后再对齐字幕（" + shown +
              "）");
}

// A missing file gets its own marker rather than null, so a file that later appears or vanishes
// changes the fingerprint.
OJ dubbingFileFingerprint(const std::string& path) {
  if (path.empty()) return nullptr;
  FileFacts f;
  if (!statFile(path, f)) return OJ::array({path, "missing"});
  return OJ::array({path, f.size, f.mtimeNs});
}

// An empty result means no fingerprint, so callers must not treat two empty results as a match. It
// arises when a line awaits redubbing, its audio or video is missing or empty, no speech lines
// exist, or an exception is thrown.
std::string DubbingFingerprint(const Project& project, const std::string& dubbingModel) {
  try {
    OJ entries = OJ::array();
    for (const auto& line : project.subtitles) {
      if (line.isBgm) continue;
      if (line.needsRedub) return "";
      const std::string& audio = dubbedAudio(line);
      const std::string& video = segmentVideo(line);
      FileFacts a, v;
      if (!statFile(audio, a) || a.size <= 0 || !statFile(video, v) || v.size <= 0) return "";
      // The values are positional: reordering, adding or removing one changes the hash of every
      // project and makes stored fingerprints stop matching.
      entries.push_back(OJ::array({line.id, line.textOriginal, line.textTranslated, line.speakerId, line.startTime,
                                   line.endTime, dubbingFileFingerprint(line.originAudioPath), line.cloneModel, audio,
                                   a.size, a.mtimeNs, video, v.size, v.mtimeNs}));
    }
    if (entries.empty()) return "";
    OJ doc = OJ::array({CanonicalEngineCode(dubbingModel, "clone"), project.srcLang, project.tgtLang, entries,
                        dubbingFileFingerprint(project.videoPath), dubbingFileFingerprint(project.vocalAudioPath),
                        dubbingFileFingerprint(project.bgmAudioPath)});
    return sha256Hex(jsonio::encode(doc));
  } catch (const std::exception&) {
    return "";
  }
}

// A recorded alignment step must have reached an end state, so even a waiting one blocks; a
// project without that step is not held back. Other steps block only when failed, processing or
// blocked.
bool SeriesProjectFinished(const Project& project, bool dubbingStageCounts) {
  if (project.status == kStatusFailed) return false;
  if (auto it = project.analysisSteps.find(kStepDubbingAlignment); it != project.analysisSteps.end()) {
    if (it->second.status != "completed" && it->second.status != "degraded") return false;
  }
  for (const auto& [name, step] : project.analysisSteps) {
    if (step.status == "failed" || step.status == "processing" || step.status == "blocked") return false;
  }
  // With dubbing counted the project status decides; otherwise a completed translation is enough.
  if (dubbingStageCounts) {
    return project.status == kStatusDubbed || project.status == "completed" || project.status == "exported";
  }
  return project.translateStep == "completed";
}

}  // namespace tarvio
