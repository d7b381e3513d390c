#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/free_json.h"
#include "models/project.h"
#include "util/errors.h"
#include "util/log_func.h"

// The duration review: the local AI server marks segments whose dubbed speech needs a human look
// in a free-form duration_policy object. This file holds the one reading of that object that every
// caller uses, the advisory and export checks, the load-time restoration of review states from
// translation.json and the export copy that keeps reviewed segments' full translated dubbing.
namespace tarvio {

class ProjectManager;

// The review reason of a policy, or empty when it needs none. Only JSON booleans and texts count
// (the text "true" is not true); anything but an object has no reason.
std::string durationReviewReason(const nlohmann::json& policy);
std::string durationReviewReason(const FreeJson& policy);
// A policy needs review when it has a reason.
bool durationNeedsReview(const nlohmann::json& policy);
bool durationNeedsReview(const FreeJson& policy);
// The AI client's name for the same test.
inline bool durationPolicyNeedsReview(const nlohmann::json& policy) { return durationNeedsReview(policy); }

// A path that exists, is not a folder and is larger than 0 bytes. An empty path is not usable.
bool isUsableFile(const std::filesystem::path& path);

// The candidate audio of an item: its candidateAudioPath (the checked field), else empty.
std::string itemCandidateAudioPath(const SubtitleItem& item);

// The advisory text listing every item whose policy has a review reason, or none. Never a failure
// by itself: callers decide what it means.
std::optional<Error> ValidateDurationReview(const Project& project);

// Where "[ExportReview]" notes go when the caller gives no log: the process's standard error.
void standardLog(const std::string& message);

// The export gate: logs the advisory notes of the project and of translation.json, and fails only
// when the project folder cannot be resolved or translation.json exists but cannot be read or
// parsed. A missing file passes.
void ValidateDurationReviewForExport(const Project& project, const ProjectManager& store,
                                     const LogFunc& log = standardLog);

// Restores review states from <folder>/translation.json onto items that still match their segment
// exactly and carry no review status of their own. In memory only; never fails.
void hydrateDurationReview(Project& project, const std::filesystem::path& folder);

// Measures an audio file in seconds; throws on failure.
using AudioDurationFunc = std::function<double(const std::string& path)>;
// Fits the picture of one item of the export copy (changed in place) to a new duration; throws.
using ReviewVideoAdapter = std::function<void(SubtitleItem& item, double targetDuration)>;

// The export copy of a project: every reviewed item without usable fitted or plain dubbed audio
// takes its full translated candidate, its slot follows the candidate's duration and later items
// move by the difference. The project itself is never changed. Throws on the first item that
// cannot be exported.
Project prepareReviewExportProject(const Project& project, const AudioDurationFunc& audioDuration, const LogFunc& log,
                                   const ReviewVideoAdapter& adapter);

}  // namespace tarvio
