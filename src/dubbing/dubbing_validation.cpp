/*
 * Checks a whole-project clone request in one pass and reports the problems together.
 * ValidateCloneAllRequest collects issues in a list and throws only at the end, so a request with
 * several bad items does not have to be sent again for each one. The exception keeps that list and
 * makes two texts from it: a short one for the user about the first issue, and a log line with all
 * of them. DubbingValidationDebugSummary gets the log line back out of an exception, even when it
 * was nested in another.
 */
#include "dubbing/dubbing_validation.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <typeinfo>

#include "dubbing/duration_review.h"
#include "util/go_strings.h"

namespace tarvio {

// The base class is initialised first, so userText reads the issues before the move into the
// member empties the parameter.
DubbingValidationError::DubbingValidationError(int totalSegments, int speechSegments,
                                               std::vector<DubbingValidationIssue> issues)
    : Error(userText(issues), ErrDubbingInputInvalid),
      TotalSegments(totalSegments),
      SpeechSegments(speechSegments),
      Issues(std::move(issues)) {}

// Static because the constructor calls it before the members exist. With three issues, the first
// at index 4, the text names segment 5 and says that 2 more problems exist.
std::string DubbingValidationError::userText(const std::vector<DubbingValidationIssue>& issues) {
  if (issues.empty()) {
    return std::string(kDubbingInputInvalid) + ": 配音输入检查未通过，请检查字幕和配音设置";
  }
  const auto& first = issues.front();
  std::string place;
  if (first.SegmentIndex < 0) {
    place = "配音设置";
  } else {
    place = "第 " + std::to_string(first.SegmentIndex + 1) + " 个字幕片段";
    if (!first.SegmentID.empty()) place += "（ID: " + first.SegmentID + "）";
  }
  std::string rest;
  if (issues.size() > 1) rest = "，另有 " + std::to_string(issues.size() - 1) + " 个问题";
  return std::string(kDubbingInputInvalid) + ": 配音前检查未通过：" + place + first.Reason + rest +
         "。请在字幕或说话人页面修正后重试";
}

// Indexes stay zero-based here: index=4 is the segment the user text calls 5.
std::string DubbingValidationError::DebugSummary() const {
  std::string entries;
  for (size_t i = 0; i < Issues.size(); ++i) {
    const auto& is = Issues[i];
    if (i > 0) entries += "; ";
    entries += "index=" + std::to_string(is.SegmentIndex) + " id=" + (is.SegmentID.empty() ? "(empty)" : is.SegmentID) +
               " field=" + is.Field + " reason=" + is.Reason;
  }
  return std::string("code=") + kDubbingInputInvalid + " total=" + std::to_string(TotalSegments) +
         " speech=" + std::to_string(SpeechSegments) + " invalid=" + std::to_string(Issues.size()) + " issues=[" +
         entries + "]";
}

void ValidateCloneAllRequest(const CloneAllRequest& request) {
  std::vector<DubbingValidationIssue> issues;
  const int total = static_cast<int>(request.Segments.size());
  int speech = 0;

  // Checked before the items, so a missing model heads the list and is the problem the user sees.
  if (gostr::trimSpace(request.Model).empty()) issues.push_back({-1, "", "model", "未选择配音模型"});

  std::map<std::string, int> firstById;  // trimmed id -> position of its first speech item
  for (int i = 0; i < total; ++i) {
    const SubtitleItem& item = request.Segments[static_cast<size_t>(i)];
    if (item.isBgm) continue;
    ++speech;
    const std::string id = gostr::trimSpace(item.id);

    if (id.empty()) {
      issues.push_back({i, id, "id", "缺少片段 ID"});
    } else if (auto it = firstById.find(id); it != firstById.end()) {
      // The map keeps the first position, so with one id at 0, 2 and 5 both later items are
      // reported against segment 1.
      issues.push_back({i, id, "id", "与第 " + std::to_string(it->second + 1) + " 个字幕片段 ID 重复"});
    } else {
      firstById.emplace(id, i);
    }

    // A start of 0 is valid, while an empty range such as 2.0 to 2.0 is not.
    if (!std::isfinite(item.startTime) || !std::isfinite(item.endTime) || item.startTime < 0 ||
        !(item.startTime < item.endTime)) {
      issues.push_back({i, id, "time", "时间范围无效（结束时间必须晚于开始时间）"});
    }
    if (gostr::trimSpace(item.textTranslated).empty()) issues.push_back({i, id, "translation", "译文为空"});
    if (gostr::trimSpace(item.speakerId).empty()) issues.push_back({i, id, "speaker", "未识别或未选择说话人"});

    const std::string ref = gostr::trimSpace(item.originAudioPath);
    if (ref.empty()) {
      issues.push_back({i, id, "originAudioPath", "缺少原声参考音频"});
    } else {
      std::filesystem::path p(ref);
      if (p.is_relative()) p = std::filesystem::path(request.ProjectPath) / p;
      if (!isUsableFile(p)) issues.push_back({i, id, "originAudioPath", "原声参考音频不存在或为空"});
    }
  }

  // Also reached when the list is empty or holds background items alone.
  if (speech == 0) issues.push_back({-1, "", "segments", "没有可配音的语音片段"});
  if (!issues.empty()) throw DubbingValidationError(total, speech, std::move(issues));
}

namespace {

std::string typeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns malloc memory, so std::free has to release it. The result string is
  // copied out before that happens.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

const DubbingValidationError* findValidation(const std::exception& e) {
  if (auto v = dynamic_cast<const DubbingValidationError*>(&e)) return v;
  return nullptr;
}

std::string fallbackLine(const std::string& type) {
  return std::string("code=") + kDubbingInputInvalid + " validation_error_type=" + type;
}

}  // namespace

std::string DubbingValidationDebugSummary(const std::exception& e) {
  if (auto v = findValidation(e)) return v->DebugSummary();
  // A validation error thrown nested inside another (std::throw_with_nested).
  try {
    // Does nothing when e carries no nested exception; control then falls through to the fallback
    // line for e itself.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    std::string line = DubbingValidationDebugSummary(inner);
    // A fallback line from inside means no validation error was found at any depth, so it is
    // dropped and the outer type is reported instead.
    if (line.rfind(fallbackLine(""), 0) != 0) return line;
  } catch (...) {
  }
  return fallbackLine(typeName(e));
}

std::string DubbingValidationDebugSummary(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is not allowed, so this test must come first.
  if (!e) return fallbackLine("nil");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return DubbingValidationDebugSummary(ex);
  } catch (...) {
    return fallbackLine("unknown");
  }
}

}  // namespace tarvio
