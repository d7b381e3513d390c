/*
 * Re-runs speech generation for single lines, a chosen set of lines or one speaker's lines, and
 * writes the outcome back into the stored project. RegenerateSegment does the work for one line:
 * it picks a model, stores the user's edits, asks the AI service for new audio, refreshes clips
 * and tracks, and saves again. SegmentRedubbing wraps it with loading the project, resolving the
 * service and sending events, while selections and speakers go through cloneSelection, which hands
 * the whole job to the local service in one call. Its host must carry a project store, and
 * serviceForProject must be set before a re-dub method is called; otherwise those methods throw.
 * Events are sent only after the related save has succeeded.
 */
#include "analysis/segment_redub.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "ai/ai_service_json.h"
#include "ai/local_ai_service.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_timeline.h"
#include "media/ffmpeg_wrapper.h"
#include "projects/project_manager.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

// Writes the same keys that fromJson reads, so a new field has to be added to both. Only the model
// is left out when empty; false flags and zero times are written as they are.
nlohmann::ordered_json toJson(const RegenerateSegmentRequest& v) {
  OJ j = OJ::object();
  if (!v.Model.empty()) j["model"] = v.Model;
  j["allowDurationRewrite"] = v.AllowDurationRewrite;
  j["textOriginal"] = v.TextOriginal;
  j["textTranslated"] = v.TextTranslated;
  j["startTime"] = v.StartTime;
  j["endTime"] = v.EndTime;
  j["speakerId"] = v.SpeakerID;
  j["isTextOriginalModified"] = v.IsTextOriginalModified;
  j["isTextTranslatedModified"] = v.IsTextTranslatedModified;
  j["isStartTimeModified"] = v.IsStartTimeModified;
  j["isEndTimeModified"] = v.IsEndTimeModified;
  j["isSpeakerModified"] = v.IsSpeakerModified;
  j["serviceMode"] = v.ServiceMode;
  j["enableFineDubbing"] = v.EnableFineDubbing;
  j["enableLipsync"] = v.EnableLipsync;
  j["refToneEnabled"] = v.RefToneEnabled;
  j["refToneId"] = v.RefToneID;
  j["refEmotionEnabled"] = v.RefEmotionEnabled;
  j["refEmotionId"] = v.RefEmotionID;
  return j;
}

// The type name in `r` goes to each reader along with the key, so both must stay in line with the
// struct and with the keys toJson writes.
void fromJson(const nlohmann::ordered_json& j, RegenerateSegmentRequest& out) {
  const char* r = "RegenerateSegmentRequest";
  aijson::requireObject(j, r);
  aijson::readString(j, r, "model", out.Model);
  aijson::readBool(j, r, "allowDurationRewrite", out.AllowDurationRewrite);
  aijson::readString(j, r, "textOriginal", out.TextOriginal);
  aijson::readString(j, r, "textTranslated", out.TextTranslated);
  aijson::readDouble(j, r, "startTime", out.StartTime);
  aijson::readDouble(j, r, "endTime", out.EndTime);
  aijson::readString(j, r, "speakerId", out.SpeakerID);
  aijson::readBool(j, r, "isTextOriginalModified", out.IsTextOriginalModified);
  aijson::readBool(j, r, "isTextTranslatedModified", out.IsTextTranslatedModified);
  aijson::readBool(j, r, "isStartTimeModified", out.IsStartTimeModified);
  aijson::readBool(j, r, "isEndTimeModified", out.IsEndTimeModified);
  aijson::readBool(j, r, "isSpeakerModified", out.IsSpeakerModified);
  aijson::readString(j, r, "serviceMode", out.ServiceMode);
  aijson::readBool(j, r, "enableFineDubbing", out.EnableFineDubbing);
  aijson::readBool(j, r, "enableLipsync", out.EnableLipsync);
  aijson::readBool(j, r, "refToneEnabled", out.RefToneEnabled);
  aijson::readString(j, r, "refToneId", out.RefToneID);
  aijson::readBool(j, r, "refEmotionEnabled", out.RefEmotionEnabled);
  aijson::readString(j, r, "refEmotionId", out.RefEmotionID);
}

// Walks down the candidates and stops at the first that is set, so the AI service is asked for its
// list only when neither the request nor any record in the project names a model. For example, a
// blank request, a line without a model and a project default of "x" give the engine code of "x"
// without a call to GetModels.
std::string chooseRedubModel(const std::string& requested, const SubtitleItem& line, const Project& project,
                             IAIService& ai) {
  std::string chosen;
  // Blank is tested on the trimmed text, so a request made only of spaces falls through to the
  // line's own model.
  if (!gostr::trimSpace(requested).empty()) {
    chosen = CanonicalEngineCode(requested, "clone");
  } else if (!line.cloneModel.empty()) {
    chosen = line.cloneModel;
  } else if (!project.defaultCloneModel.empty()) {
    chosen = project.defaultCloneModel;
  } else {
    // The project's lines are searched in list order, so the first one with a model decides even
    // if later lines use another.
    for (const SubtitleItem& other : project.subtitles) {
      if (!other.cloneModel.empty()) {
        chosen = other.cloneModel;
        break;
      }
    }
    if (chosen.empty()) {
      try {
        std::vector<Model> models = ai.GetModels(project.tgtLang);
        if (!models.empty()) chosen = models.front().ID;
      } catch (const std::exception&) {
        // No list: the request goes out without a model and the server decides.
      }
    }
  }
  // An empty choice is returned as it is and not run through the engine table, so the caller can
  // tell that no model was found.
  return chosen.empty() ? chosen : CanonicalEngineCode(chosen, "clone");
}

namespace {

// The original* fields hold the values the present audio was made from; RegenerateSegment resets
// them after each successful clone. Times are compared exactly, so even a tiny shift counts as a
// difference.
bool differsFromBaseline(const SubtitleItem& line) {
  return line.textOriginal != line.originalTextOriginal || line.textTranslated != line.originalTextTranslated ||
         line.startTime != line.originalStartTime || line.endTime != line.originalEndTime ||
         line.speakerId != line.originalSpeakerId;
}

// Takes the first positive duration in order of preference: adjusted audio, adjusted video piece,
// plain audio, plain video piece. With only a plain audio duration of 2.4 on a line from 10 to 13
// the clip lasts 2.4; with no duration known it lasts the line's span, 3.
double clipDuration(const SubtitleItem& line) {
  for (double d :
       {line.cloneAudioAdjustDuration, line.segAdjustVideoDuration, line.cloneAudioDuration, line.segVideoDuration}) {
    if (d > 0) return d;
  }
  return line.endTime - line.startTime;
}

// The adjusted background piece wins over the plain one. The result refers to a member of `line`,
// so it must not be kept longer than the line itself.
const std::string& bgmSource(const SubtitleItem& line) {
  return line.bgmAdjustPath.empty() ? line.bgmPath : line.bgmAdjustPath;
}

// Adds a new clip and does not look for an existing one, so the caller must first make sure that
// the line has no dubbing clip; otherwise the line would get a second one.
void placeDubbingClip(Project& project, const SubtitleItem& line, const std::string& audio, double duration,
                      const LogFunc& log) {
  // The track id is built from the speaker id and the track name from the speaker's name, falling
  // back to the id. A line without either goes to the "default" track.
  const std::string speaker = line.speakerId.empty() ? std::string("default") : line.speakerId;
  const std::string trackId = kTrackDubPrefix + speaker;
  const std::string trackName = DubbingTrackName(
      !line.speakerName.empty() ? line.speakerName : (!line.speakerId.empty() ? line.speakerId : "default"));
  Clip clip;
  clip.id = "clip_dub_" + line.id;
  clip.type = "dubbing";
  clip.speed = 1;
  clip.sourceId = line.id;
  clip.sourceUrl = audio;
  clip.startTime = line.startTime;
  clip.duration = duration;
  for (Track& track : project.tracks) {
    // A match on either id or name is enough. A track with a different id but the expected name is
    // therefore reused, and no second track with the same name is created.
    if (track.id == trackId || track.name == trackName) {
      track.clips.push_back(clip);
      log("[RegenerateSegment] Added clip to existing track: " + track.name);
      return;
    }
  }
  Track track;
  track.id = trackId;
  track.name = trackName;
  track.type = "audio";
  track.clips.push_back(clip);
  project.tracks.push_back(std::move(track));
  log("[RegenerateSegment] Created new dubbing track: " + trackName);
}

}  // namespace

// Works on the first track with the background music name and does nothing when the project has
// none. The clip always spans the line's own times, not the length of the dubbed audio, so a line
// from 10 to 13 gives a clip of 3 even if its speech lasts 2.4.
void updateBGMClip(Project& project, const std::string& lineId, const SubtitleItem& line) {
  for (Track& track : project.tracks) {
    if (track.name != "背景音乐") continue;
    for (Clip& clip : track.clips) {
      // Clips are tied to lines by sourceId. The first match is updated in place and ends the
      // search, so calling this again for the same line does not add another clip.
      if (clip.sourceId != lineId) continue;
      clip.sourceUrl = bgmSource(line);
      clip.startTime = line.startTime;
      clip.duration = line.endTime - line.startTime;
      return;
    }
    Clip clip;
    clip.id = "clip_bgm_" + lineId;
    clip.trackId = track.id;
    clip.type = "audio";
    clip.color = "bg-gray-500";
    clip.wave = true;
    clip.startTime = line.startTime;
    clip.duration = line.endTime - line.startTime;
    clip.sourceId = lineId;
    clip.sourceUrl = bgmSource(line);
    track.clips.push_back(std::move(clip));
    return;
  }
}

// Runs in fixed steps: edits into the copy, first save, clone request, result into the copy, clips
// and tracks, second save. `project` is replaced by the stored record after each successful save,
// so pointers and references into it taken by a caller beforehand are no longer valid afterwards.
SubtitleItem RegenerateSegment(ProjectManager& store, const LogFunc& logFn, Project& project,
                               const std::string& projectId, const std::string& lineId, IAIService& ai,
                               const RegenerateSegmentRequest& req) {
  // The log is called without a check further down, so an empty function is swapped for one that
  // can be called.
  const LogFunc log = logFn ? logFn : noLog();
  const std::filesystem::path folder = store.EnsureProjectDirectory(projectId);
  // Both saves merge their change into the record as stored: the clone may take long.
  Project base = project;
  // Returns a pointer into the current subtitle list. It has to be called again whenever `project`
  // or its list is replaced, because the old pointer then refers to elements that are gone.
  auto findLine = [&]() -> SubtitleItem* {
    for (SubtitleItem& s : project.subtitles) {
      if (s.id == lineId) return &s;
    }
    return nullptr;
  };
  SubtitleItem* found = findLine();
  if (!found) throw Error("subtitle " + lineId + " not found");

  const std::string model = chooseRedubModel(req.Model, *found, project, ai);

  SubtitleItem& edited = *found;
  // Only fields flagged as modified are taken over. The request also carries values for the
  // others, and copying those would overwrite newer stored values with what the page happened to
  // hold.
  if (req.IsTextOriginalModified) edited.textOriginal = req.TextOriginal;
  if (req.IsTextTranslatedModified) edited.textTranslated = req.TextTranslated;
  if (req.IsStartTimeModified) edited.startTime = req.StartTime;
  if (req.IsEndTimeModified) edited.endTime = req.EndTime;
  if (req.IsSpeakerModified) edited.speakerId = req.SpeakerID;
  // Until new speech is applied the stored line's audio still says the old text: keep it marked.
  if (hasDubbedAudio(edited) && differsFromBaseline(edited)) edited.needsRedub = true;

  // Moves the line's existing clips at once, so the timeline stored before the clone already shows
  // the edits. This covers clips on every track that carry the line's id, whereas the text is
  // changed on overlay tracks only.
  for (Track& track : project.tracks) {
    for (Clip& clip : track.clips) {
      if (clip.sourceId != lineId) continue;
      if (track.type == "overlay" && req.IsTextTranslatedModified) clip.text = edited.textTranslated;
      if (req.IsStartTimeModified) clip.startTime = edited.startTime;
      // A changed start alone also changes the duration, because the end stays where it was:
      // moving the start of a line from 10 to 11 with its end at 13 shortens the clip from 3 to 2.
      if (req.IsStartTimeModified || req.IsEndTimeModified) clip.duration = edited.endTime - edited.startTime;
    }
  }
  // A failure here is only logged and the re-dub goes on. `base` then keeps the state from before
  // the edits, so the second save still sees them as changes. After success `base` moves up to the
  // stored record, and the second save carries only what the clone added.
  try {
    project = store.ApplyProjectChange(base, project, ChangeOwner::User);
    base = project;
  } catch (const std::exception& e) {
    log("[RegenerateSegment] Could not store the edits of " + lineId + " before re-dubbing: " + e.what());
  }
  // The save may have replaced the whole list, so `edited` must not be used from here on. The line
  // is looked up again, and the run stops if the merged record no longer has it.
  found = findLine();
  if (!found) throw Error("subtitle " + lineId + " not found");
  SubtitleItem& line = *found;

  CloneOneRequest clone;
  clone.AllowDurationRewrite = req.AllowDurationRewrite;
  clone.ProjectPath = folder.string();
  // The request carries the complete line list along with the target's id, not just the one line,
  // and takes it after the edits were merged.
  clone.Segments.assign(project.subtitles.begin(), project.subtitles.end());
  clone.TargetID = lineId;
  clone.TgtLang = project.tgtLang;
  clone.Model = model;
  clone.SpeakerID = line.speakerId;
  clone.TextOriginal = line.textOriginal;
  clone.TextTranslated = line.textTranslated;
  clone.StartTime = line.startTime;
  clone.EndTime = line.endTime;
  // The flags come from the request, not from a new comparison, so the service sees what the
  // caller declared as changed even though the edits are already in the lines.
  clone.IsTextOriginalModified = req.IsTextOriginalModified;
  clone.IsTextTranslatedModified = req.IsTextTranslatedModified;
  clone.IsStartTimeModified = req.IsStartTimeModified;
  clone.IsEndTimeModified = req.IsEndTimeModified;
  clone.IsSpeakerModified = req.IsSpeakerModified;
  clone.EnableFineDubbing = req.EnableFineDubbing;
  clone.EnableLipsync = req.EnableLipsync;
  clone.RefToneEnabled = req.RefToneEnabled;
  clone.RefToneID = req.RefToneID;
  clone.RefEmotionEnabled = req.RefEmotionEnabled;
  clone.RefEmotionID = req.RefEmotionID;

  SubtitleItem result;
  bool haveResult = false;
  // The two kinds of service answer differently. The local one returns the full list, which
  // replaces the project's lines, so changes it made to neighbours are kept too. Any other service
  // returns one line, which counts only if its id is the requested one.
  if (auto* local = dynamic_cast<LocalAIService*>(&ai)) {
    std::vector<SubtitleItem> merged = local->cloneOneResults(clone);
    for (const SubtitleItem& s : merged) {
      if (s.id == lineId) {
        result = s;
        // The line is copied out before the list is moved into the project, so `result` stays
        // valid on its own.
        haveResult = true;
        break;
      }
    }
    if (haveResult) project.subtitles = NullableList<SubtitleItem>(std::move(merged));
  } else {
    result = ai.CloneOne(clone);
    haveResult = result.id == lineId;
  }
  // Stops before any clone data is saved. Edits stored by the first save remain, along with the
  // re-dub mark if one was set.
  if (!haveResult) throw Error("单片重生成响应缺少目标片段 " + lineId);

  const std::string audio = itemDubbedAudio(result);
  if (!audio.empty()) {
    // The model that was asked for is recorded first, then replaced if the service names another
    // one in its duration policy. The line thus shows the model reported for its audio, and later
    // re-dubs of it start from that model.
    result.cloneModel = model;
    if (const json& policy = result.durationPolicy.get(); policy.is_object()) {
      auto it = policy.find("model");
      if (it != policy.end() && it->is_string() && !it->get<std::string>().empty()) {
        result.cloneModel = CanonicalEngineCode(it->get<std::string>(), "clone");
      }
    }
  }
  // The returned values become the new baseline. They are taken from the result and not from the
  // request, so a text that came back different is not seen as an edit next time.
  result.originalTextOriginal = result.textOriginal;
  result.originalTextTranslated = result.textTranslated;
  result.originalStartTime = result.startTime;
  result.originalEndTime = result.endTime;
  result.originalSpeakerId = result.speakerId;
  result.needsRedub = false;

  // Measures the file only if the service gave neither audio duration. The value goes to the
  // adjusted field when an adjusted path is set, else to the plain one. This must run before
  // clipDuration, which would otherwise fall back to a video piece or the line's span; that
  // fallback also applies when measuring fails.
  if (!audio.empty() && result.cloneAudioDuration <= 0 && result.cloneAudioAdjustDuration <= 0) {
    try {
      const double d = NewFFmpegWrapper().GetAudioDuration(audio);
      if (!result.cloneAudioAdjustPath.empty()) {
        result.cloneAudioAdjustDuration = d;
      } else {
        result.cloneAudioDuration = d;
      }
    } catch (const std::exception& e) {
      log("[RegenerateSegment] Could not measure " + audio + ": " + e.what());
    }
  }

  // For a non-local service this is the step that brings the new line into the project. For the
  // local one it overwrites the list's copy, which still lacks the model, baseline and measured
  // duration set above.
  if (SubtitleItem* stored = findLine()) *stored = result;

  const double duration = clipDuration(result);
  bool hadClip = false;
  // Every dubbing clip of the line gets the new audio, start and length, and its speed goes back
  // to 1 so that an earlier stretch is not applied to the new recording.
  for (Track& track : project.tracks) {
    for (Clip& clip : track.clips) {
      if (clip.type != "dubbing" || clip.sourceId != lineId) continue;
      hadClip = true;
      clip.sourceUrl = audio;
      clip.startTime = result.startTime;
      clip.speed = 1;
      clip.duration = duration;
      log("[RegenerateSegment] Updated audio source for " + lineId);
    }
  }
  // A clip is created only when the line had none and there is audio to play. A line without any
  // background piece leaves the music track alone.
  if (!hadClip && !audio.empty()) placeDubbingClip(project, result, audio, duration, log);
  if (!result.bgmAdjustPath.empty() || !result.bgmPath.empty()) updateBGMClip(project, lineId, result);

  std::vector<SubtitleItem> lines(project.subtitles.begin(), project.subtitles.end());
  // An edited start can move the line past its neighbours, so the list is put back in time order
  // before the tracks are rebuilt. The sort is stable, so lines with equal starts keep their
  // order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });
  project.subtitles = NullableList<SubtitleItem>(std::move(lines));
  rebuildSubtitleTrack(project);
  rebuildVocalTrack(project);
  rebuildDubbingTracks(project, log);
  rebuildBGMTrack(project);
  synchronizeDubbedTimeline(project);

  std::vector<std::string> notes;
  std::vector<std::string> trackLines;
  try {
    // The record may have changed while the clone ran, so the merged project can hold lines that
    // the tracks built above don't know. The same rebuild steps are therefore repeated on the
    // merged record, in the same order; a step added above belongs here too.
    project = store.ApplyProjectChange(base, project, ChangeOwner::Job, &notes, [&](Project& merged, const Project&) {
      // Messages are collected instead of logged at once, and cleared at the start of each call.
      // If the callback is run more than once, only the messages of the last run reach the log,
      // and none do if the save fails.
      trackLines.clear();
      const LogFunc collect = [&trackLines](const std::string& m) { trackLines.push_back(m); };
      rebuildSubtitleTrack(merged);
      rebuildVocalTrack(merged);
      rebuildDubbingTracks(merged, collect);
      rebuildBGMTrack(merged);
      synchronizeDubbedTimeline(merged);
    });
  } catch (const std::exception& e) {
    // Unlike the first save, this one must succeed: the new audio would otherwise be reported as
    // applied while the stored project doesn't refer to it.
    throw wrap("配音结果保存失败", e);
  }
  for (const auto& n : notes) log("[RegenerateSegment] project=" + projectId + " " + n);
  for (const auto& m : trackLines) log(m);
  return result;
}

// ---- the bound operations ----

namespace {

// Turns the host's pointer into a reference, so the operations below need only this one check for
// a missing store.
ProjectManager& storeOf(const PipelineHost& host) {
  if (!host.store) throw Error("project store not available");
  return *host.store;
}

// Joins with single spaces inside brackets: two texts a and b give "[a b]", and an empty list
// gives "[]".
std::string bracketList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " ";
    out += texts[i];
  }
  return out + "]";
}

}  // namespace

// Loads a new copy of the project for each call and leaves saving to RegenerateSegment. Any
// failure passes to the caller before the events go out, so listeners don't hear of a line that
// was not saved.
SubtitleItem SegmentRedubbing::RegenerateSegmentWithParams(const std::string& projectId, const std::string& lineId,
                                                           const RegenerateSegmentRequest& req) {
  host_.logLine("[RegenerateSegment] project=" + projectId + " segment=" + lineId + " mode=" + req.ServiceMode +
                " model=" + req.Model);
  ProjectManager& store = storeOf(host_);
  Project project = store.GetProject(projectId);
  if (!serviceForProject) throw Error("AI service not available");
  std::shared_ptr<IAIService> ai = serviceForProject(projectId, req.ServiceMode);
  SubtitleItem line = RegenerateSegment(store, host_.log, project, projectId, lineId, *ai, req);
  host_.emit("project:updated", projectId);
  host_.emit("segment:updated", toSortedJson(toJson(line)));
  return line;
}

// Resolves the service once and uses it for the whole batch. A failing line doesn't stop the rest.
// With at least one success, only the successes are returned and the collected failures are
// dropped; an empty id list gives an empty result and no error.
std::vector<SubtitleItem> SegmentRedubbing::RegenerateMultipleSegments(const std::string& projectId,
                                                                       const std::vector<std::string>& lineIds,
                                                                       const std::string& mode) {
  ProjectManager& store = storeOf(host_);
  if (!serviceForProject) throw Error("AI service not available");
  std::shared_ptr<IAIService> ai = serviceForProject(projectId, mode);
  Project project = store.GetProject(projectId);
  std::vector<SubtitleItem> done;
  std::vector<std::string> failures;
  for (const std::string& id : lineIds) {
    // This pointer refers into the project's list, which RegenerateSegment replaces. The needed
    // values are therefore copied into the request first, and the pointer is not used after the
    // call.
    const SubtitleItem* line = nullptr;
    for (const SubtitleItem& s : project.subtitles) {
      if (s.id == id) {
        line = &s;
        break;
      }
    }
    if (!line) {
      failures.push_back("subtitle " + id + " not found");
      continue;
    }
    // No model is set, so chooseRedubModel starts with the line's own. The values are those
    // already on the line, so applying them changes no text or time; the flags matter for what the
    // service is told.
    RegenerateSegmentRequest req;
    req.TextOriginal = line->textOriginal;
    req.TextTranslated = line->textTranslated;
    req.StartTime = line->startTime;
    req.EndTime = line->endTime;
    req.SpeakerID = line->speakerId;
    req.ServiceMode = mode;
    // A line with a clone file reports only the fields that differ from its baseline. One without
    // it has nothing to compare with, so both texts are reported as modified to have it treated as
    // new.
    if (!line->cloneAudioPath.empty()) {
      req.IsTextOriginalModified = line->textOriginal != line->originalTextOriginal;
      req.IsTextTranslatedModified = line->textTranslated != line->originalTextTranslated;
      req.IsStartTimeModified = line->startTime != line->originalStartTime;
      req.IsEndTimeModified = line->endTime != line->originalEndTime;
      req.IsSpeakerModified = line->speakerId != line->originalSpeakerId;
    } else {
      req.IsTextOriginalModified = true;
      req.IsTextTranslatedModified = true;
    }
    SubtitleItem result;
    try {
      result = RegenerateSegment(store, host_.log, project, projectId, id, *ai, req);
    } catch (const std::exception& e) {
      failures.push_back("segment " + id + ": " + e.what());
      continue;
    }
    done.push_back(result);
    host_.emit("project:updated", projectId);
    host_.emit("segment:updated", toSortedJson(toJson(result)));
    try {
      // The next line starts from the record as stored now, including changes others made
      // meanwhile. If loading fails, the copy left by RegenerateSegment is used.
      project = store.GetProject(projectId);
    } catch (const std::exception& e) {
      host_.logLine("[RegenerateSegment] Could not reload project " + projectId + ": " + e.what());
    }
  }
  // Thrown only when there was at least one failure and no success, so the message lists the
  // reason for every requested line.
  if (!failures.empty() && done.empty()) throw Error("all regenerations failed: " + bracketList(failures));
  return done;
}

// Shared by the two public selection methods; `bySpeaker` decides whether `speakerId` or `lineIds`
// is used, and the other is ignored. The mode is fixed to "local", because the calls made here
// exist on LocalAIService and not on the general interface the service is returned as.
void SegmentRedubbing::cloneSelection(const std::string& projectId, bool bySpeaker,
                                      const std::vector<std::string>& lineIds, const std::string& speakerId,
                                      const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                                      const std::string& refToneID, bool refEmotionEnabled,
                                      const std::string& refEmotionID) {
  ProjectManager& store = storeOf(host_);
  if (!serviceForProject) throw Error("AI service not available");
  std::shared_ptr<IAIService> ai = serviceForProject(projectId, "local");
  Project project = store.GetProject(projectId);
  const std::filesystem::path folder = store.EnsureProjectDirectory(projectId);
  auto local = std::dynamic_pointer_cast<LocalAIService>(ai);
  if (!local) throw Error("local AI service not available");

  const std::vector<SubtitleItem> lines(project.subtitles.begin(), project.subtitles.end());
  // Holds the ids that this run was asked to dub, and is passed on when the results are applied.
  // For a speaker, background music lines are left out; for a selection, the ids are taken as
  // given and duplicates fall together.
  std::set<std::string> dubbed;
  std::vector<SubtitleItem> results;
  if (bySpeaker) {
    for (const SubtitleItem& s : lines) {
      if (!s.isBgm && s.speakerId == speakerId) dubbed.insert(s.id);
    }
    try {
      results = local->CloneBySpeaker(folder.string(), lines, speakerId, project.tgtLang, model, enableFineDubbing,
                                      refToneEnabled, refToneID, refEmotionEnabled, refEmotionID);
    } catch (const std::exception& e) {
      throw wrap("按说话人克隆失败", e);
    }
  } else {
    dubbed.insert(lineIds.begin(), lineIds.end());
    try {
      results = local->CloneMany(folder.string(), lines, lineIds, project.tgtLang, model, enableFineDubbing,
                                 refToneEnabled, refToneID, refEmotionEnabled, refEmotionID);
    } catch (const std::exception& e) {
      throw wrap("多条克隆失败", e);
    }
  }
  try {
    // `project` is still as loaded, since the service worked on a separate copy of the lines. The
    // saving is left to the dubbing service, and the event follows only if that succeeds.
    NewDubbingService(&store, host_.log).ApplyDubbingResultsToStored(project, std::move(results), {}, &dubbed);
  } catch (const std::exception& e) {
    throw wrap("保存配音结果失败", e);
  }
  host_.emit("project:updated", projectId);
}

void SegmentRedubbing::CloneManySegments(const std::string& projectId, const std::vector<std::string>& lineIds,
                                         const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                                         const std::string& refToneID, bool refEmotionEnabled,
                                         const std::string& refEmotionID) {
  cloneSelection(projectId, false, lineIds, "", model, enableFineDubbing, refToneEnabled, refToneID, refEmotionEnabled,
                 refEmotionID);
}

void SegmentRedubbing::CloneBySpeaker(const std::string& projectId, const std::string& speakerId,
                                      const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                                      const std::string& refToneID, bool refEmotionEnabled,
                                      const std::string& refEmotionID) {
  cloneSelection(projectId, true, {}, speakerId, model, enableFineDubbing, refToneEnabled, refToneID, refEmotionEnabled,
                 refEmotionID);
}

// An active cloud task blocks the reset with an error; without a cloudTaskActive function that
// check is skipped. A project in any state other than dubbing or failed is left untouched, with no
// event and no error, so repeating the call does no harm.
void SegmentRedubbing::CancelDubbing(const std::string& projectId) {
  if (host_.cloudTaskActive && host_.cloudTaskActive(projectId, "clone_all")) throw Error(kCloudDubbingActive);
  ProjectManager& store = storeOf(host_);
  Project project = store.GetProject(projectId);
  if (project.status != kStatusDubbing && project.status != kStatusFailed) return;
  // A reset that did not reach the disk is not reported as done.
  store.UpdateProjectStatus(projectId, kStatusAnalyzed);
  host_.emit("project:status", {{"status", kStatusAnalyzed}, {"projectId", projectId}});
  host_.emit("project:updated", projectId);
}

}  // namespace tarvio
