// What an opened project folder may hold where the application and its services work: regular
// files and folders only; a link or a special file there, down to the depth they write at, stops
// the step with a message naming it, and nothing is followed on the way.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/record_id.h"
#include "projects/opened_folder.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

TEST(OpenedFolder, OnlyRegularFilesAndFoldersDownToWhereTheServicesWrite) {
  test::TempDir tmp;
  const fs::path folder = tmp / "project", outside = tmp / "outside";
  fs::create_directories(folder / "segments" / "clone");
  fs::create_directories(outside);
  test::writeFile(folder / "project.json", "{}");
  test::writeFile(folder / "segments" / "clone" / "a.wav", "a");
  test::writeFile(outside / "victim.wav", "canary");
  EXPECT_EQ(errorOf([&] { checkOpenedFolderEntries(folder); }), "");

  struct Case {
    std::string what;
    fs::path at;  // relative to the folder
    bool link;    // else a FIFO
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a link in the folder", "vocal.wav", true, "工程文件夹中有链接，已停止处理: "},
      {"a link to a folder", "segments/clone/out", true, "工程文件夹中有链接，已停止处理: "},
      {"a FIFO in a sub-folder", "segments/ori_s1.wav", false, "工程文件夹中有不是普通文件的项目，已停止处理: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = folder / c.at;
    if (c.link) {
      fs::create_symlink(outside / "victim.wav", at);
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    EXPECT_EQ(errorOf([&] { checkOpenedFolderEntries(folder); }), c.message + at.string());
    fs::remove(at);
  }
  EXPECT_EQ(test::readFile(outside / "victim.wav"), "canary");

  // Below where anything is read or written, the folder is not looked at.
  fs::create_directories(folder / "a" / "b" / "c");
  fs::create_symlink(outside, folder / "a" / "b" / "c" / "deep");
  EXPECT_EQ(errorOf([&] { checkOpenedFolderEntries(folder); }), "");
}

// The local AI server names what it makes for a line after the line's id (clone/<id>.wav): a
// translation.json whose ids are paths stops the folder before any service reads it.
TEST(OpenedFolder, ASideFilesLineIdsArePlainNames) {
  test::TempDir tmp;
  const fs::path folder = tmp / "project";
  fs::create_directories(folder);
  auto sideFileWith = [&](const nlohmann::json& id, const nlohmann::json& memberId) {
    test::writeFile(folder / "translation.json",
                    nlohmann::json::array({{{"id", id}, {"start", 0}, {"end", 1}, {"translation", "hello"}},
                                           {{"id", "s2"}, {"members", nlohmann::json::array({{{"id", memberId}}})}}})
                        .dump());
    return errorOf([&] { checkOpenedSideFiles(folder, [](const auto&) {}); });
  };
  const std::string refused =
      "工程文件夹中的 translation.json 有不能使用的字幕行编号，已停止处理: " + std::string(kLineIdText) + ": ";
  struct Case {
    nlohmann::json id, memberId;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s1", "s3", ""},
      {"seg_001_2", "", ""},  // a background line has none
      {7, "s3", ""},
      {"../../../private/evil", "s3", refused + "../../../private/evil"},
      {"clone/x", "s3", refused + "clone/x"},
      {"..", "s3", refused + ".."},
      {"/tmp/evil", "s3", refused + "/tmp/evil"},
      {"s1", "..\\evil", refused + "..\\evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump() + " " + c.memberId.dump());
    EXPECT_EQ(sideFileWith(c.id, c.memberId), c.error);
  }
}

}  // namespace
}  // namespace tarvio
