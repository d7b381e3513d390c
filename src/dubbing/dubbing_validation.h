#pragma once
#include <exception>
#include <string>
#include <vector>

#include "models/ai_records.h"
#include "util/errors.h"

// The check every whole-project clone request passes before it leaves the program: all problems
// are collected into one error whose text shows the first, and whose debug line lists them all.
namespace tarvio {

inline constexpr const char* kDubbingInputInvalid = "DUBBING_INPUT_INVALID";
// Carried by every validation error, also through wrapping.
inline const Sentinel ErrDubbingInputInvalid{"DUBBING_INPUT_INVALID"};

struct DubbingValidationIssue {
  int SegmentIndex = -1;  // position in the request's items (background items count); -1: whole request
  std::string SegmentID;  // trimmed id; empty for a whole-request problem
  std::string Field;      // model, id, time, translation, speaker, originAudioPath, segments
  std::string Reason;     // the user-facing reason
};

class DubbingValidationError : public Error {
 public:
  DubbingValidationError(int totalSegments, int speechSegments, std::vector<DubbingValidationIssue> issues);

  int TotalSegments;
  int SpeechSegments;
  std::vector<DubbingValidationIssue> Issues;

  // The user-facing text (also what()).
  std::string ErrorText() const { return message(); }
  // One log line listing every issue.
  std::string DebugSummary() const;

  static std::string userText(const std::vector<DubbingValidationIssue>& issues);
};

// Checks the project path, items and model of a request; throws DubbingValidationError.
void ValidateCloneAllRequest(const CloneAllRequest& request);

// The debug line of the validation error inside the given error (also when it was thrown nested
// inside another), else "code=DUBBING_INPUT_INVALID validation_error_type=<type>".
std::string DubbingValidationDebugSummary(const std::exception& e);
std::string DubbingValidationDebugSummary(const std::exception_ptr& e);

}  // namespace tarvio
