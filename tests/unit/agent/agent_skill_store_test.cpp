// The skill file format and the store on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/agent_skill.h"
#include "agent/agent_skill_manager.h"
#include "platform/made_files.h"
#include "platform/path_grants.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

std::string skillText(const std::string& name, const std::string& description, const std::string& body,
                      const std::string& enabled = "") {
  std::string out = "---\nname: " + name + "\ndescription: " + description + "\n";
  if (!enabled.empty()) out += "enabled: " + enabled + "\n";
  return out + "---\n\n" + body + "\n";
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

AgentSkill skill(const std::string& id, const std::string& name = "名字", const std::string& description = "说明",
                 const std::string& content = "做这件事", bool enabled = true) {
  AgentSkill s;
  s.ID = id;
  s.Name = name;
  s.Description = description;
  s.Content = content;
  s.Enabled = enabled;
  return s;
}

// The application imports what the gate opened (PathGrants); the file the test made stands for
// one. The gate's own refusals (a link, a name no dialog returned) are the bound method's tests.
AgentSkill importFile(AgentSkillManager& m, const fs::path& path) {
  return m.Import(SourceFile(path.string(), 1 << 20));
}

}  // namespace

TEST(AgentSkillFile, ValidationLimits) {
  struct Case {
    AgentSkill s;
    std::string error;  // empty: accepted
  } cases[] = {
      {skill("a", repeat("字", 80)), ""},
      {skill("a", repeat("字", 81)), "skill name must be one line and at most 80 characters"},
      {skill("a", "two\nlines"), "skill name must be one line and at most 80 characters"},
      {skill("a", "  "), "skill name must be one line and at most 80 characters"},
      {skill("a", "n", repeat("述", 240)), ""},
      {skill("a", "n", repeat("述", 241)), "skill description must be one line and at most 240 characters"},
      {skill("a", "n", "d", std::string(24000, 'x')), ""},
      {skill("a", "n", "d", std::string(24001, 'x')), "skill instructions must be between 1 and 24000 bytes"},
      {skill("a", "n", "d", " \n "), "skill instructions must be between 1 and 24000 bytes"},
      {skill("-a"), "skill id must use lowercase letters, digits, and hyphens"},
      {skill("A"), "skill id must use lowercase letters, digits, and hyphens"},
      {skill(std::string(65, 'a')), "skill id must use lowercase letters, digits, and hyphens"},
      {skill(std::string(64, 'a')), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.s.Name.substr(0, 20) + "/" + c.s.ID);
    EXPECT_EQ(errorOf([&] { validateAgentSkill(c.s); }), c.error);
  }
}

TEST(AgentSkillFile, ScalarsRoundTrip) {
  for (const std::string text : {"plain words",
                                 "key: value",
                                 "\"quoted start",
                                 "'single start",
                                 "back\\slash",
                                 "emoji 😀 表情",
                                 "# not a comment",
                                 "a #b",
                                 "true",
                                 "~",
                                 "null",
                                 "- dash",
                                 "[list]",
                                 "{map}",
                                 "&anchor",
                                 "*alias",
                                 "!tag",
                                 "%percent",
                                 "@at",
                                 "`tick",
                                 "trailing colon:",
                                 "tab\tinside",
                                 "123",
                                 "0x1F",
                                 "| pipe",
                                 "> fold",
                                 "?q",
                                 "---",
                                 "...",
                                 "\x01 ctl",
                                 "nbsp\u00a0x",
                                 "line\u2028sep",
                                 "\"quoted\"\u0085next line"}) {
    SCOPED_TRACE(text);
    AgentSkill s = skill("round", text, text, "正文");
    const std::string file = formatSkillFile(s);
    AgentSkill back;
    ASSERT_EQ(errorOf([&] { back = parseSkillFile("round", file); }), "") << file;
    EXPECT_EQ(back.Name, text);
    EXPECT_EQ(back.Description, text);
    EXPECT_EQ(back.Content, "正文");
  }
  EXPECT_EQ(yamlScalar("plain words"), "plain words");
  EXPECT_EQ(yamlScalar("key: value"), "\"key: value\"");
}

// What a file reads as is what its saved form reads as: a stray byte in the header, carriage
// returns before a line feed, lone ones.
TEST(AgentSkillFile, ASavedSkillReadsBackTheSame) {
  struct Case {
    std::string file, name, content;
  } cases[] = {
      {"---\nname: \"key:\xFF value\"\ndescription: d\n---\nbody", "key:\uFFFD value", "body"},
      {"---\r\nname: n\r\ndescription: d\r\n---\r\na\r\r\nb\r\r\rc", "n", "a\nb\r\r\rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AgentSkill s;
    ASSERT_EQ(errorOf([&] { s = parseSkillFile("again", c.file); }), "");
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Content, c.content);
    const AgentSkill back = parseSkillFile("again", formatSkillFile(s));
    EXPECT_EQ(back.Name, s.Name);
    EXPECT_EQ(back.Content, s.Content);
  }
}

TEST(AgentSkillFile, HeaderForms) {
  const std::string lf = skillText("名", "述", "body line\nsecond", "true");
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const AgentSkill a = parseSkillFile("x", lf);
  const AgentSkill b = parseSkillFile("x", crlf);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Content, b.Content);
  EXPECT_EQ(a.Content, "body line\nsecond");
  EXPECT_TRUE(a.Enabled);
  EXPECT_FALSE(parseSkillFile("x", skillText("n", "d", "b")).Enabled);

  struct Case {
    std::string text, error;
  } cases[] = {
      {"name: x\n", "missing metadata header"},
      {"---\nname: n\ndescription: d\n", "metadata header is not closed"},
      {"---\nname: n\ndescription: d\n---", "metadata header is not closed"},
      {"---\nname: [n\n---\nbody\n", "invalid metadata: "},
      {"---\nname: n\ndescription: d\nenabled: maybe\n---\nbody\n", "invalid metadata: "},
      {"---\n- a\n---\nbody\n", "invalid metadata: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf([&] { parseSkillFile("x", c.text); }).substr(0, c.error.size()), c.error);
  }
}

TEST(AgentSkillStore, ImportNamesAndLimits) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  EXPECT_FALSE(fs::exists(dir / "store"));  // nothing is created before it is needed

  writeFileMakingFolders(dir / "my-skill" / "SKILL.md", skillText("导入", "说明", "步骤", "true"));
  const AgentSkill first = importFile(*m, dir / "my-skill" / "SKILL.md");
  const AgentSkill second = importFile(*m, dir / "my-skill" / "SKILL.md");
  EXPECT_EQ(first.ID, "my-skill");
  EXPECT_EQ(second.ID, "my-skill-2");
  EXPECT_FALSE(first.Enabled);  // imports start disabled whatever the header says
  EXPECT_GT(first.UpdatedAt, 0);

  writeFileMakingFolders(dir / "My Skills" / "notes.MD", skillText("笔记", "说明", "步骤"));
  const AgentSkill notes = importFile(*m, dir / "My Skills" / "notes.MD");
  EXPECT_EQ(notes.ID.rfind("skill-", 0), 0u);
  EXPECT_GT(std::stoll(notes.ID.substr(6)), 1700000000000LL);

  // One byte over 25024 is refused before it is read, even when it would not parse anyway.
  writeFile(dir / "big.md", std::string(25025, 'x'));
  EXPECT_EQ(errorOf([&] { importFile(*m, dir / "big.md"); }), "skill file is too large");
  writeFile(dir / "fits.md", skillText("n", "d", std::string(24000, 'y')));
  EXPECT_EQ(errorOf([&] { importFile(*m, dir / "fits.md"); }), "");
  writeFile(dir / "notes.txt", "x");
  EXPECT_EQ(errorOf([&] { importFile(*m, dir / "notes.txt"); }), "select a SKILL.md or Markdown skill file");
  writeFile(dir / "bad.md", "no header");
  EXPECT_EQ(errorOf([&] { importFile(*m, dir / "bad.md"); }), "invalid skill file: missing metadata header");
  EXPECT_EQ(m->List().size(), 4u);
}

TEST(AgentSkillStore, SaveEnableDeleteAndList) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  EXPECT_TRUE(m->List().empty());
  EXPECT_TRUE(fs::is_directory(dir / "store"));

  AgentSkill saved = m->Save(skill("writer", "  写作  ", "说明: 带冒号", "  内容  ", false));
  EXPECT_EQ(saved.Name, "写作");
  EXPECT_EQ(saved.Content, "内容");
  EXPECT_EQ(fileMode(dir / "store" / "writer" / "SKILL.md"), 0644u);
  EXPECT_EQ(errorOf([&] { m->GetEnabled("writer"); }), "skill \"writer\" is disabled");
  EXPECT_EQ(m->ListEnabled().size(), 0u);

  // A save of an existing id keeps its resources.
  writeFile(dir / "store" / "writer" / "notes.txt", "resource");
  saved.Content = "新内容";
  m->Save(saved);
  EXPECT_EQ(readFile(dir / "store" / "writer" / "notes.txt"), "resource");
  EXPECT_EQ(m->Get("writer").Content, "新内容");
  EXPECT_EQ(m->Get("writer").Description, "说明: 带冒号");

  EXPECT_TRUE(m->SetEnabled("writer", true).Enabled);
  EXPECT_EQ(m->ListEnabled().size(), 1u);
  EXPECT_EQ(m->GetEnabled("writer").Name, "写作");

  EXPECT_EQ(errorOf([&] { m->Delete("ghost"); }), "skill \"ghost\" does not exist");
  EXPECT_EQ(errorOf([&] { m->Delete("../x"); }), "skill id must use lowercase letters, digits, and hyphens");
  m->Delete("writer");
  EXPECT_FALSE(fs::exists(dir / "store" / "writer"));

  // Folders that are not skill ids are no skills; a broken skill fails the whole listing.
  fs::create_directories(dir / "store" / ".hidden");
  fs::create_directories(dir / "store" / "Upper");
  EXPECT_TRUE(m->List().empty());
  writeFileMakingFolders(dir / "store" / "broken" / "SKILL.md", "nothing");
  EXPECT_EQ(errorOf([&] { m->List(); }), "invalid skill \"broken\": missing metadata header");
  fs::remove(dir / "store" / "broken" / "SKILL.md");
  EXPECT_EQ(errorOf([&] { m->List(); }).rfind("read skill \"broken\": ", 0), 0u);
}

// A process that dies while writing leaves a temporary file or a staging folder: the next start
// removes them, and no write ever leaves SKILL.md half written. A staging folder is told by the
// installer's mark: folders that only have the shape of its name stay.
TEST(AgentSkillStore, LeftoversOfAnEarlierProcessGo) {
  TempDir dir;
  {
    auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
    m->Save(skill("kept"));
    m->SetEnabled("kept", false);
  }
  for (const auto& e : fs::directory_iterator(dir / "store" / "kept"))
    EXPECT_EQ(e.path().filename(), "SKILL.md");  // the enable/disable writes left no temporary file
  const fs::path torn = leaveKilledTemporary(dir / "store" / "kept" / "SKILL.md");
  writeFile(dir / "store" / "kept" / "SKILL-123456.tmp", "a resource named like an older temporary");
  const fs::path staging = leaveKilledWorkFolder(dir / "store", ".install-", "SKILL.md");
  for (const char* lookAlike : {".install-abc", ".install-a1B2c3"}) {
    writeFileMakingFolders(dir / "store" / lookAlike / "SKILL.md", "not the installer's");
  }
  writeFile(dir / "store" / "kept" / "other.tmp", "a resource");
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  EXPECT_FALSE(fs::exists(torn));
  EXPECT_TRUE(fs::exists(dir / "store" / "kept" / "SKILL-123456.tmp")) << "a name alone is never enough";
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(readFile(dir / "store" / ".install-abc" / "SKILL.md"), "not the installer's");
  EXPECT_EQ(readFile(dir / "store" / ".install-a1B2c3" / "SKILL.md"), "not the installer's");
  EXPECT_TRUE(fs::exists(dir / "store" / "kept" / "other.tmp"));
  EXPECT_EQ(m->List().size(), 1u);
}

// A package may hold files and folders whose names look like the installer's staging folders:
// they are installed as they are, and what is installed carries no staging mark.
TEST(AgentSkillStore, PackageFilesNamedLikeStagingFoldersAreInstalled) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  AgentSkill s = skill("named");
  const AgentSkill installed = m->installSkillPackage(
      s, {{"SKILL.md", ""}, {"nnnn.install-nn", "a file"}, {".install-a1B2c3/notes.md", "in a folder"}});
  const fs::path folder = dir / "store" / installed.ID;
  EXPECT_EQ(readFile(folder / "nnnn.install-nn"), "a file");
  EXPECT_EQ(readFile(folder / ".install-a1B2c3" / "notes.md"), "in a folder");
  EXPECT_FALSE(isMarkedWorkFolder(folder));
  EXPECT_FALSE(isMarkedWorkFolder(folder / ".install-a1B2c3"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dir / "store")) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{installed.ID});
  // A later start leaves the installed skill whole.
  m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  EXPECT_EQ(readFile(folder / ".install-a1B2c3" / "notes.md"), "in a folder");
}

namespace {

// Runs f on a thread of its own and returns its error text. A call that does not come back within
// the (scaled) budget fails the test; the FIFOs are then opened for writing, which lets the
// blocked open return, so the thread can be joined.
template <class F>
std::string errorWithoutHanging(F f, const std::vector<fs::path>& fifos) {
  auto done = std::async(std::launch::async, [&] { return errorOf(f); });
  if (done.wait_for(scaled(std::chrono::seconds(20))) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "the call hung on a FIFO";
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& p : fifos) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

}  // namespace

// A FIFO where a file is expected answers at once: the import of one named like a skill file, a
// FIFO among a skill's resources, and a FIFO in place of SKILL.md. Nothing holds the store meanwhile.
TEST(AgentSkillStore, FifosAnswerAtOnce) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  const std::string pipeError = errorWithoutHanging([&] { importFile(*m, dir / "pipe.md"); }, {dir / "pipe.md"});
  EXPECT_EQ(pipeError.rfind("不是普通文件", 0), 0u) << pipeError;

  m->Save(skill("tools"));
  const fs::path resource = dir / "store" / "tools" / "notes.txt";
  ASSERT_EQ(::mkfifo(resource.c_str(), 0600), 0);
  EXPECT_EQ(errorWithoutHanging([&] { m->ReadSkillResource("tools", "notes.txt"); }, {resource}),
            "skill resource must be a text file no larger than 262144 bytes");
  EXPECT_EQ(errorWithoutHanging([&] { m->Save(skill("tools", "新名字")); }, {resource}), "");

  m->Save(skill("piped"));
  const fs::path skillFile = dir / "store" / "piped" / "SKILL.md";
  fs::remove(skillFile);
  ASSERT_EQ(::mkfifo(skillFile.c_str(), 0600), 0);
  for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"get", [&] { m->Get("piped"); }},
           {"list", [&] { m->List(); }},
           {"enable", [&] { m->SetEnabled("piped", false); }},
       }) {
    SCOPED_TRACE(name);
    const std::string err = errorWithoutHanging(call, {skillFile});
    EXPECT_EQ(err.rfind("read skill \"piped\": ", 0), 0u) << err;
  }
  EXPECT_EQ(m->Get("tools").Name, "新名字");
}

// A skill folder that is a link to a folder outside the store is neither read nor written through.
TEST(AgentSkillStore, LinksAreNeitherFollowedNorWrittenThrough) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  m->Save(skill("real"));
  const std::string outsideText = skillText("外面", "说明", "步骤", "false");
  writeFileMakingFolders(dir / "outside" / "SKILL.md", outsideText);
  fs::create_directory_symlink(dir / "outside", dir / "store" / "linked");

  EXPECT_NE(errorOf([&] { m->Save(skill("linked")); }), "");
  EXPECT_NE(errorOf([&] { m->SetEnabled("linked", true); }), "");
  EXPECT_NE(errorOf([&] { m->Get("linked"); }), "");
  EXPECT_EQ(readFile(dir / "outside" / "SKILL.md"), outsideText);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(dir / "outside")) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"SKILL.md"});
  ASSERT_EQ(m->List().size(), 1u);  // the link is no skill

  // A SKILL.md that is a link is replaced, never written through, and never read.
  fs::remove(dir / "store" / "real" / "SKILL.md");
  fs::create_symlink(dir / "outside" / "SKILL.md", dir / "store" / "real" / "SKILL.md");
  EXPECT_NE(errorOf([&] { m->SetEnabled("real", false); }), "");
  m->Save(skill("real", "替换"));
  EXPECT_FALSE(fs::is_symlink(dir / "store" / "real" / "SKILL.md"));
  EXPECT_EQ(readFile(dir / "outside" / "SKILL.md"), outsideText);
  EXPECT_EQ(m->List().size(), 1u);
}

// SKILL.md and the folders made for it get their modes less the process's umask, as every file the
// application makes does.
TEST(AgentSkillStore, ModesHonourTheUmask) {
  TempDir dir;
  const mode_t before = ::umask(077);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{before};
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  m->Save(skill("private"));
  EXPECT_EQ(fileMode(dir / "store"), 0700u);
  EXPECT_EQ(fileMode(dir / "store" / "private"), 0700u);
  EXPECT_EQ(fileMode(dir / "store" / "private" / "SKILL.md"), 0600u);
}

// A skill file that starts with a byte-order mark reads like the same file without one.
TEST(AgentSkillStore, ByteOrderMarkIsNoPartOfTheText) {
  TempDir dir;
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  const std::string text = skillText("带标记", "说明", "步骤");
  writeFileMakingFolders(dir / "bom-skill" / "SKILL.md", "\xEF\xBB\xBF" + text);
  const AgentSkill imported = importFile(*m, dir / "bom-skill" / "SKILL.md");
  EXPECT_EQ(imported.Name, "带标记");
  writeFileMakingFolders(dir / "store" / "placed" / "SKILL.md", "\xEF\xBB\xBF" + skillText("放置", "说明", "步骤"));
  EXPECT_EQ(m->Get("placed").Name, "放置");
  EXPECT_EQ(m->SetEnabled("placed", true).Name, "放置");
}
