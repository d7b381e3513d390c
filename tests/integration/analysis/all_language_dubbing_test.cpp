// All-language dubbing end to end: App's CloneAllLanguages against the local AI stand-in, from the
// checks on the caller's thread to every child dubbed in order and the batch's events.
#include <gtest/gtest.h>

#include "analysis/all_language_dubbing.h"
#include "dubbing_world.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// The end of a batch is announced under the parent's id, after the last child, so waiting for it
// covers the children as well.
bool batchDone(DubbingWorld& w, const std::string& parentId) {
  return !w.events("lang:cloneAllDone", parentId).empty();
}

// "event child-lang" for the per-language events, in order.
std::vector<std::string> languageTrail(DubbingWorld& w) {
  std::vector<std::string> out;
  // The event list is read directly while the batch may still be adding to it from another thread,
  // so the shell's own mutex has to be held.
  std::lock_guard lock(w.fixture->shell.mu);
  for (auto& e : w.fixture->shell.events) {
    if (e.name.rfind("lang:", 0) == 0 && e.payload.is_object())
      out.push_back(e.name + " " + e.payload.value("lang", ""));
    // The expected trails hold this event once. That relies on its payload not being an object, as
    // otherwise the branch above would add it a second time.
    if (e.name == "lang:cloneAllDone") out.push_back(e.name);
  }
  return out;
}

}  // namespace

TEST(AllLanguageDubbing, ChildrenOneAfterAnotherOnTheBatchScale) {
  DubbingWorld w;
  // The stand-in lists indextts before voxcpm for ja: the default order still takes voxcpm.
  w.knobs({{"clone", {{"audio", "ffmpeg"}}}, {"models", {{"ja", {"qk-v01", "qk-v03"}}}}});
  // Languages and translation states are matched by position, and the children keep that order, so
  // en is child 0 and ja is child 1.
  const std::string parentId = w.seedFamily({"en", "ja"}, {"completed", "completed"});
  const Project parent = w.project(parentId);
  ASSERT_EQ(parent.langChildren.size(), 2u);
  const std::string en = parent.langChildren[0].projectId;
  const std::string ja = parent.langChildren[1].projectId;

  // The hold keeps the first dubbing request waiting at the server, so the two refusals below are
  // certain to happen while the batch runs.
  w.hold("clone-all");
  w.call("CloneAllLanguages", {parentId, {{"en", " indextts "}}, "", false});
  EXPECT_EQ(w.refusal("CloneAllLanguages", {parentId, json::object(), "", false}),
            "项目正在多语种配音，请等待当前任务完成后再试")
      << "a second batch of the same parent";
  // ja has not begun yet, but the batch claims all its children at the start. Otherwise a separate
  // dubbing of ja could collide with its later turn.
  EXPECT_EQ(w.refusal("GenerateDubbingWithMode", {ja, "indextts", json::object(), "local", false, false}),
            "项目正在配音，请等待当前任务完成后再试")
      << "the waiting child is the batch's";
  w.release("clone-all");
  ASSERT_TRUE(waitFor([&] { return batchDone(w, parentId); }));

  EXPECT_EQ(languageTrail(w), (std::vector<std::string>{"lang:cloning en", "lang:cloned en", "lang:cloning ja",
                                                        "lang:cloned ja", "lang:cloneAllDone"}));
  EXPECT_EQ(w.project(en).status, kStatusDubbed);
  // The choice was passed as " indextts " with spaces, so the name is trimmed and then stored
  // under the id qk-v01.
  EXPECT_EQ(w.project(en).defaultCloneModel, "qk-v01");
  EXPECT_EQ(w.project(ja).status, kStatusDubbed);
  EXPECT_EQ(w.project(ja).defaultCloneModel, "qk-v03");
  // One request for each child; the two refused calls sent nothing to the server.
  EXPECT_EQ(w.server->requestsTo("/api/process/clone-all").size(), 2u);

  // The parent: start, one "preparing" per child at 0 and 50, completed at 100.
  std::vector<std::pair<std::string, double>> parentEvents;
  for (const json& e : w.events("project:cloningStatus", parentId)) {
    EXPECT_EQ(e["batch"], true);
    parentEvents.emplace_back(e["status"], e["progress"].get<double>());
  }
  // Two children share the scale equally, 100 / 2 = 50 each: en begins at 0 and ja at 50. The
  // first 0 is the start of the batch itself.
  EXPECT_EQ(parentEvents, (std::vector<std::pair<std::string, double>>{
                              {"processing", 0}, {"processing", 0}, {"processing", 50}, {"completed", 100}}));

  // Each child reports inside its own share of the one scale, with its language, and never a
  // status that would end the batch's bar.
  for (const auto& [child, lang, from, to] :
       std::vector<std::tuple<std::string, std::string, double, double>>{{en, "en", 0, 50}, {ja, "ja", 50, 100}}) {
    SCOPED_TRACE(lang);
    const auto events = w.events("project:cloningStatus", child);
    ASSERT_FALSE(events.empty());
    for (const json& e : events) {
      EXPECT_EQ(e.value("lang", ""), lang) << e.dump();
      EXPECT_NE(e["status"], "needs_review");
      if (e.contains("progress")) {
        EXPECT_GE(e["progress"].get<double>(), from) << e.dump();
        EXPECT_LE(e["progress"].get<double>(), to) << e.dump();
      }
    }
    // A child ends at the top of its share, so en reports "completed" at 50 and ja at 100.
    EXPECT_EQ(events.back(), json({{"projectId", child}, {"lang", lang}, {"status", "completed"}, {"progress", to}}));
  }
  // This is checked without a wait, so the claims must be given back before the done event is
  // sent.
  EXPECT_FALSE(projectBusyRegistry().busy(parentId));
  EXPECT_FALSE(projectBusyRegistry().busy(ja));
}

TEST(AllLanguageDubbing, ChecksBeforeAnythingStartsAndALanguageWithoutModels) {
  DubbingWorld w;
  const std::string parentId = w.seedFamily({"en", "ja", "fr"}, {"completed", "pending", "completed"});
  const Project parent = w.project(parentId);
  // One untranslated child is enough to refuse the whole batch, although en and fr could have been
  // dubbed.
  EXPECT_EQ(w.refusal("CloneAllLanguages", {parentId, json::object(), "", false}), "语种 ja 尚未翻译完成，请先翻译");
  // A child's id is not accepted in place of the parent's, because a child has no language
  // children of its own.
  EXPECT_EQ(w.refusal("CloneAllLanguages", {parent.langChildren[0].projectId, json::object(), "", false}),
            kNoLangChildren);
  EXPECT_TRUE(w.events("project:cloningStatus").empty()) << "nothing started";
  EXPECT_TRUE(w.server->requestsTo("/api/process/clone-all").empty());
  EXPECT_FALSE(projectBusyRegistry().busy(parentId));

  // ja has no model at all; fr fails at the server. Neither stops the batch.
  Project ja = w.project(parent.langChildren[1].projectId);
  // This removes the reason for the first refusal, so the next call gets past the checks and meets
  // the missing model inside the batch.
  ja.translateStep = "completed";
  w.store().UpdateProject(ja);
  w.knobs({{"clone", {{"audio", "ffmpeg"}}}, {"models", {{"ja", json::array()}, {"fr", {"qk-v02"}}}}});
  const std::string fr = parent.langChildren[2].projectId;
  Project frProject = w.project(fr);
  frProject.subtitles[0].textTranslated = " ";  // refused before any request
  w.store().UpdateProject(frProject);
  w.call("CloneAllLanguages", {parentId, json::object(), "local", false});
  ASSERT_TRUE(waitFor([&] { return batchDone(w, parentId); }));

  // ja has an error but no "lang:cloning", as the model is chosen before a language is announced.
  // fr has a model, so it is announced first and fails afterwards.
  EXPECT_EQ(languageTrail(w), (std::vector<std::string>{"lang:cloning en", "lang:cloned en", "lang:cloneError ja",
                                                        "lang:cloning fr", "lang:cloneError fr", "lang:cloneAllDone"}));
  EXPECT_EQ(w.events("lang:cloneError", ja.id)[0]["error"], kNoCloneModel);
  EXPECT_TRUE(w.events("project:cloningStatus", ja.id).empty()) << "no failed status for a language without model";
  EXPECT_EQ(w.events("project:cloningStatus", fr).back()["status"], "failed");
  EXPECT_EQ(w.events("project:cloningStatus", fr).back()["error"].get<std::string>().rfind("DUBBING_INPUT_INVALID", 0),
            0u);
  // The parent ends as completed although two of its three languages failed; the failures are told
  // by the events of each language.
  EXPECT_EQ(w.events("project:cloningStatus", parentId).back()["status"], "completed");
  EXPECT_EQ(w.project(parent.langChildren[0].projectId).defaultCloneModel, "qk-v01")
      << "en: the stand-in's usual list, indextts first of the defaults it holds";
}
