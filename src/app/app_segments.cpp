// Bound methods of subtitle and segment editing: item texts, times, speakers and styles changed on
// the project, and audio segments split, merged, remixed or restored by the local AI server.
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "app/app.h"
#include "app/app_project.h"
#include "dubbing/dubbing_service.h"
#include "models/free_json.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "projects/project_manager.h"
#include "subtitles/subtitle_edit.h"
#include "util/errors.h"

namespace tarvio {

using json = nlohmann::json;

namespace {

// Turns a missing project store into an Error, so the handlers below fail with a message instead
// of dereferencing a null pointer. The reference is borrowed from app.projectManager and does not
// keep the store alive by itself.
ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

// Returns the project by value: handlers work on their own copy, and a change to it reaches the
// store only through a later save. The store lookup sits inside the try, so a missing store gets
// the same "failed to get project" prefix as a failed read.
Project readProject(App& app, const std::string& projectId) {
  try {
    return store(app).GetProject(projectId);
  } catch (const std::exception& e) {
    throw wrap("failed to get project", e);
  }
}

// The folder the service works in. A folder that cannot be had (or an opened one that holds a
// link, or a side file naming a file outside it) stops the step: the service is never handed an
// empty path in its place.
std::string projectFolder(App& app, const std::string& projectId) {
  return store(app).EnsureProjectDirectory(projectId).string();
}

void announce(App& app, const std::string& projectId) { app.emit("project:updated", projectId); }

// Looks the item up in the project passed in, not in the store, so callers must hand over the copy
// that already went through the edit. If no item has the id, only the project event goes out.
void announceSegment(App& app, const Project& project, const std::string& itemId) {
  for (const SubtitleItem& s : project.subtitles) {
    if (s.id == itemId) {
      app.emit("segment:updated", toSortedJson(toJson(s)));
      break;
    }
  }
  announce(app, project.id);
}

// The other language children of the project's family get the speaker of the item with the same id.
void syncSpeakerToSiblings(App& app, const Project& project, const std::string& itemId, const std::string& speakerId,
                           const std::string& speakerName) {
  // The family is named by its parent's id. A child with parentId "A" gives "A", and a project "A"
  // that has language children gives "A" too. A project with neither has no siblings, so nothing
  // is done.
  std::string familyId;
  if (!project.parentId.empty()) {
    familyId = project.parentId;
  } else if (!project.langChildren.empty()) {
    familyId = project.id;
  } else {
    return;
  }
  Project parent;
  try {
    // Read even when the edited project is itself the parent, so the child list is the stored one.
    // A failure is only logged, because the caller has already saved its own edit by then.
    parent = store(app).GetProject(familyId);
  } catch (const std::exception& e) {
    app.log("[SyncSpeaker] Could not load parent project " + familyId + ": " + e.what());
    return;
  }
  for (const LangChild& child : parent.langChildren) {
    // The edited project already carries the new speaker from the caller's own save.
    if (child.projectId == project.id) continue;
    // Each sibling has its own try, so one that cannot be updated does not keep the rest from
    // getting the speaker.
    try {
      store(app).UpdateProjectFields(child.projectId, [&](Project& sibling) {
        for (SubtitleItem& s : sibling.subtitles) {
          if (s.id != itemId) continue;
          s.speakerId = speakerId;
          s.speakerName = speakerName;
          // A dubbed line whose speaker changed no longer matches its audio, as in the project itself.
          recomputeNeedsRedub(s);
          break;
        }
        // Runs even when the sibling has no item with this id.
        applySpeakerNameOverride(sibling, speakerId, speakerName);
      });
    } catch (const std::exception& e) {
      app.log("[SyncSpeaker] Failed to update sibling " + child.projectId + ": " + e.what());
    }
  }
}

}  // namespace

// The handlers hold app by reference, so it must outlive the bindings. In each one the event is
// emitted after the edit call, so an edit that throws announces nothing.
void registerSegmentBindings(App& app) {
  Bindings& b = app.bindings();

  bindMethod(b, "UpdateSubtitle", {"projectId", "subtitleId", "updates"},
             [&app](const std::string& id, const std::string& itemId, const json& changes) {
               Project p = readProject(app, id);
               NewSubtitleEditService(store(app), app.logFunc()).UpdateSubtitle(p, itemId, changes);
               announce(app, id);
             });

  bindMethod(b, "UpdateAllSubtitlesStyle", {"projectId", "style"}, [&app](const std::string& id, const json& style) {
    // The result is dropped on purpose: this read makes an unknown project fail as "failed to get
    // project" rather than as a failed save.
    readProject(app, id);
    try {
      // The style is applied to the project the store hands to the callback, not to a copy read
      // earlier, so other fields are not written back from an older state.
      store(app).UpdateProjectFields(id, [&](Project& p) {
        for (SubtitleItem& s : p.subtitles) ApplyStyleFromMapForProject(p, s.style, style);
      });
    } catch (const std::exception& e) {
      throw wrap("failed to save project", e);
    }
    announce(app, id);
  });

  bindMethod(b, "UpdateSpeaker", {"projectId", "speakerId", "newName"},
             [&app](const std::string& id, const std::string& speakerId, const std::string& newName) {
               // Reads the store directly, so a read error arrives without the "failed to get
               // project" prefix.
               Project p = store(app).GetProject(id);
               NewSubtitleEditService(store(app), app.logFunc()).UpdateSpeaker(p, speakerId, newName);
               announce(app, id);
             });

  bindMethod(b, "UpdateSubtitleSpeakerAcrossLangs", {"projectId", "subtitleId", "speakerId", "speakerName"},
             [&app](const std::string& id, const std::string& itemId, const std::string& speakerId,
                    const std::string& speakerName) {
               Project p = readProject(app, id);
               NewSubtitleEditService(store(app), app.logFunc())
                   .UpdateSubtitle(p, itemId, json{{"speakerId", speakerId}, {"speakerName", speakerName}});
               // The line itself is saved at this point. Store failures in the steps that follow
               // are logged and do not fail the call.
               announce(app, id);
               // An override is recorded only for a real name: id "spk1" with name "Anna" gets
               // one, while "Anna" with "Anna", or an empty id or name, does not.
               if (!speakerId.empty() && !speakerName.empty() && speakerId != speakerName) {
                 applySpeakerNameOverride(p, speakerId, speakerName);
                 try {
                   store(app).UpdateProjectFields(
                       id, [&](Project& fresh) { applySpeakerNameOverride(fresh, speakerId, speakerName); });
                 } catch (const std::exception& e) {
                   app.log("[SyncSpeaker] saving override of " + id + " failed: " + e.what());
                 }
               }
               // Runs whether or not an override was needed or could be saved.
               syncSpeakerToSiblings(app, p, itemId, speakerId, speakerName);
             });

  bindMethod(b, "SplitAudioSegment", {"projectId", "subtitleId", "request"},
             [&app](const std::string& id, const std::string& itemId, const SplitAudioSegmentRequest& request) {
               Project p = readProject(app, id);
               // An empty mode in the request means local.
               const std::string mode = request.serviceMode.empty() ? std::string(kModeLocal) : request.serviceMode;
               std::shared_ptr<IAIService> ai = getAIServiceForProject(
                   store(app), id, mode, [&app](const std::string& m) { return app.getAIServiceForMode(m); });
               auto created =
                   NewSubtitleEditService(store(app), app.logFunc()).SplitSubtitle(p, id, itemId, request.seglist, *ai);
               announce(app, id);
               return created;
             });

  bindMethod(b, "MergeSubtitleSegments", {"projectId", "subtitleIds"},
             [&app](const std::string& id, const std::vector<std::string>& ids) {
               // Merging has no service mode to choose, unlike splitting: it takes the local
               // client, fetched before the project is read.
               std::shared_ptr<LocalAIService> ai = app.getReadyLocalAIService();
               Project p = readProject(app, id);
               SubtitleItem merged = NewSubtitleEditService(store(app), app.logFunc()).MergeSubtitles(p, id, ids, *ai);
               announce(app, id);
               return merged;
             });

  bindMethod(b, "MergeSegments", {"projectId", "segmentIds"},
             [&app](const std::string& id, const std::vector<std::string>& ids) {
               std::shared_ptr<LocalAIService> ai = app.getReadyLocalAIService();
               if (ids.size() < 2) throw Error("至少需要选择 2 个片段");
               Project p = readProject(app, id);
               std::vector<SubtitleItem> items;
               try {
                 // The folder is resolved inside this try, so a folder error is also reported as a
                 // failed merge. Saving has its own try below, which tells the user which of the
                 // two stages failed.
                 items = ai->MergeAudio(projectFolder(app, id), ids);
               } catch (const std::exception& e) {
                 throw wrap("片段合并失败", e);
               }
               try {
                 // The merged ids travel as a set, so a repeated id counts once. The volume and
                 // restore handlers leave this argument out.
                 NewDubbingService(&store(app), app.logFunc())
                     .ApplyAudioEditResults(p, std::move(items), {}, std::set<std::string>(ids.begin(), ids.end()));
               } catch (const std::exception& e) {
                 throw wrap("保存片段合并结果失败", e);
               }
               announce(app, id);
               // Returns the project's whole subtitle list after the merge, where
               // MergeSubtitleSegments returns just the merged item. It is read from p because
               // items was moved away above.
               return std::vector<SubtitleItem>(p.subtitles.begin(), p.subtitles.end());
             });

  bindMethod(b, "AdjustSegmentVolume", {"projectId", "segmentId", "vocalVolume", "bgmVolume"},
             [&app](const std::string& id, const std::string& itemId, double vocal, double bgm) {
               std::shared_ptr<LocalAIService> ai = app.getReadyLocalAIService();
               Project p = readProject(app, id);
               std::vector<SubtitleItem> items;
               try {
                 items = ai->AdjustVolume(projectFolder(app, id), itemId, vocal, bgm);
               } catch (const std::exception& e) {
                 throw wrap("音量调节失败", e);
               }
               try {
                 NewDubbingService(&store(app), app.logFunc()).ApplyAudioEditResults(p, std::move(items));
               } catch (const std::exception& e) {
                 throw wrap("保存音量调节结果失败", e);
               }
               // Sends p, the copy that went through ApplyAudioEditResults, so the segment event
               // carries that copy's item.
               announceSegment(app, p, itemId);
             });

  bindMethod(b, "RestoreSegmentToOriginal", {"projectId", "segmentId"},
             [&app](const std::string& id, const std::string& itemId) {
               std::shared_ptr<LocalAIService> ai = app.getReadyLocalAIService();
               Project p = readProject(app, id);
               app.log("[RestoreSegment] projectID=" + id + " segmentID=" + itemId);
               std::pair<std::vector<SubtitleItem>, double> restored;
               try {
                 restored = ai->RestoreSegment(projectFolder(app, id), itemId);
               } catch (const std::exception& e) {
                 throw wrap("复原原音失败", e);
               }
               try {
                 // Only the item list is moved out; the shift in restored.second stays valid for
                 // the log and the return value.
                 NewDubbingService(&store(app), app.logFunc()).ApplyAudioEditResults(p, std::move(restored.first));
               } catch (const std::exception& e) {
                 throw wrap("保存复原结果失败", e);
               }
               announceSegment(app, p, itemId);
               char shift[64];
               // Rounds for the log only: a shift of 0.12345 is logged as "0.123s", while the
               // caller gets the full value.
               std::snprintf(shift, sizeof shift, "%.3f", restored.second);
               app.log(std::string("[RestoreSegment] done, end_shift=") + shift + "s");
               return restored.second;
             });
}

}  // namespace tarvio
