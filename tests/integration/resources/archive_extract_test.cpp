// Extraction of real archives in the three formats: ZIP and TAR.GZ made here with libarchive, 7z
// with the 7-Zip program. Roots, refused names, links (never a way out of the destination),
// permission bits, progress and cancellation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "integration/resources/archive_fixtures.h"
#include "platform/process.h"
#include "resources/archive_extract.h"
#include "resources/sevenzip.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives one sorted string per entry, relative to root, with "@" after a link and "/" after a
// folder. A missing root gives an empty list, so a check for "nothing written" passes whether or
// not the destination was created.
std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  // The iterator does not descend into linked folders by default, so a link such as a -> "." is
  // listed once and cannot make the walk loop.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be marked "/".
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink()     ? "@"
                                                                  : it->is_directory() ? "/"
                                                                                       : ""));
  }
  // Directory iteration has no defined order; sorting lets the tests compare against fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

const Format kAll[] = {Format::zip, Format::tgz, Format::sevenZip};

// The chosen folder's own name is stripped, so payload/bin/a.exe lands at bin/a.exe, and
// readme.txt, which lies outside it, is not extracted. Trailing, leading and backward slashes make
// no difference.
TEST(Extract, ARootSelectsOnePayloadFolderWhateverItsSlashes) {
  for (Format f : kAll) {
    TempDir dir;
    const fs::path archive =
        makeArchive(dir, f, {{"payload", 'd'}, {"payload/bin/a.exe", 'f', "program"}, {"readme.txt", 'f', "read me"}});
    for (const char* root : {"payload", "payload/", "\\payload\\"}) {
      // The root itself contains slashes, so its hash names the folder. Each spelling gets its own
      // destination, and files from an earlier round cannot satisfy the check.
      const fs::path dest = dir / ("out-" + std::to_string(std::hash<std::string>{}(root)));
      extractArchiveWithProgress(Context(), archive, dest, formatName(f), nullptr, root);
      EXPECT_EQ(listTree(dest), (std::vector<std::string>{"bin/", "bin/a.exe"})) << formatName(f) << " " << root;
      EXPECT_EQ(readFile(dest / "bin" / "a.exe"), "program");
    }
  }
}

TEST(Extract, ARootThatMatchesNothingWritesNothing) {
  for (Format f : kAll) {
    TempDir dir;
    const fs::path archive = makeArchive(dir, f, {{"bin/a.exe", 'f', "x"}, {"lib/b", 'f', "y"}});
    const fs::path dest = dir / "out";
    const std::string got =
        errorOf([&] { extractArchiveWithProgress(Context(), archive, dest, "", nullptr, "nope/"); });
    // The message repeats the root exactly as the caller gave it, trailing slash included.
    EXPECT_EQ(got, "压缩包内未找到根路径: nope/") << formatName(f);
    EXPECT_TRUE(listTree(dest).empty()) << formatName(f);
  }
}

// Entries are unpacked in archive order and not rolled back: ok.txt comes before the bad name and
// remains after the error. 7z behaves differently, since its names are checked before extraction
// starts, and has its own test below.
TEST(Extract, NamesLeavingTheDestinationAreRefusedAndEarlierEntriesStay) {
  for (Format f : {Format::zip, Format::tgz}) {
    for (const char* bad : {"../evil.dll", "a/../../evil.dll"}) {
      TempDir dir;
      const fs::path archive = makeArchive(dir, f, {{"ok.txt", 'f', "fine"}, {bad, 'f', "evil"}});
      // With the destination one level down in box, both bad names would resolve to box/evil.dll:
      // out/../evil.dll and out/a/../../evil.dll. The escape would stay within the temporary
      // folder, where it can be looked for.
      const fs::path dest = dir / "box" / "out";
      const std::string got = errorOf([&] { extractArchiveWithProgress(Context(), archive, dest, "", nullptr, ""); });
      EXPECT_EQ(got, std::string("非法路径: ") + bad) << formatName(f);
      EXPECT_EQ(readFile(dest / "ok.txt"), "fine");
      EXPECT_FALSE(fs::exists(dir / "box" / "evil.dll"));
      EXPECT_FALSE(fs::exists(dir / "evil.dll"));
    }
  }
}

// A target is judged from the folder that holds the link: sub/up -> ../sibling.txt resolves to
// sibling.txt in the destination and is kept. The absolute target and the climbing one are skipped
// without failing the extraction.
TEST(Extract, TarLinksAreMadeOnlyWhenTheyStayInside) {
  TempDir dir;
  const fs::path archive = makeArchive(dir, Format::tgz,
                                       {{"sibling.txt", 'f', "s"},
                                        {"good", 'l', "sibling.txt"},
                                        {"sub/up", 'l', "../sibling.txt"},
                                        {"abs", 'l', "/etc/passwd"},
                                        {"climb", 'l', "../../outside"}});
  const fs::path dest = dir / "out";
  extractArchiveWithProgress(Context(), archive, dest, "", nullptr, "");
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"good@", "sibling.txt", "sub/", "sub/up@"}));
  EXPECT_EQ(readFile(dest / "sub" / "up"), "s");
}

TEST(Extract, ALinkChainCannotCarryALaterEntryOut) {
  // Each link looks harmless on its own: a -> ".", then a/b -> "..", whose folder is a itself.
  TempDir dir;
  // The order of entries matters. Once a points at the destination, a/b really means out/b; if
  // that were made as a link to "..", it would point at box, and the later b/x would be written to
  // box/x.
  const fs::path archive =
      makeArchive(dir, Format::tgz, {{"a", 'l', "."}, {"a/b", 'l', ".."}, {"b/x", 'f', "escaped"}, {"c", 'f', "c"}});
  const fs::path box = dir / "box";
  const fs::path dest = box / "out";
  const std::string got = errorOf([&] { extractArchiveWithProgress(Context(), archive, dest, "", nullptr, ""); });
  // An unacceptable link is left out without an error, unlike an unacceptable file name, which
  // stops the extraction.
  EXPECT_EQ(got, "");
  EXPECT_FALSE(fs::exists(box / "x")) << "a file was written outside the destination";
  // a/b lies in a's real folder, the destination, where ".." leaves it: that link is not made,
  // so b is an ordinary folder inside.
  EXPECT_EQ(listTree(box), (std::vector<std::string>{"out/", "out/a@", "out/b/", "out/b/x", "out/c"}));
}

// Covers two positions of an existing link: at the file's own path it is replaced by a regular
// file, while in a parent folder of the path it is left alone and the entry is refused.
TEST(Extract, ALinkAlreadyAtAFilesPathIsReplacedNotFollowed) {
  for (Format f : {Format::zip, Format::tgz}) {
    TempDir dir;
    writeFile(dir / "outside.txt", "keep me");
    const fs::path dest = dir / "out";
    fs::create_directories(dest);
    fs::create_symlink(dir / "outside.txt", dest / "evil");
    const fs::path archive = makeArchive(dir, f, {{"evil", 'f', "archive bytes"}});
    extractArchiveWithProgress(Context(), archive, dest, "", nullptr, "");
    // Opening the path for writing without removing the link first would have put the archive's
    // bytes into this outside file.
    EXPECT_EQ(readFile(dir / "outside.txt"), "keep me") << formatName(f);
    EXPECT_FALSE(fs::is_symlink(dest / "evil"));
    EXPECT_EQ(readFile(dest / "evil"), "archive bytes");
  }
  // A folder reached through a link that leaves the destination is refused.
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  const fs::path dest = dir / "out";
  fs::create_directories(dest);
  // The entry name lib/x.so is harmless as text; only the folders already on disk show that it
  // would end up in elsewhere.
  fs::create_symlink(dir / "elsewhere", dest / "lib");
  const fs::path archive = makeArchive(dir, Format::zip, {{"lib/x.so", 'f', "x"}});
  EXPECT_EQ(errorOf([&] { extractArchiveWithProgress(Context(), archive, dest, "", nullptr, ""); }),
            "非法路径: lib/x.so");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x.so"));
}

// Set-user-ID, set-group-ID and sticky bits (mask 07000) must not come out of an archive, while
// the execute bits must, or unpacked programs could not be started.
TEST(Extract, OnlyPermissionBitsAreKept) {
  for (Format f : kAll) {
    TempDir dir;
    // 06755 is 0755 plus set-user-ID and set-group-ID; 01777 is 0777 plus the sticky bit. Between
    // them the file and the folder carry all three special bits.
    const fs::path archive = makeArchive(dir, f, {{"tool", 'f', "#!/bin/sh\n", 06755}, {"shared", 'd', "", 01777}});
    const fs::path dest = dir / "out";
    extractArchiveWithProgress(Context(), archive, dest, "", nullptr, "");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "tool").c_str(), &st), 0) << formatName(f);
    EXPECT_EQ(st.st_mode & 07000, 0u) << formatName(f);
    EXPECT_EQ(st.st_mode & 0111, 0111u) << formatName(f);
    ASSERT_EQ(::stat((dest / "shared").c_str(), &st), 0) << formatName(f);
    EXPECT_EQ(st.st_mode & 07000, 0u) << formatName(f);
  }
}

TEST(Extract, AnEmptyZipExtractsNothing) {
  TempDir dir;
  // The length is given explicitly because the text contains zero bytes; without it the string
  // would end after its first four characters.
  const std::string eocd("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  writeFile(dir / "empty.zip", eocd);
  EXPECT_EQ(errorOf([&] { extractArchiveWithProgress(Context(), dir / "empty.zip", dir / "out", "", nullptr, ""); }),
            "");
  EXPECT_TRUE(listTree(dir / "out").empty());
}

TEST(Extract, TheFileDecidesTheFormatThenItsDeclarationThenItsName) {
  TempDir dir;
  const fs::path zip = makeArchive(dir, Format::zip, {{"a.txt", 'f', "zip content"}});
  // The content is recognised as ZIP, so the wrong declaration "7z" does no harm.
  extractArchiveWithProgress(Context(), zip, dir / "out", "7z", nullptr, "");
  EXPECT_EQ(readFile(dir / "out" / "a.txt"), "zip content");

  writeFile(dir / "odd.tgz", "not an archive at all");
  // Neither the content nor the declared "rar" gives a usable format, so the .tgz name decides.
  // The file is then read as a tar archive and fails there, with some error other than
  // "unsupported format".
  const std::string asTar =
      errorOf([&] { extractArchiveWithProgress(Context(), dir / "odd.tgz", dir / "o2", "rar", nullptr, ""); });
  EXPECT_EQ(asTar.find("不支持的压缩格式"), std::string::npos) << asTar;
  EXPECT_NE(asTar, "");

  writeFile(dir / "odd.bin", "not an archive at all");
  // With no help from the name either, the declaration is reported, trimmed and in lower case: "
  // RAR " becomes rar.
  EXPECT_EQ(errorOf([&] { extractArchiveWithProgress(Context(), dir / "odd.bin", dir / "o3", " RAR ", nullptr, ""); }),
            "不支持的压缩格式: rar (" + (dir / "odd.bin").string() + ")");
}

// Names sharing a first component are reported once, so bin/a and bin/b give a single bin, and
// .resource-metadata is left out of the result.
TEST(Extract, TopLevelNames) {
  TempDir dir;
  for (Format f : kAll) {
    // All three archives live in one folder, so each gets its own base name.
    const fs::path a = makeArchive(
        dir, f,
        {{"bin/a", 'f', "1"}, {"bin/b", 'f', "2"}, {"lib/c", 'f', "3"}, {".resource-metadata/m.json", 'f', "{}"}},
        std::string("top-") + formatName(f));
    EXPECT_EQ(archiveTopLevelPaths(a, ""), (std::vector<std::string>{"bin", "lib"})) << formatName(f);
  }
  const fs::path abs = makeArchive(dir, Format::zip, {{"/etc/x", 'f', "1"}}, "abs");
  EXPECT_EQ(errorOf([&] { archiveTopLevelPaths(abs, "zip"); }), "非法路径: /etc/x");
  // The check is strict about form: "./x" would stay inside the destination but is refused all the
  // same.
  const fs::path dot = makeArchive(dir, Format::tgz, {{"./x", 'f', "1"}}, "dot");
  EXPECT_EQ(errorOf([&] { archiveTopLevelPaths(dot, "tar.gz"); }), "非法路径: ./x");
  writeFile(dir / "plain.dat", "nothing");
  EXPECT_EQ(errorOf([&] { archiveTopLevelPaths(dir / "plain.dat", "cab"); }), "不支持的压缩格式: cab");
}

// The callback's unit depends on the format: unpacked bytes for ZIP, position in the compressed
// file for TAR.GZ. For both, the first report is 0, values never go down, and the last has done
// equal to total.
TEST(Extract, ProgressOfZipCountsBytesAndOfTarGzTheCompressedFile) {
  TempDir dir;
  // A run of one letter compresses to far less than its length, so the compressed size and the
  // 700000 + 2 unpacked bytes cannot be mistaken for each other.
  const std::string big(700000, 'z');
  for (Format f : {Format::zip, Format::tgz}) {
    const fs::path a = makeArchive(dir, f, {{"one", 'f', big}, {"two", 'f', "22"}}, std::string("p-") + formatName(f));
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    extractArchiveWithProgress(
        Context(), a, dir / (std::string("o-") + formatName(f)), "",
        [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); }, "");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().first, 0);
    const std::int64_t total = f == Format::zip ? 700002 : static_cast<std::int64_t>(fs::file_size(a));
    EXPECT_EQ(seen.back(), std::make_pair(total, total)) << formatName(f);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  }
}

TEST(Extract, CancellingStopsZipAndTarBeforeTheNextRead) {
  TempDir dir;
  for (Format f : {Format::zip, Format::tgz}) {
    // Noise hardly compresses, so the TAR.GZ stays about 3 MiB and its progress, counted in
    // compressed bytes, has room to advance before the end.
    std::string noise(3 << 20, '\0');
    unsigned x = 7;
    // A fixed seed gives the same bytes on each run. The top eight bits are used because the low
    // bits of such a generator repeat after short cycles.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const fs::path a = makeArchive(dir, f, {{"one", 'f', noise}, {"two", 'f', "b"}}, std::string("c-") + formatName(f));
    auto [ctx, cancel] = Context().withCancel();
    const std::string got = errorOf([&] {
      extractArchiveWithProgress(
          ctx, a, dir / (std::string("oc-") + formatName(f)), "",
          [&](std::int64_t done, std::int64_t) {
            // The opening report has done at 0 and is passed over, so the cancel comes once data
            // has been read.
            if (done > 0) cancel();
          },
          "");
    });
    EXPECT_EQ(got, "context canceled") << formatName(f);
    EXPECT_FALSE(fs::exists(dir / (std::string("oc-") + formatName(f)) / "two"));
  }
}

// ---- 7z specifics ----

TEST(Extract7z, PathsAreCheckedBeforeAnythingIsExtracted) {
  TempDir dir;
  const fs::path fake = dir / "fake7z";
  // Lists what LISTING holds; records any extraction.
  writeFile(fake, "#!/bin/sh\nif [ \"$1\" = l ]; then cat \"$LISTING\"; exit 0; fi\necho \"$@\" >> \"$CALLS\"\n");
  ::chmod(fake.c_str(), 0755);
  // The variable selects the program that is run as 7-Zip, so the script stands in for it until
  // the test ends.
  ScopedEnv program("KESTRIVO_7Z_PATH", fake.string());
  ScopedEnv calls("CALLS", (dir / "calls").string());
  ScopedEnv listing("LISTING", (dir / "listing").string());
  // Only the signature is present. That is enough to be taken for 7z, but there is no header to
  // read, so the names have to come from the program's own listing.
  writeFile(dir / "pkg.7z", std::string("\x37\x7a\xbc\xaf\x27\x1c", 6));
  // Backslashes count as separators, so a\..\..\b climbs out just as a/../../b does, and a colon
  // is refused wherever it stands, as in a:b.
  for (const char* bad : {"C:\\Windows\\x.dll", "a:b", "../up", "..", "a/../../b", "a\\..\\..\\b"}) {
    // The first Path line names the archive itself; it is absolute but must not be judged as an
    // entry. A good name precedes the bad one, so the whole list has to be checked before
    // extraction may begin.
    writeFile(dir / "listing",
              std::string("Path = ") + (dir / "pkg.7z").string() + "\n\nPath = fine.txt\nPath = " + bad + "\n");
    EXPECT_EQ(errorOf([&] { extractArchiveWithProgress(Context(), dir / "pkg.7z", dir / "out", "", nullptr, ""); }),
              std::string("7z 包含非法路径: ") + bad);
  }
  // The script creates this file on any command other than l, so its absence covers all the names
  // tried above.
  EXPECT_FALSE(fs::exists(dir / "calls")) << "7-Zip was asked to extract";
}

TEST(Extract7z, AReadableHeaderIsListedWithoutStarting7ZipTwice) {
  TempDir dir;
  const fs::path archive =
      makeArchive(dir, Format::sevenZip, {{"payload/a.txt", 'f', "a"}, {"payload/sub/b.txt", 'f', "b"}});
  const fs::path shim = dir / "7z-shim";
  // Notes the command letter of each start, then hands over to the real program, so the extraction
  // itself is genuine.
  writeFile(shim, "#!/bin/sh\necho \"$1\" >> \"$CALLS\"\nexec 7zz \"$@\"\n");
  ::chmod(shim.c_str(), 0755);
  ScopedEnv program("KESTRIVO_7Z_PATH", shim.string());
  ScopedEnv calls("CALLS", (dir / "calls").string());
  extractArchiveWithProgress(Context(), archive, dir / "out", "7z", nullptr, "payload");
  EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // One start, for extraction. Had the names been listed through the program, an l line would be
  // here too.
  EXPECT_EQ(readFile(dir / "calls"), "x\n");
}

TEST(Extract7z, ARootIsStagedBesideTheDestinationEvenWithTheTemporaryFolderElsewhere) {
  // /dev/shm is another file system: staging there would make the move into place fail.
  ScopedEnv tmp("TMPDIR", "/dev/shm");
  TempDir dir;
  const fs::path archive = makeArchive(dir, Format::sevenZip,
                                       {{"payload/bin/a.exe", 'f', std::string(4 << 20, 'p')},
                                        {"payload/notes.txt", 'f', "n"},
                                        {"other.txt", 'f', "o"}});
  const fs::path parent = dir / "install";
  const fs::path dest = parent / "out";
  fs::create_directories(dest);
  // An older file of the same name must be overwritten when the staged files are moved into a
  // destination that already exists.
  writeFile(dest / "notes.txt", "old notes");
  std::vector<std::string> duringRun;
  extractArchiveWithProgress(
      Context(), archive, dest, "7z",
      [&](std::int64_t, std::int64_t) {
        // Keeps only the listing from the first progress report, taken while the staging folder
        // should still exist; later reports leave it as it is.
        if (duringRun.empty()) duringRun = listTree(parent);
      },
      "payload");
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"bin/", "bin/a.exe", "notes.txt"}));
  EXPECT_EQ(readFile(dest / "notes.txt"), "n");
  EXPECT_EQ(listTree(parent), (std::vector<std::string>{"out/", "out/bin/", "out/bin/a.exe", "out/notes.txt"}))
      << "the staging folder was left behind";
  bool staged = false;
  // rfind with position 0 is a prefix test, so it matches the staging folder and anything listed
  // beneath it.
  for (const auto& e : duringRun) staged = staged || e.rfind("kestrivo-7z-", 0) == 0;
  EXPECT_TRUE(staged) << "no kestrivo-7z-* beside the destination while 7-Zip ran";
}

// Runs both ways of unpacking, directly and through a root. The relative link must still resolve
// after the root is stripped, and the absolute one must be gone in both cases.
TEST(Extract7z, LinksThatWouldLeaveTheDestinationAreRemoved) {
  for (const char* root : {"", "payload"}) {
    TempDir dir;
    const std::string p = std::string(root).empty() ? "" : std::string(root) + "/";
    const fs::path archive = makeArchive(
        dir, Format::sevenZip,
        {{p + "lib/real.so", 'f', "so"}, {p + "lib/alias.so", 'l', "real.so"}, {p + "passwd", 'l', "/etc/passwd"}});
    const fs::path dest = dir / "out";
    extractArchiveWithProgress(Context(), archive, dest, "", nullptr, root);
    EXPECT_EQ(listTree(dest), (std::vector<std::string>{"lib/", "lib/alias.so@", "lib/real.so"})) << root;
    EXPECT_EQ(readFile(dest / "lib" / "alias.so"), "so");
  }
}

// Looks through the command lines of running processes. Entries of /proc that are not processes,
// or that vanish meanwhile, simply read as empty and do not match.
bool sevenZipRunningOn(const fs::path& archive) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both parts are required: the archive path alone could also match another command that names
    // the file, while -bsp1 is the 7-Zip switch that sends progress to standard output.
    if (cmd.find(archive.string()) != std::string::npos && cmd.find("-bsp1") != std::string::npos) return true;
  }
  return false;
}

TEST(Extract7z, CancellingEndsThe7ZipProgram) {
  TempDir dir;
  // PPMd unpacks slowly: enough time to cancel while 7-Zip is busy.
  std::string text;
  text.reserve(3 << 20);
  unsigned x = 1;
  // Mostly varied numbers between repeated words, which gives the compressor real work instead of
  // one long run.
  while (text.size() < (3u << 20)) {
    x = x * 1103515245u + 12345u;
    text += "word" + std::to_string(x % 100000) + (x % 7 ? " " : "\n");
  }
  fs::create_directories(dir / "tree");
  writeFile(dir / "tree" / "big.txt", text);
  const fs::path archive = dir / "slow.7z";
  // One thread and the slow method keep the later extraction running long enough to be seen in
  // /proc.
  write7z(archive, dir / "tree", {"-m0=PPMd", "-mx=9", "-mmt=1"});
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<bool> sawRunning{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&, cancel = cancel] {
    // Waits for the program to appear, since cancelling earlier could end the call before 7-Zip
    // starts. The 20 second limit guarantees that the thread ends and can be joined.
    while (!sevenZipRunningOn(archive) && std::chrono::steady_clock::now() - start < 20s)
      std::this_thread::sleep_for(5ms);
    sawRunning = true;
    cancel();
  });
  const std::string got = errorOf([&] { extractArchiveWithProgress(ctx, archive, dir / "out", "7z", nullptr, ""); });
  // The thread uses locals of this test by reference, so it has to finish before they go away.
  canceller.join();
  EXPECT_TRUE(sawRunning);
  // Searched for rather than compared whole, so other text may surround the cancellation message.
  EXPECT_NE(got.find("context canceled"), std::string::npos) << got;
  // Checked right after the call returns: a cancelled extraction must not come back while its
  // child process is still alive and writing to the destination.
  EXPECT_FALSE(sevenZipRunningOn(archive)) << "7-Zip still runs after the cancel";
}

}  // namespace
