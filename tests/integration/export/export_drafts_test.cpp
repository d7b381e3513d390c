// Subtitle files and editor drafts through the bound methods, against the local AI stand-in.
#include <gtest/gtest.h>

#include "export/editor_draft_export.h"
#include "integration/subtitles/subtitle_rig.h"
#include "support/store_fixtures.h"
#include "util/uuid.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {

const char* kTranslation = R"([
  {"id":"a","start":0.5,"end":1.5,"text":"你好","translation":"Hello","is_bgm":false},
  {"id":"b","start":2,"end":2.8,"text":"再见","translation":"","is_bgm":false}])";

// A project living in an outside folder whose name needs escaping in a query.
Project outsideProject(SubtitleRig& r, const std::string& folderName) {
  Project p = r.newProject("draft");
  p.id = newUUID();
  const fs::path folder = r.f.dir / folderName;
  fs::create_directories(folder);
  writeFile(folder / "project.json", encodeProjectFile(p));
  writeFile(folder / "translation.json", kTranslation);
  return r.store().OpenProjectFile((folder / "project.json").string());
}

}  // namespace

TEST(ExportDrafts, subtitleFiles) {
  SubtitleRig r;
  const Project p = outsideProject(r, "my proj & co");
  const std::string folder = (r.f.dir / "my proj & co").string();

  // "auto" writes from translation.json without asking the server.
  const json files = r.call("ExportSRT", json::array({p.id, "auto"}));
  EXPECT_EQ(files["error"], "");
  ASSERT_EQ(files["files"].size(), 2u) << files.dump();
  EXPECT_TRUE(fs::exists(files["files"][1]["path"].get<std::string>()));
  EXPECT_TRUE(r.server->requestsTo("/api/export/srt").empty());

  // Any other language asks the server; an empty one asks for the source.
  const json data = r.call("ExportSRT", json::array({p.id, ""}));
  const json req = r.server->lastRequestTo("/api/export/srt");
  EXPECT_EQ(req["query"]["lang"], "source");
  EXPECT_EQ(req["query"]["project_path"], folder);
  EXPECT_EQ(data["count"], 2);
  EXPECT_EQ(r.call("ExportSRT", json::array({p.id, "en"}))["count"], 1);

  // The reply's code decides, not the HTTP status.
  r.server->canned("GET", "/api/export/srt", 500, R"({"code":500,"message":"磁盘已满","data":null})");
  EXPECT_EQ(r.error("ExportSRT", json::array({p.id, "en"})), "导出失败: 磁盘已满");
  r.server->canned("GET", "/api/export/srt", 500, R"({"code":200,"message":"ok","data":{"path":"/x.srt"}})");
  EXPECT_EQ(r.call("ExportSRT", json::array({p.id, "en"}))["path"], "/x.srt");
  r.server->canned("GET", "/api/export/srt", 200, "not json");
  EXPECT_EQ(r.error("ExportSRT", json::array({p.id, "en"})).rfind("解析响应失败: ", 0), 0u);
  r.server->clearCanned();
  EXPECT_NE(r.error("ExportSRT", json::array({"missing-project", "en"})), "(no error)");

  // The code names the server's file: a path in it is refused before any request.
  const size_t asked = r.server->requestsTo("/api/export/srt").size();
  for (const char* bad : {"../en", "en/x", "e n", "aaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(r.error("ExportSRT", json::array({p.id, bad})).rfind("无效的语言代码: ", 0), 0u) << bad;
  }
  EXPECT_EQ(r.server->requestsTo("/api/export/srt").size(), asked);
}

TEST(ExportDrafts, editorDrafts) {
  SubtitleRig r;
  const Project one = outsideProject(r, "draft one");
  const Project two = r.newProject("second");
  const Project three = r.newProject("third");

  const std::string draft = r.call("ExportToJianying", json::array({one.id, "我的草稿", 24}));
  EXPECT_TRUE(fs::exists(fs::path(draft) / "draft_content.json"));
  EXPECT_EQ(r.server->lastRequestTo("/api/export/jianying")["body"],
            json::array({{{"project_path", (r.f.dir / "draft one").string()}, {"project_name", "我的草稿"}}}));

  // Three ids and one name: the name goes with the first, the others carry no name key.
  const json rows = r.call("ExportToJianyingBatch", json::array({json::array({one.id, two.id, three.id}), {"甲"}}));
  const json body = r.server->lastRequestTo("/api/export/jianying")["body"];
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0]["project_name"], "甲");
  EXPECT_FALSE(body[1].contains("project_name"));
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["success"], true) << rows.dump();
    EXPECT_FALSE(rows[i]["draft_path"].get<std::string>().empty());
  }
  EXPECT_EQ(rows[2]["project_id"], three.id);

  const size_t sent = r.server->requestsTo("/api/export/jianying").size();
  EXPECT_EQ(r.error("ExportToJianyingBatch", json::array({json::array(), json::array()})), "没有要导出的项目");
  EXPECT_EQ(r.server->requestsTo("/api/export/jianying").size(), sent);

  r.server->canned("POST", "/api/export/jianying", 200, R"({"code":200,"message":"没有结果","data":[]})");
  EXPECT_EQ(r.error("ExportToJianying", json::array({one.id, "x", 24})), "导出失败: 没有结果");
  r.server->canned("POST", "/api/export/jianying", 400, "{}");
  EXPECT_EQ(r.error("ExportToJianying", json::array({one.id, "x", 24})), kJianyingDataMissing);
}

// The server makes "<drafts>/<name>/draft_content.json": a name that is not one plain name (a
// path going up, an absolute path, a sub-folder, a Windows separator or drive) is refused before
// any request, alone or in a batch, so nothing is made outside the drafts folder.
TEST(ExportDrafts, draftNamesArePlainNames) {
  SubtitleRig r;
  const Project one = r.newProject("one");
  const Project two = r.newProject("two");
  const fs::path outside = r.f.dir / "outside";
  const std::string refusal = "剪映草稿名称只能是一个名称，不能包含文件夹或路径: ";
  for (const std::string& bad : {std::string("../../escape"), outside.string(), std::string("a/b"), std::string(".."),
                                 std::string("a\\..\\..\\b"), std::string("C:evil"), std::string(". .")}) {
    EXPECT_EQ(r.error("ExportToJianying", json::array({one.id, bad, 24})), refusal + bad) << bad;
    EXPECT_EQ(r.error("ExportToJianyingBatch", json::array({json::array({one.id, two.id}), {"甲", bad}})),
              refusal + bad)
        << bad;
  }
  EXPECT_TRUE(r.server->requestsTo("/api/export/jianying").empty());
  EXPECT_FALSE(fs::exists(outside));
  // A plain name, however unusual, goes as it is.
  r.call("ExportToJianying", json::array({one.id, "第 1 集. 终", 24}));
  EXPECT_EQ(r.server->lastRequestTo("/api/export/jianying")["body"][0]["project_name"], "第 1 集. 终");
}

TEST(ExportDrafts, serverRefusalsAndMissingEntries) {
  SubtitleRig missing({"--jianying", "missing"});
  const Project p = missing.newProject("p");
  EXPECT_EQ(missing.error("ExportToJianying", json::array({p.id, "x", 24})), "未找到剪映草稿目录")
      << "detail wins over message";

  // The server leaves the last project out: its row is a failure, not a silent success.
  SubtitleRig dropping({"--jianying", "drop-last"});
  const Project a = dropping.newProject("a");
  const Project b = dropping.newProject("b");
  const json rows = dropping.call("ExportToJianyingBatch", json::array({json::array({a.id, b.id}), json::array()}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["success"], true);
  EXPECT_EQ(rows[1]["project_id"], b.id);
  EXPECT_EQ(rows[1]["success"], false);
  EXPECT_FALSE(rows[1]["message"].get<std::string>().empty());
}
