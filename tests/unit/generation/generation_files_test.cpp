// The generation module's files go through platform's writer: a link at a file's name is replaced,
// never written through, and a file checked before it takes its place never leaves the old one
// missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "generation/generation_files.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

TEST(GenerationFiles, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  TempDir dir;
  writeFile(dir / "victim.txt", "the user's text");
  fs::create_directory(dir / "project");
  // Both destinations link to one file outside the project folder, so a write that followed either
  // link would show in the victim's text.
  fs::create_symlink(dir / "victim.txt", dir / "project" / "scene.py");
  fs::create_symlink(dir / "victim.txt", dir / "project" / "copy.html");
  writeFile(dir / "source.html", "<html></html>");

  writeGenerationFile((dir / "project" / "scene.py").string(), "print('scene')");
  copyGenerationFile((dir / "source.html").string(), (dir / "project" / "copy.html").string());

  // Read under its own name, the target shows whether either write went through a link.
  EXPECT_EQ(readFile(dir / "victim.txt"), "the user's text");
  EXPECT_FALSE(fs::is_symlink(dir / "project" / "scene.py"));
  EXPECT_EQ(readFile(dir / "project" / "scene.py"), "print('scene')");
  EXPECT_FALSE(fs::is_symlink(dir / "project" / "copy.html"));
  EXPECT_EQ(readFile(dir / "project" / "copy.html"), "<html></html>");
}

TEST(GenerationFiles, ACheckedReplacementKeepsTheOldFileUntilItPasses) {
  TempDir dir;
  const fs::path source = dir / "scene.py";
  writeFile(source, "old");
  std::string checked;
  // The check runs on a candidate that already holds the new text while the name still has the old
  // one; its throw reaches the caller and stops the replacement.
  EXPECT_THROW(replaceCheckedGenerationFile(source.string(), "bad",
                                            [&](const std::string& candidate) {
                                              checked = candidate;
                                              EXPECT_EQ(readFile(candidate), "bad");
                                              EXPECT_EQ(readFile(source), "old");
                                              throw Error("refused");
                                            }),
               Error);
  // The candidate keeps the extension, so a checker that goes by it still sees a Python source.
  EXPECT_EQ(fs::path(checked).extension(), ".py");
  EXPECT_FALSE(fs::exists(checked)) << "the candidate goes with a refusal";
  EXPECT_EQ(readFile(source), "old");

  // A check that returns lets the candidate take the name.
  replaceCheckedGenerationFile(source.string(), "new", [](const std::string&) {});
  EXPECT_EQ(readFile(source), "new");
  // The folder is listed after one refusal and one success: a candidate left by either would be a
  // second name here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"scene.py"});
}
