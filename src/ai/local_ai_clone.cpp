// Voice cloning and the central alignment on the local AI server. The clone requests run without a
// client time-out (dubbing a long project takes as long as the server needs); the reply is either
// complete (code 200) or partly held for review (code 409) and is merged back into new lists, so
// the caller's lines never change here.
#include <nlohmann/json.hpp>

#include "ai/local_ai_internal.h"
#include "ai/local_ai_service.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_alignment.h"
#include "dubbing/dubbing_clone_results.h"
#include "dubbing/dubbing_validation.h"
#include "media/media_handover.h"
#include "models/record_id.h"
#include "projects/project_manager.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;
using namespace localai;

namespace {

// One request line in the server's segment form: the ten item fields, every other key empty. The
// server reads the sound files the lines name (relative ones in the project's folder): each one
// that exists is checked as real sound first, and held in `handOvers` to be confirmed around the
// request.
OJ requestSegments(const std::vector<SubtitleItem>& items, const std::string& projectPath,
                   std::vector<MediaHandOver>& handOvers) {
  // The server names each line's files after its id.
  for (const auto& item : items) checkLineIdForService(item.id);
  // Three entries are gathered for each line, so two lines give six, and one call checks them
  // together. A sound file that fails the check throws from here, before anything has been posted.
  std::vector<std::string> read;
  for (const auto& item : items) {
    for (const std::string* path : {&item.originAudioPath, &item.cloneAudioPath, &item.bgmPath}) read.push_back(*path);
  }
  // Appended, not assigned: CloneAllWithGPUWorkflow and cloneOneResults have already put the
  // separated tracks into the same list, and those must be confirmed along with the lines' files.
  for (MediaHandOver& h : checkExistingAudioHandOver(read, projectPath)) handOvers.push_back(std::move(h));
  // Started as an array so that an empty line list is sent as [] and not as null.
  OJ out = OJ::array();
  for (const auto& item : items) {
    // A fresh segment for each line keeps one line's values out of the next. Fields not set below,
    // such as cloneAudioAdjustPath and segVideoPath, go out with their defaults even when the line
    // already has results.
    ApiCloneSegment s;
    s.id = item.id;
    s.start = item.startTime;
    s.end = item.endTime;
    s.text = item.textOriginal;
    s.speaker = item.speakerId;
    s.translation = item.textTranslated;
    s.oriAudioPath = item.originAudioPath;
    s.cloneAudioPath = item.cloneAudioPath;
    s.isBgm = item.isBgm;
    s.bgmPath = item.bgmPath;
    out.push_back(toJson(s));
  }
  return out;
}

// The envelope travels with the decoded segments because CloneAllWithGPUWorkflow still needs the
// code after validation, to choose between the full and the review merge.
struct CloneReply {
  Envelope env;
  std::vector<ApiCloneSegment> segments;
};

// Decodes and validates before any merge can see the segments: an error from validateCloneResponse
// is thrown, so the calling method ends without a result. The code stays in the reply because both
// 200 and 409 can get through.
CloneReply checkedCloneReply(const json& body) {
  CloneReply r;
  r.env = decodeEnvelope(body);
  r.segments = decodeApiCloneSegments(r.env.data);
  if (auto err = validateCloneResponse(r.env.code, r.env.message, r.segments)) throw *err;
  return r;
}

// The server reads the separated tracks of the project's folder by name; a folder the user opened
// may hold anything under those names. Held in `handOvers` as requestSegments holds the lines'.
void prepareMedia(const std::string& projectPath, std::vector<MediaHandOver>& handOvers) {
  // Only the preparation step is wrapped with the "prepare AI media files" context. An error from
  // the sound check below passes on unchanged.
  try {
    ensureCanonicalAIMediaFiles(projectPath);
  } catch (const std::exception& e) {
    throw wrap("prepare AI media files", e);
  }
  // Checked after the preparation step, so that the files found under these four names are the
  // ones that step left behind. Both naming pairs are covered.
  for (MediaHandOver& h :
       checkExistingAudioHandOver({"vocal.wav", "bgm.wav", "audio_vocals.wav", "audio_bgm.wav"}, projectPath)) {
    handOvers.push_back(std::move(h));
  }
}

// The request posted with each file it names confirmed to be the one checked, just before the
// server reads them and again once it has.
json postConfirmed(LocalAIService& service, const char* path, const OJ& body, const std::string& workflow,
                   const std::vector<MediaHandOver>& handOvers) {
  // A failure here stops the call before anything is posted.
  confirmHandOvers(handOvers);
  json reply = service.postWithGPUWorkflow(path, body, workflow);
  // A failure here throws the finished reply away: the server may have read something other than
  // the checked file, so its result must not be merged.
  confirmHandOvers(handOvers);
  return reply;
}

// Shared by CloneMany and CloneBySpeaker, whose bodies differ in one key only. The whole line list
// is sent in both cases and the pick says which lines to clone: "target_ids" with ["a","b"], or
// "speaker" with "s1". It also fills `handOvers`, so the body must be built before postConfirmed
// is called.
OJ selectionBody(const std::string& projectPath, const std::vector<SubtitleItem>& segments, const char* pickKey,
                 OJ pick, const std::string& tgtLang, const std::string& model, bool enableFineDubbing,
                 bool refToneEnabled, const std::string& refToneID, bool refEmotionEnabled,
                 const std::string& refEmotionID, std::vector<MediaHandOver>& handOvers) {
  OJ body = OJ::object();
  body["project_path"] = projectPath;
  body["segments"] = requestSegments(segments, projectPath, handOvers);
  body[pickKey] = std::move(pick);
  body["tgt_lang"] = tgtLang;
  // The engine code is put into its canonical form for the "clone" group here, so callers can pass
  // the model as they hold it.
  body["model"] = CanonicalEngineCode(model, "clone");
  body["enable_fine_dubbing"] = enableFineDubbing;
  body["ref_tone_enabled"] = refToneEnabled;
  body["ref_tone_id"] = refToneID;
  body["ref_emotion_enabled"] = refEmotionEnabled;
  body["ref_emotion_id"] = refEmotionID;
  return body;
}

}  // namespace

// The plain form: the same call with an empty workflow name.
std::vector<SubtitleItem> LocalAIService::CloneAll(const CloneAllRequest& req) {
  return CloneAllWithGPUWorkflow("", req);
}

// Validates, checks the media, posts, then merges the reply into a copy of the request's lines. An
// exception at any of these steps leaves the caller with the lines it had.
std::vector<SubtitleItem> LocalAIService::CloneAllWithGPUWorkflow(const std::string& workflow,
                                                                  const CloneAllRequest& req) {
  // Validation comes first, so a rejected request touches no media file and reaches no server. The
  // bare rethrow keeps the exception's own type for the caller; the log entry gets a summary of
  // it.
  try {
    ValidateCloneAllRequest(req);
  } catch (const std::exception& e) {
    log("WARN", "[Dubbing][Validate] clone-all rejected before local AI request",
        {{"stage", "dubbing.validate"}, {"summary", DubbingValidationDebugSummary(e)}});
    throw;
  }
  // One list collects the separated tracks and then the lines' sound files; postConfirmed checks
  // it as a whole before and after the request.
  std::vector<MediaHandOver> handOvers;
  prepareMedia(req.ProjectPath, handOvers);

  OJ body = OJ::object();
  body["project_path"] = req.ProjectPath;
  body["segments"] = requestSegments(req.Segments, req.ProjectPath, handOvers);
  body["src_lang"] = req.SrcLang;
  body["tgt_lang"] = req.TgtLang;
  body["model"] = CanonicalEngineCode(req.Model, "clone");
  body["enable_fine_dubbing"] = req.EnableFineDubbing;
  body["enable_lipsync"] = req.EnableLipsync;
  body["defer_subtitle_alignment"] = req.DeferSubtitleAlignment;
  body["resume_existing"] = req.ResumeExisting;
  // Follows the same flag as "defer_subtitle_alignment" above: a caller that defers the alignment
  // also gets best-effort references, and the two cannot be set apart.
  body["reference_best_effort"] = req.DeferSubtitleAlignment;

  CloneReply reply = checkedCloneReply(postConfirmed(*this, "/api/process/clone-all", body, workflow, handOvers));
  // Code 409 means that part of the result is held for review, so the review merge is used. Past
  // checkedCloneReply any other code takes the full merge.
  if (reply.env.code == 409) return mergeReviewCloneResults(req.Segments, reply.segments);
  return mergeFullCloneResults(req.Segments, reply.segments);
}

// Clones one line but sends the whole list, and returns the whole list with the target's result
// merged in. CloneOne picks the single line out of it.
std::vector<SubtitleItem> LocalAIService::cloneOneResults(const CloneOneRequest& req) {
  // Checked before any media work, since the server names the line's files after this id.
  checkLineIdForService(req.TargetID);
  std::vector<MediaHandOver> handOvers;
  prepareMedia(req.ProjectPath, handOvers);

  OJ body = OJ::object();
  body["project_path"] = req.ProjectPath;
  body["segments"] = requestSegments(req.Segments, req.ProjectPath, handOvers);
  // The target's current text, times and speaker are sent beside the segment list, and the flags
  // further down tell the server which of them were changed.
  body["target_id"] = req.TargetID;
  body["allow_duration_rewrite"] = req.AllowDurationRewrite;
  body["tgt_lang"] = req.TgtLang;
  body["model"] = CanonicalEngineCode(req.Model, "clone");
  body["speaker_id"] = req.SpeakerID;
  body["text_original"] = req.TextOriginal;
  body["text_translated"] = req.TextTranslated;
  body["start_time"] = req.StartTime;
  body["end_time"] = req.EndTime;
  body["is_text_original_modified"] = req.IsTextOriginalModified;
  body["is_text_translated_modified"] = req.IsTextTranslatedModified;
  body["is_start_time_modified"] = req.IsStartTimeModified;
  body["is_end_time_modified"] = req.IsEndTimeModified;
  body["is_speaker_modified"] = req.IsSpeakerModified;
  body["enable_fine_dubbing"] = req.EnableFineDubbing;
  body["enable_lipsync"] = req.EnableLipsync;
  body["ref_tone_enabled"] = req.RefToneEnabled;
  body["ref_tone_id"] = req.RefToneID;
  body["ref_emotion_enabled"] = req.RefEmotionEnabled;
  body["ref_emotion_id"] = req.RefEmotionID;

  CloneReply reply = checkedCloneReply(postConfirmed(*this, "/api/process/clone-one", body, "", handOvers));
  // Points into reply.segments, which must stay alive and unchanged until the log entry below is
  // written. If an id occurs twice, the first segment is the one logged.
  const ApiCloneSegment* target = nullptr;
  for (const auto& s : reply.segments) {
    if (s.id == req.TargetID) {
      target = &s;
      break;
    }
  }
  // A valid reply can still lack the requested line. Throwing here keeps an unchanged list from
  // passing for a successful clone.
  if (!target) throw Error("target ID " + req.TargetID + " not found in clone-one response data");
  const SubtitleItem* line = nullptr;
  for (const auto& item : req.Segments) {
    if (item.id == req.TargetID) {
      line = &item;
      break;
    }
  }
  if (!line) {
    log("ERROR", "[CloneOne] Target ID " + req.TargetID + " not found in request segments", nullptr);
    throw Error("target ID " + req.TargetID + " not found in request segments");
  }
  // Logged before the merge, while the request's line still holds the old clone path, so the entry
  // shows the old and the new path side by side.
  log("INFO", "[CloneOne] Updating segment " + req.TargetID,
      {{"old_clone_path", line->cloneAudioPath},
       {"new_clone_path", target->cloneAudioPath},
       {"new_clone_adjust_path", target->cloneAudioAdjustPath},
       {"seg_video_path", target->segVideoPath},
       {"seg_adjust_video_path", target->segAdjustVideoPath},
       {"bgm_path", target->bgmPath}});

  // Gets the target id as well as the reply's full segment list, unlike the merges for several
  // lines.
  return mergeSingleCloneResults(req.Segments, reply.segments, req.TargetID);
}

// Returns a copy of the target line out of the merged list, for callers that do not need the other
// lines.
SubtitleItem LocalAIService::CloneOne(const CloneOneRequest& req) {
  std::vector<SubtitleItem> merged = cloneOneResults(req);
  // The merge keeps every request line, and cloneOneResults made sure the target is one of them.
  for (const auto& item : merged) {
    if (item.id == req.TargetID) return item;
  }
  throw Error("target ID " + req.TargetID + " not found in request segments");
}

// Clones the lines named by id. The reply goes through the review merge whatever its code, so
// unlike CloneAllWithGPUWorkflow there is no branch on 409.
std::vector<SubtitleItem> LocalAIService::CloneMany(const std::string& projectPath,
                                                    const std::vector<SubtitleItem>& segments,
                                                    const std::vector<std::string>& targetIDs,
                                                    const std::string& tgtLang, const std::string& model,
                                                    bool enableFineDubbing, bool refToneEnabled,
                                                    const std::string& refToneID, bool refEmotionEnabled,
                                                    const std::string& refEmotionID) {
  // The ids are checked apart from the lines: they arrive as a separate list and are sent under
  // their own key.
  checkLineIdsForService(targetIDs);
  std::vector<MediaHandOver> handOvers;
  OJ body = selectionBody(projectPath, segments, "target_ids", OJ(targetIDs), tgtLang, model, enableFineDubbing,
                          refToneEnabled, refToneID, refEmotionEnabled, refEmotionID, handOvers);
  CloneReply reply = checkedCloneReply(postConfirmed(*this, "/api/process/clone-many", body, "", handOvers));
  return mergeReviewCloneResults(segments, reply.segments);
}

// Clones the lines of one speaker. The server does the selecting: the list is sent unfiltered with
// the speaker id beside it, and the review merge brings the returned segments back into a copy of
// that list.
std::vector<SubtitleItem> LocalAIService::CloneBySpeaker(const std::string& projectPath,
                                                         const std::vector<SubtitleItem>& segments,
                                                         const std::string& speakerID, const std::string& tgtLang,
                                                         const std::string& model, bool enableFineDubbing,
                                                         bool refToneEnabled, const std::string& refToneID,
                                                         bool refEmotionEnabled, const std::string& refEmotionID) {
  std::vector<MediaHandOver> handOvers;
  OJ body = selectionBody(projectPath, segments, "speaker", OJ(speakerID), tgtLang, model, enableFineDubbing,
                          refToneEnabled, refToneID, refEmotionEnabled, refEmotionID, handOvers);
  CloneReply reply = checkedCloneReply(postConfirmed(*this, "/api/process/clone-by-speaker", body, "", handOvers));
  return mergeReviewCloneResults(segments, reply.segments);
}

// Runs the central alignment on the server. The project's lines are not put into the body here;
// the server gets the project's folder, the target language and the session id. The reply is then
// combined with `project`, which is const and stays as it was.
std::pair<std::vector<SubtitleItem>, std::string> LocalAIService::AlignDubbing(const ProjectManager& store,
                                                                               const Project& project,
                                                                               const std::string& sessionID) {
  // Makes sure the folder exists before its path is handed to the server.
  const auto folder = store.EnsureProjectDirectory(project.id);
  json reply =
      postWithGPUWorkflow(kAlignDubbingPath, alignDubbingRequestBody(folder.string(), project.tgtLang, sessionID), "");
  return alignDubbingResult(project, decodeAlignDubbingReply(reply));
}

// Ends the alignment session with this id on the server. A reply that is not a JSON object still
// throws, as does a failed request.
void LocalAIService::CloseDubbingAlignment(const std::string& sessionID) {
  json reply = postWithGPUWorkflow(kCloseDubbingAlignmentPath, closeDubbingAlignmentRequestBody(sessionID), "");
  decodeEnvelope(reply);  // only a decoding failure counts; the code is not checked
}

}  // namespace tarvio
