#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dubbing/api_clone_segment.h"
#include "models/project.h"

// The central alignment of subtitles to the dubbed speech, done by the local AI server: the request
// and reply forms and what a reply means for the project. The HTTP exchange itself belongs to the
// local AI client (AlignDubbing / CloseDubbingAlignment there).
namespace tarvio {

inline constexpr const char* kAlignDubbingPath = "/api/process/align-dubbing";
inline constexpr const char* kCloseDubbingAlignmentPath = "/api/process/align-dubbing/close";

struct AlignDubbingReply {
  int code = 0;
  std::string message;
  std::string alignmentStatus;  // alignment_status
  std::vector<ApiCloneSegment> data;
};

// {project_path, tgt_lang, session_id}.
nlohmann::ordered_json alignDubbingRequestBody(const std::string& projectFolder, const std::string& tgtLang,
                                               const std::string& sessionId);
// {session_id}.
nlohmann::ordered_json closeDubbingAlignmentRequestBody(const std::string& sessionId);

// Decodes the reply body; throws on invalid JSON or wrong types.
AlignDubbingReply decodeAlignDubbingReply(const nlohmann::json& body);

// The lines of a finished alignment (the full merge of the project's lines with the reply's
// segments) and its status ("completed" or "degraded"). Throws "字幕对齐失败: …",
// "字幕对齐返回为空，已有配音保留" or "字幕对齐未返回有效完成状态". The project is not changed.
std::pair<std::vector<SubtitleItem>, std::string> alignDubbingResult(const Project& project,
                                                                     const AlignDubbingReply& reply);

}  // namespace tarvio
