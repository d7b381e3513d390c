/*
 * Turns an item's free-form review policy into one reason text, and builds the rest on that
 * reading: an item needs review exactly when the text is not empty. Before export, the project and
 * the stored translation results are both read this way, and what they show is logged without
 * stopping the export. On load, hydrateDurationReview copies review states from the results onto
 * unchanged items. For the export itself, prepareReviewExportProject works on a copy, putting
 * candidate audio where an item under review has no usable dubbing and moving later items to make
 * room.
 */
#include "dubbing/duration_review.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "dubbing/api_clone_segment.h"
#include "projects/project_manager.h"
#include "util/secret_scrub.h"

namespace tarvio {

namespace {

using J = nlohmann::json;

bool boolKey(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string textKey(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return "";
}

// A policy's status as the hydration sees it: present unless absent or JSON null.
bool hasStatus(const J& policy) {
  if (!policy.is_object()) return false;
  auto it = policy.find("status");
  return it != policy.end() && !it->is_null();
}

}  // namespace

// The order of the tests decides. An accepted advisory policy ends the matter even if
// integrity_required is set; accepted without advisory_only does not, and can still fail the
// integrity test below. An explicit needs_review wins over a passed integrity check.
std::string durationReviewReason(const J& policy) {
  if (!policy.is_object()) return "";
  const std::string status = textKey(policy, "status");
  if (boolKey(policy, "advisory_only") && status == "accepted") return "";
  if (status == "needs_review") {
    const std::string kind = textKey(policy, "review_kind");
    if (kind == "reference") return "参考音频待处理";
    if (kind == "integrity") return "配音完整性建议复核";
    return "时长不匹配待处理";
  }
  if (boolKey(policy, "integrity_required")) {
    auto check = policy.find("integrity_check");
    if (check != policy.end() && check->is_object() && textKey(*check, "status") == "passed") return "";
    return "配音完整性待确认（要求校验但尚未通过）";
  }
  return "";
}

std::string durationReviewReason(const FreeJson& policy) { return durationReviewReason(policy.get()); }
bool durationNeedsReview(const J& policy) { return !durationReviewReason(policy).empty(); }
bool durationNeedsReview(const FreeJson& policy) { return durationNeedsReview(policy.get()); }

// stat follows symbolic links, so the target is what counts. Any stat failure, a denied folder
// included, makes the path unusable instead of raising an error.
bool isUsableFile(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::string itemCandidateAudioPath(const SubtitleItem& item) {
  // Never the review object's "candidate_audio_path": the page saves that object as it likes and
  // no record rule looks into it. A load moves it into the checked field (hydrateDurationReview).
  return item.candidateAudioPath;
}

// The Error is returned, not thrown, as a carrier for the text. Items without a reason are left
// out of both the count and the list.
std::optional<Error> ValidateDurationReview(const Project& project) {
  std::string notes;
  int count = 0;
  for (const auto& item : project.subtitles) {
    std::string reason = durationReviewReason(item.durationPolicy);
    if (reason.empty()) continue;
    if (count++ > 0) notes += ", ";
    notes += item.id + ": " + reason;
  }
  if (count == 0) return std::nullopt;
  return Error("配音提示：" + std::to_string(count) + " 个片段建议复核（" + notes +
               "），不影响导出；超限时保留翻译配音并调整视频时长");
}

void standardLog(const std::string& message) {
  std::fprintf(stderr, "%s\n", scrubSecrets(message).c_str());
  std::fflush(stderr);
}

void ValidateDurationReviewForExport(const Project& project, const ProjectManager& store, const LogFunc& log) {
  // An empty log function cannot be called, so it is replaced by standardLog even when the caller
  // passed one explicitly.
  const LogFunc& out = log ? log : LogFunc(standardLog);
  if (auto advisory = ValidateDurationReview(project)) out(std::string("[ExportReview] ") + advisory->what());

  std::filesystem::path dir;
  try {
    dir = store.EnsureProjectDirectory(project.id);
  } catch (const std::exception& e) {
    throw wrap("导出前无法检查配音状态", e);
  }
  std::string text;
  try {
    text = readStoreFile(dir / kTranslationFile);
  } catch (const std::exception& e) {
    // No result file means there is nothing on disk to report. Other read failures stop the
    // export, because the review state would then be unknown.
    if (isError(e, ErrFileNotExist)) return;
    throw wrap("导出前无法读取 translation.json，暂不能确认配音状态", e);
  }
  std::vector<ApiCloneSegment> segments;
  try {
    segments = parseApiCloneSegments(text);
  } catch (const std::exception& e) {
    throw wrap("导出前无法解析 translation.json，暂不能确认配音状态", e);
  }
  // ValidateDurationReview reads just the id and the policy, so a throwaway project with these two
  // fields is enough to reuse it for the disk results.
  Project scratch;
  scratch.subtitles.setPresent();
  for (const auto& s : segments) {
    SubtitleItem item;
    item.id = s.id;
    item.durationPolicy = s.durationPolicy;
    scratch.subtitles.push_back(std::move(item));
  }
  if (auto advisory = ValidateDurationReview(scratch)) {
    out(std::string("[ExportReview] 磁盘结果提示: ") + advisory->what());
  }
}

void hydrateDurationReview(Project& project, const std::filesystem::path& folder) {
  // Records keep the service's review object as it came, candidate included: the candidate becomes
  // the checked field here, and the store's load hands it to the record rule before anyone reads it.
  for (auto& item : project.subtitles) {
    // Runs before the result file is read, so a candidate named in the record is picked up even
    // when that file is missing. A path already in the checked field is kept.
    if (!item.candidateAudioPath.empty()) continue;
    const J& policy = item.durationPolicy.get();
    if (policy.is_object()) item.candidateAudioPath = textKey(policy, "candidate_audio_path");
  }

  std::vector<ApiCloneSegment> segments;
  try {
    segments = readTranslationSegments(folder);
  } catch (const std::exception&) {
    // A missing or broken result file leaves the review states as the record holds them.
    return;
  }
  std::map<std::string, const ApiCloneSegment*> byId;
  // The pointers refer into segments, which must not change while byId is in use. For a repeated
  // id the last segment wins.
  for (const auto& s : segments) byId[s.id] = &s;

  for (auto& item : project.subtitles) {
    auto it = byId.find(item.id);
    if (it == byId.end()) continue;
    const ApiCloneSegment& s = *it->second;
    // A status the record already holds takes precedence over the one on disk.
    if (hasStatus(item.durationPolicy.get())) continue;
    const J& segPolicy = s.durationPolicy.get();
    if (!hasStatus(segPolicy) && !(segPolicy.is_object() && boolKey(segPolicy, "integrity_required"))) continue;
    // Times are compared exactly. Any edit to text, slot or audio since the result was written
    // means its review no longer describes this item.
    if (item.textOriginal != s.text || item.textTranslated != s.translation || item.startTime != s.start ||
        item.endTime != s.end || item.cloneAudioPath != s.cloneAudioPath) {
      continue;
    }
    item.durationPolicy = s.durationPolicy;
    item.candidateAudioPath = segmentCandidateAudioPath(s);
  }
}

namespace {

std::string seconds3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Tolerance under which a candidate keeps the item's slot.
constexpr double kSlotTolerance = 0.04;

}  // namespace

Project prepareReviewExportProject(const Project& project, const AudioDurationFunc& audioDuration, const LogFunc& log,
                                   const ReviewVideoAdapter& adapter) {
  Project copy = project;
  // shift carries forward from item to item, so they must be visited in time order. The stable
  // sort keeps items with equal starts in their given order.
  std::stable_sort(copy.subtitles.begin(), copy.subtitles.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });

  double shift = 0;
  for (auto& item : copy.subtitles) {
    const double oldStart = item.startTime;
    const double oldEnd = item.endTime;
    // Done before any skip below, so background items and items without review move along too.
    item.startTime += shift;
    item.endTime += shift;
    item.subtitleSlicesStart += shift;
    item.subtitleSlicesEnd += shift;
    for (auto& slice : item.subtitleSlices) {
      slice.start += shift;
      slice.end += shift;
    }

    if (item.isBgm || !durationNeedsReview(item.durationPolicy)) continue;
    if (isUsableFile(item.cloneAudioAdjustPath)) continue;
    if (isUsableFile(item.cloneAudioPath)) {
      // A fitted path takes precedence whenever it is set, so the unusable one is cleared to let
      // the plain dubbing be used.
      item.cloneAudioAdjustPath.clear();
      item.cloneAudioAdjustDuration = 0;
      continue;
    }

    const std::string candidate = itemCandidateAudioPath(item);
    double duration = 0;
    if (isUsableFile(candidate) && audioDuration) {
      try {
        duration = audioDuration(candidate);
      } catch (const std::exception&) {
        duration = 0;
      }
    }
    // Also catches a missing candidate file, no measuring function and a failed measurement, which
    // all leave the duration at 0.
    if (!std::isfinite(duration) || duration <= 0) {
      throw Error("片段 " + item.id + " 没有可用翻译配音，请生成配音或恢复文件；不会自动替换为原声");
    }

    const double diff = duration - (item.endTime - item.startTime);
    if (std::fabs(diff) > kSlotTolerance) {
      if (!adapter) throw Error("片段 " + item.id + " 缺少视频时长适配器");
      // Called while the item still has its old length at its shifted start, so the adapter can
      // compare that slot with the target duration.
      adapter(item, duration);
      item.endTime = item.startTime + duration;
      if (oldEnd > oldStart) {
        // Slices stretch around the item's start. For a slot of 1.0 to 3.0 and a candidate of 2.5
        // s the scale is 1.25, so a slice from 2.0 to 3.0 becomes 2.25 to 3.5.
        const double scale = duration / (oldEnd - oldStart);
        for (auto& slice : item.subtitleSlices) {
          slice.start = (slice.start - item.startTime) * scale + item.startTime;
          slice.end = (slice.end - item.startTime) * scale + item.startTime;
        }
      }
      item.subtitleSlicesEnd = item.endTime;
      // In that example later items start 0.5 s later. A shorter candidate gives a negative diff
      // and pulls them earlier.
      shift += diff;
    }

    // Reached also when the difference is within the tolerance: the slot then stays as it was, but
    // the candidate still becomes the item's audio.
    item.cloneAudioPath = candidate;
    item.cloneAudioAdjustPath.clear();
    item.cloneAudioDuration = duration;
    item.cloneAudioAdjustDuration = duration;
    const J& policy = item.durationPolicy.get();
    std::string candidateText = policy.is_object() ? textKey(policy, "candidate_translation") : "";
    if (!candidateText.empty()) item.textTranslated = candidateText;
    if (log) {
      log("[ExportReview] segment=" + item.id + " 保留完整翻译配音 path=" + candidate +
          " duration=" + seconds3(duration) + "s");
    }
  }
  copy.duration = project.duration + shift;
  return copy;
}

}  // namespace tarvio
