// Translation end to end: App's bound commands against the local AI stand-in, from the call to the
// stored lines, translateStep and the events.
#include <gtest/gtest.h>

#include "analysis/translation_run.h"
#include "dubbing_world.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

std::vector<std::string> statuses(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("status", ""));
  return out;
}

bool allTranslated(DubbingWorld& w, const std::vector<LangChild>& children) {
  for (const auto& c : children) {
    const std::string step = w.project(c.projectId).translateStep;
    if (step != "completed" && step != "failed") return false;
  }
  return true;
}

}  // namespace

TEST(Translation, OneProjectWithACorrectedLine) {
  DubbingWorld w;
  w.knobs({{"translate", {{"delay", 0.4}}}});
  const std::string id = w.seedProject("One", false);
  Project before = w.project(id);
  before.subtitles[2].textOriginal = "今天我们聊聊下雨。";  // the user corrected the recognition
  before.speakerNameOverrides = {{"SPEAKER_00", "主持人"}};
  w.store().UpdateProject(before);

  w.call("TranslateProject", {id, "deepseek", "", ""});
  EXPECT_EQ(w.project(id).translateStep, "processing");
  EXPECT_EQ(w.refusal("TranslateProject", {id, "deepseek", "", ""}), "项目正在翻译，请等待当前任务完成后再试");
  ASSERT_TRUE(waitFor([&] { return !w.events("project:updated", id).empty(); }));

  const Project done = w.project(id);
  EXPECT_EQ(done.translateStep, "completed");
  ASSERT_EQ(done.subtitles.size(), 3u);
  EXPECT_EQ(done.subtitles[0].textTranslated, "Hello everyone, welcome.");
  EXPECT_EQ(done.subtitles[0].speakerName, "主持人");
  EXPECT_EQ(done.subtitles[2].textOriginal, "今天我们聊聊下雨。");
  EXPECT_EQ(done.subtitles[2].textTranslated, "[zh→en] 今天我们聊聊下雨。");
  EXPECT_EQ(done.subtitles[2].originalTextOriginal, "今天我们聊聊下雨。") << "a fresh baseline";

  const json body = w.server->lastRequestTo("/api/process/translate")["body"];
  EXPECT_EQ(body["provider"], "deepseek");
  EXPECT_EQ(body["translation_source"], "user_config");
  EXPECT_EQ(body["overrides"], json::parse(R"([{"id":"seg_002","text":"今天我们聊聊下雨。"}])"));

  const auto events = w.events("project:translateStatus", id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(),
            json({{"projectId", id}, {"status", "processing"}, {"progress", 0}, {"message", "正在翻译..."}}));
  EXPECT_EQ(events.back(), json({{"projectId", id}, {"status", "completed"}, {"progress", 100}}));
  EXPECT_GE(events.size(), 3u) << "the server's progress is reported while the request runs";
  const auto trail = w.trail(id);
  EXPECT_EQ(trail.back(), "project:updated") << "project:updated right after completed";
  EXPECT_FALSE(projectBusyRegistry().busy(id));
}

TEST(Translation, RefusalsAndAnEmptyResult) {
  DubbingWorld w;
  const std::string id = w.seedProject("Refusals", false);
  EXPECT_EQ(w.refusal("TranslateProject", {id, "deepseek", "", "cloud"}), "不支持的翻译来源: cloud");
  EXPECT_EQ(w.refusal("TranslateAllLanguages", {id, "deepseek", "", ""}), "该项目没有语种子项目");
  Project p = w.project(id);
  p.tgtLang = "";
  w.store().UpdateProject(p);
  EXPECT_EQ(w.refusal("TranslateProject", {id, "deepseek", "", ""}), "项目未设置目标语种，无法翻译");
  p.tgtLang = "en";
  const auto lines = p.subtitles;
  p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{});
  w.store().UpdateProject(p);
  EXPECT_EQ(w.refusal("TranslateProject", {id, "deepseek", "", ""}), "项目尚无识别结果，请先完成说话人识别");
  EXPECT_TRUE(w.events("project:translateStatus", id).empty());

  p.subtitles = lines;
  w.store().UpdateProject(p);
  w.knobs({{"translate", {{"empty", {id}}}}});
  w.call("TranslateProject", {id, "deepseek", "local", ""});
  ASSERT_TRUE(waitFor([&] { return w.project(id).translateStep == "failed"; }));
  ASSERT_TRUE(waitFor([&] { return statuses(w.events("project:translateStatus", id)).back() == "failed"; }));
  EXPECT_EQ(w.events("project:translateStatus", id).back()["error"], kTranslationEmptyResult);
  EXPECT_EQ(w.project(id).subtitles[0].textTranslated, "") << "the lines stay as they were";
  EXPECT_TRUE(w.events("project:updated", id).empty());
}

// A provider's failure relayed by the local AI server carries signed addresses, keys and
// passwords: the "[Translate] … error=" line reaches the log file, standard output, the shell's log
// (standard error) and the page's events with each of them hidden.
TEST(Translation, AFailureRelayedWithSecretsKeepsThemOutOfTheLogAndTheEvents) {
  DubbingWorld w;
  const std::string id = w.seedProject("Secrets", false);
  // Every hidden form of the scrubber's table, one a line (a cookie header runs to its line's end).
  const json table =
      json::parse(readFile(std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fixtures/secret_scrub/cases.json"));
  std::vector<std::pair<std::string, std::string>> forms;
  std::string message, hidden;
  for (const auto& c : table) {
    if (!c.contains("scrubbed")) continue;
    forms.emplace_back(c["text"], c["scrubbed"]);
    message += (message.empty() ? "" : "\n") + forms.back().first;
    hidden += (hidden.empty() ? "" : "\n") + forms.back().second;
  }
  w.knobs({{"translate", {{"fail", {id}}, {"failMessage", message}}}});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  w.call("TranslateProject", {id, "deepseek", "", ""});
  const bool failed = waitFor([&] {
    const auto events = w.events("project:translateStatus", id);
    return !events.empty() && events.back().value("status", "") == "failed";
  });
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);

  EXPECT_EQ(w.events("project:translateStatus", id).back()["error"], "API Error: " + hidden);
  std::string shellLog, console;
  for (const auto& line : w.fixture->shell.info()) shellLog += line + "\n";
  for (const auto& e : w.events("debug:log")) console += e.value("message", "") + "\n";
  const std::string file = w.fixture->appLog();
  ASSERT_NE(file.find("status=failed error=API Error: "), std::string::npos) << file;
  for (const auto& [where, text] : {std::pair<std::string, const std::string&>{"log file", file},
                                    {"standard output and error", out},
                                    {"shell log", shellLog},
                                    {"debug console", console}}) {
    for (const auto& [raw, scrubbed] : forms) {
      // A cut form ("Authorization: Bearer") stands inside the scrubbed text of a whole one.
      if (hidden.find(raw) == std::string::npos)
        EXPECT_EQ(text.find(raw), std::string::npos) << where << " holds " << raw;
      EXPECT_NE(text.find(scrubbed), std::string::npos) << where << " lacks " << scrubbed;
    }
  }
}

TEST(Translation, AllLanguagesRunInParallelAndOneFailureLeavesTheOthers) {
  DubbingWorld w;
  const std::string mainId = w.seedFamily({"en", "ja", "fr"}, {"pending", "pending", "pending"});
  const Project main = w.project(mainId);
  ASSERT_EQ(main.langChildren.size(), 3u);
  w.knobs({{"translate", {{"delay", 0.6}, {"fail", {main.langChildren[1].projectId}}}}});

  w.call("TranslateAllLanguages", {mainId, "deepseek", "local", ""});
  EXPECT_NE(w.refusal("TranslateProject", {main.langChildren[0].projectId, "deepseek", "", ""}), "")
      << "the children are held by the batch";
  ASSERT_TRUE(waitFor([&] { return !w.events("project:updated", mainId).empty(); }));
  EXPECT_TRUE(allTranslated(w, main.langChildren));
  EXPECT_EQ(w.project(main.langChildren[0].projectId).translateStep, "completed");
  EXPECT_EQ(w.project(main.langChildren[1].projectId).translateStep, "failed");
  EXPECT_EQ(w.project(main.langChildren[2].projectId).translateStep, "completed");
  EXPECT_EQ(w.project(main.langChildren[2].projectId).subtitles[0].textTranslated, "[zh→fr] 大家好，欢迎收看。");
  const json failed = w.events("project:translateStatus", main.langChildren[1].projectId).back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "API Error: 翻译模型调用失败: " + main.langChildren[1].projectId);

  EXPECT_EQ(w.counters()["max_in_flight"], 3) << "all three at once (at most 10)";
  EXPECT_EQ(w.events("project:updated", mainId).size(), 1u);
  // The main project's update is the batch's last event.
  std::lock_guard lock(w.fixture->shell.mu);
  size_t lastChild = 0, mainUpdate = 0;
  for (size_t i = 0; i < w.fixture->shell.events.size(); ++i) {
    const auto& e = w.fixture->shell.events[i];
    if (e.name == "project:updated" && e.payload == json(mainId)) mainUpdate = i;
    if (e.name == "project:translateStatus") lastChild = i;
  }
  EXPECT_GT(mainUpdate, lastChild);
}

TEST(Translation, TheLocalTranslatorRunsOneChildAtATime) {
  DubbingWorld w;
  const std::string mainId = w.seedFamily({"en", "ja"}, {"pending", "pending"});
  w.knobs({{"translate", {{"delay", 0.3}}}});
  w.call("TranslateAllLanguages", {mainId, " LOCAL ", "", ""});
  ASSERT_TRUE(waitFor([&] { return !w.events("project:updated", mainId).empty(); }));
  EXPECT_EQ(w.counters()["max_in_flight"], 1);
  for (const auto& c : w.project(mainId).langChildren) EXPECT_EQ(w.project(c.projectId).translateStep, "completed");
  EXPECT_EQ(w.server->lastRequestTo("/api/process/translate")["body"]["provider"], "LOCAL");
}
