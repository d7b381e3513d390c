// The voice library: saved voices with their private audio copies, the list file, and what happens
// to a list file that cannot be read or a save that is cut off.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/voice_library.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;

namespace {

// Runs the library against real temporary folders and checks both the in-memory list and what lies
// on disk. A library is built on a folder, loaded once, and then saves or deletes voices, with
// each change written through to the list file. Later tests damage that file, take away the
// folder's write permission or kill a saving process, and then look at what a load finds. File
// modes, the umask and a forked child are process-level matters, so these tests depend on POSIX
// behaviour.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

}  // namespace

// The library's folder keeps the mode its owner gave it; what the library makes gets its mode less
// the process's umask.
TEST(VoiceLibrary, ModesAreTheOwnersAndTheUmasks) {
  TempDir dir;
  writeFile(dir / "voice.wav", "wav bytes");
  {
    VoiceLibrary lib(dir.path());
    lib.load();
    ::chmod((dir / "voice_library").c_str(), 0700);
    lib.Save("私人", (dir / "voice.wav").string(), "");
    EXPECT_EQ(fileMode(dir / "voice_library"), 0700u) << "an existing folder keeps its mode";
  }
  TempDir other;
  writeFile(other / "voice.wav", "wav bytes");
  // The umask belongs to the whole process, so Restore puts the old value back on each way out of
  // the test; otherwise later tests would create files with the wrong modes.
  const mode_t before = ::umask(077);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{before};
  VoiceLibrary lib(other.path());
  lib.load();
  const CustomVoice saved = lib.Save("私人", (other / "voice.wav").string(), "");
  // A mask of 077 strips the group and other bits, which leaves 0700 for the folder and 0600 for
  // the voice copy and the list file.
  EXPECT_EQ(fileMode(other / "voice_library"), 0700u);
  EXPECT_EQ(fileMode(saved.path), 0600u);
  EXPECT_EQ(fileMode(other / "voice_library" / "voice_library.json"), 0600u);
}

TEST(VoiceLibrary, SaveListAndDelete) {
  TempDir dir;
  writeFile(dir / "music.MP3", "mp3 bytes");
  writeFile(dir / "voice", "raw bytes");
  VoiceLibrary lib(dir.path());
  lib.load();
  EXPECT_TRUE(lib.List().empty());
  EXPECT_TRUE(fs::is_directory(dir / "voice_library"));
  // This mode and the 0644 further down hold under the common umask of 022. Run with a stricter
  // one, these two checks fail, as the previous test's 0700 and 0600 show.
  EXPECT_EQ(fileMode(dir / "voice_library"), 0755u);

  const CustomVoice first = lib.Save("旁白", (dir / "music.MP3").string(), "preset:narrator");
  // The copy is named after the voice's id, not its display name, and the source's extension keeps
  // its capitals.
  EXPECT_EQ(fs::path(first.path), dir / "voice_library" / (first.id + ".MP3"));
  EXPECT_EQ(readFile(first.path), "mp3 bytes");
  EXPECT_EQ(first.sourceTag, "preset:narrator");
  const CustomVoice second = lib.Save(" ", (dir / "voice").string(), "");
  EXPECT_EQ(fs::path(second.path).extension(), ".wav") << "no extension: .wav, whatever the content";

  std::vector<CustomVoice> list = lib.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second.id) << "newest first";
  list[0].name = "changed";
  EXPECT_EQ(lib.List()[0].name, " ") << "the list is a copy";

  fs::remove(dir / "music.MP3");
  EXPECT_TRUE(fs::exists(first.path)) << "the library keeps its own copy";

  const nlohmann::json file = nlohmann::json::parse(readFile(dir / "voice_library" / "voice_library.json"));
  ASSERT_EQ(file.size(), 2u);
  // The file holds the same newest-first order as the list, so the first voice saved is at index
  // 1.
  EXPECT_EQ(file[1]["name"], "旁白");
  EXPECT_EQ(fileMode(dir / "voice_library" / "voice_library.json"), 0644u);

  // Just the empty name is refused; the single space saved above was accepted as it stood. Neither
  // failed save adds an entry.
  EXPECT_EQ(errorOf([&] { lib.Save("", (dir / "voice").string(), ""); }), "音色名称不能为空");
  EXPECT_EQ(errorOf([&] { lib.Save("x", (dir / "nope.wav").string(), ""); }),
            "参考音频文件不存在: " + (dir / "nope.wav").string());
  EXPECT_EQ(lib.List().size(), 2u);

  lib.Delete(first.id);
  lib.Delete(second.id);
  EXPECT_FALSE(fs::exists(first.path));
  // Deleting the last voice leaves an empty array in the file rather than removing it, and a new
  // library loads that as an empty list.
  EXPECT_EQ(readFile(dir / "voice_library" / "voice_library.json"), "[]");
  EXPECT_EQ(errorOf([&] { lib.Delete(first.id); }), "音色不存在: " + first.id);

  VoiceLibrary again(dir.path());
  again.load();
  EXPECT_TRUE(again.List().empty());
}

TEST(VoiceLibrary, DeleteRemovesOnlyFilesInsideTheLibrary) {
  TempDir dir;
  fs::create_directories(dir / "voice_library");
  writeFile(dir / "outside.wav", "keep me");
  // The entry is written by hand because Save copies audio into the folder and so would not
  // produce a path outside it.
  writeFile(
      dir / "voice_library" / "voice_library.json",
      R"([{"id":"v1","name":"n","path":")" + (dir / "outside.wav").string() + R"(","sourceTag":"","createdAt":""}])");
  VoiceLibrary lib(dir.path());
  lib.load();
  // This has to hold before the delete, or the file would survive simply because the entry was
  // never loaded.
  ASSERT_EQ(lib.List().size(), 1u);
  lib.Delete("v1");
  EXPECT_TRUE(fs::exists(dir / "outside.wav"));
}

TEST(VoiceLibrary, ABrokenListFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  fs::create_directories(dir / "voice_library");
  writeFile(dir / "voice_library" / "voice_library.json", "[{\"id\":\"v1\",\"name\":\"我的声音\"");  // cut off
  writeFile(dir / "ref.wav", "x");
  std::vector<std::string> reports;
  VoiceLibrary lib(dir.path(), [&](const std::string& m) { reports.push_back(m); });
  // A failed load both throws and reports through the callback, and the library remains usable
  // with an empty list.
  EXPECT_NE(errorOf([&] { lib.load(); }), "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(lib.List().empty());

  fs::path aside;
  for (const fs::path& name : filesIn(dir / "voice_library")) {
    // The end of the name is not fixed, so the file is found by its prefix; filesIn returns bare
    // names, hence the folder is joined on again.
    if (name.string().rfind("voice_library.unreadable-", 0) == 0) aside = dir / "voice_library" / name;
  }
  ASSERT_FALSE(aside.empty()) << "the broken file is kept under a clear name";
  EXPECT_NE(reports[0].find(aside.string()), std::string::npos) << reports[0];
  EXPECT_EQ(readFile(aside), "[{\"id\":\"v1\",\"name\":\"我的声音\"");

  // Saving works here because the broken file has been moved away, so the new list takes a free
  // name and holds this one voice.
  lib.Save("新声音", (dir / "ref.wav").string(), "");
  EXPECT_EQ(nlohmann::json::parse(readFile(dir / "voice_library" / "voice_library.json")).size(), 1u);
  EXPECT_EQ(readFile(aside), "[{\"id\":\"v1\",\"name\":\"我的声音\"") << "still there after the next save";
}

TEST(VoiceLibrary, AListFileThatCannotBeMovedAsideStopsWrites) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores the folder's permissions";
  TempDir dir;
  fs::create_directories(dir / "voice_library");
  writeFile(dir / "voice_library" / "voice_library.json", "not json");
  writeFile(dir / "ref.wav", "x");
  // Renaming a file needs write permission on its folder, not on the file, so 0555 makes the move
  // fail while the list can still be read.
  fs::permissions(dir / "voice_library", fs::perms(0555), fs::perm_options::replace);
  VoiceLibrary lib(dir.path());
  EXPECT_NE(errorOf([&] { lib.load(); }), "");
  // Write permission returns before the save, so the refusal below must come from the library
  // remembering the failed load and not from the file system.
  fs::permissions(dir / "voice_library", fs::perms(0755), fs::perm_options::replace);
  EXPECT_NE(errorOf([&] { lib.Save("n", (dir / "ref.wav").string(), ""); }), "");
  EXPECT_EQ(readFile(dir / "voice_library" / "voice_library.json"), "not json");
}

// A process killed in the middle of saving leaves the old list or the new one, never a torn file.
TEST(VoiceLibrary, AKillDuringSaveLeavesAReadableList) {
  TempDir dir;
  writeFile(dir / "ref.wav", std::string(4096, 'a'));
  {
    VoiceLibrary seed(dir.path());
    seed.load();
    for (int i = 0; i < 20; ++i) seed.Save("种子" + std::to_string(i), (dir / "ref.wav").string(), "");
  }
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves and deletes without pause until it is killed. It leaves through _exit if
    // anything throws, so it never returns into the test runner or runs the parent's exit
    // handlers.
    if (child == 0) {
      VoiceLibrary lib(dir.path());
      try {
        lib.load();
        for (;;) {
          const CustomVoice v = lib.Save("循环", (dir / "ref.wav").string(), "");
          lib.Delete(v.id);
        }
      } catch (...) {
      }
      ::_exit(0);
    }
    // The waits are 30, 47, 64, 81 and 98 ms, so the kills land at different points of the save
    // and delete cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child guarantees that it has stopped writing before the folder is read, and
    // leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);

    VoiceLibrary after(dir.path());
    EXPECT_EQ(errorOf([&] { after.load(); }), "") << "round " << round;
    // Every seeded voice survives; a kill between a save and its delete may leave that one voice.
    size_t seeded = 0;
    for (const CustomVoice& v : after.List()) seeded += v.name.rfind("种子", 0) == 0 ? 1 : 0;
    EXPECT_EQ(seeded, 20u) << "round " << round;
    // Leftovers add up because the rounds share one folder: at most 21 voices after round 0 and 25
    // after round 4.
    EXPECT_LE(after.List().size(), 20u + round + 1) << "round " << round;
  }
}

TEST(VoiceLibrary, ExtensionRule) {
  EXPECT_EQ(voiceFileExtension("/a/b/music.MP3"), ".MP3");
  EXPECT_EQ(voiceFileExtension("C:\\voices\\take.2.flac"), ".flac");
  // The dot belongs to a folder name, so the file counts as having no extension.
  EXPECT_EQ(voiceFileExtension("/a.dir/voice"), ".wav");
  EXPECT_EQ(voiceFileExtension("noext"), ".wav");
}

TEST(VoiceLibrary, ParserTable) {
  EXPECT_TRUE(parseVoiceLibrary("null").empty());
  EXPECT_TRUE(parseVoiceLibrary("[]").empty());
  EXPECT_EQ(parseVoiceLibrary(R"([{"id":"a","unknown":1}])")[0].id, "a");
  // A JSON null is an empty library, but empty text is an error, as are a non-array, an entry that
  // is not an object and an id that is not a string.
  for (const char* bad : {"{}", "[1]", R"([{"id":5}])", "[", ""}) {
    EXPECT_NE(errorOf([&] { parseVoiceLibrary(bad); }), "") << bad;
  }
}
