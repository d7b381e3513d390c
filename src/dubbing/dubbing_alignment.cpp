/*
 * Builds the alignment request bodies, decodes the reply and turns it into project lines. Decoding
 * checks only JSON types; whether the alignment succeeded is judged afterwards in
 * alignDubbingResult, which then hands the segments to the full clone merge. Failures at either
 * stage are thrown, and the project itself is only read.
 */
#include "dubbing/dubbing_alignment.h"

#include <nlohmann/json.hpp>

#include "dubbing/dubbing_clone_results.h"
#include "util/errors.h"

namespace tarvio {

nlohmann::ordered_json alignDubbingRequestBody(const std::string& projectFolder, const std::string& tgtLang,
                                               const std::string& sessionId) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project_path"] = projectFolder;
  j["tgt_lang"] = tgtLang;
  j["session_id"] = sessionId;
  return j;
}

nlohmann::ordered_json closeDubbingAlignmentRequestBody(const std::string& sessionId) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = sessionId;
  return j;
}

AlignDubbingReply decodeAlignDubbingReply(const nlohmann::json& body) {
  AlignDubbingReply r;
  // A null body gives the default reply, whose code 0 is later refused by alignDubbingResult.
  if (body.is_null()) return r;
  if (!body.is_object()) throw Error("json: cannot decode alignment reply: not an object");
  if (auto it = body.find("code"); it != body.end() && !it->is_null()) {
    if (!(it->is_number_integer() || it->is_number_unsigned())) {
      throw Error("json: cannot decode field code of the alignment reply: not an integer");
    }
    r.code = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = body.find("message"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("json: cannot decode field message of the alignment reply: not a string");
    r.message = it->get<std::string>();
  }
  if (auto it = body.find("alignment_status"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) {
      throw Error("json: cannot decode field alignment_status of the alignment reply: not a string");
    }
    r.alignmentStatus = it->get<std::string>();
  }
  // A null data value decodes to an empty list, the same as an absent key.
  if (auto it = body.find("data"); it != body.end()) r.data = decodeApiCloneSegments(*it);
  return r;
}

std::pair<std::vector<SubtitleItem>, std::string> alignDubbingResult(const Project& project,
                                                                     const AlignDubbingReply& reply) {
  if (reply.code != 200) throw Error("字幕对齐失败: " + reply.message);
  if (reply.alignmentStatus != "completed" && reply.alignmentStatus != "degraded") {
    throw Error("字幕对齐未返回有效完成状态");
  }
  // The merge returns one line per segment, so an empty reply would otherwise yield no lines and
  // lose the existing dubbing. A project without lines may accept an empty reply.
  if (reply.data.empty() && !project.subtitles.empty()) throw Error("字幕对齐返回为空，已有配音保留");
  std::vector<SubtitleItem> lines(project.subtitles.begin(), project.subtitles.end());
  return {mergeFullCloneResults(lines, reply.data), reply.alignmentStatus};
}

}  // namespace tarvio
