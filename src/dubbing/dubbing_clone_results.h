#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dubbing/api_clone_segment.h"
#include "models/project.h"
#include "util/errors.h"

// What comes back from the local AI server's clone endpoints: the reply checks (code 409 is a
// complete result whose some segments wait for review) and the merges that turn the server's
// segments back into the project's subtitle items.
namespace tarvio {

// The check of an HTTP 200 body of any clone endpoint: none for code 0 or 200, none for a 409
// whose segments pass validateCloneResponse, otherwise the dubbing-service error.
std::optional<Error> cloneResponseError(std::string_view body);

// The check of a decoded reply: only 200 and 409 with segments, and a 409 only when at least one
// segment needs review.
std::optional<Error> validateCloneResponse(int code, const std::string& message,
                                           const std::vector<ApiCloneSegment>& segments);

// One item per segment, in segment order, each built on the item of the same id (or a new item)
// with the segment applied; an item's moved times keep their distance to its baseline. The given
// items are not changed.
std::vector<SubtitleItem> mergeFullCloneResults(const std::vector<SubtitleItem>& items,
                                                const std::vector<ApiCloneSegment>& segments);
// The full merge, then every item that neither a segment nor a group member names.
std::vector<SubtitleItem> mergeReviewCloneResults(const std::vector<SubtitleItem>& items,
                                                  const std::vector<ApiCloneSegment>& segments);
// The review merge, then the neighbours the server re-timed while dubbing the target get back the
// texts, speaker and time shift the user had given them since they were last dubbed.
std::vector<SubtitleItem> mergeSingleCloneResults(const std::vector<SubtitleItem>& items,
                                                  const std::vector<ApiCloneSegment>& segments,
                                                  const std::string& targetId);

}  // namespace tarvio
