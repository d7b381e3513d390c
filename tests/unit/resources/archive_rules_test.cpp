// The naming rules of extraction (roots, entry names, destinations, top-level names), format
// detection, and the reading of 7-Zip's listing and progress output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "resources/archive_extract.h"
#include "resources/sevenzip.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

TEST(ArchiveNames, RootsAreTheSameWithOrWithoutSlashes) {
  // Backslashes become slashes and separators at both ends go, so that later comparisons with
  // entry names meet a single spelling of the root.
  for (const char* root : {"payload", "payload/", "\\payload\\", "/payload/"}) {
    EXPECT_EQ(normalizeArchiveRoot(root), "payload") << root;
  }
  EXPECT_EQ(normalizeArchiveRoot("a\\b\\"), "a/b");
  EXPECT_EQ(normalizeArchiveRoot("///"), "");
}

TEST(ArchiveNames, EntryNamesRelativeToTheRoot) {
  struct Case {
    const char* name;
    const char* root;
    const char* want;
  };
  // The root itself and entries outside it give the same empty result, so a caller cannot tell
  // them apart. The root must match whole path parts and letter case: payloadx/a and Payload/a are
  // both outside payload. What remains is relative to the full root, so deep/payload/a under
  // deep/payload becomes a.
  const Case cases[] = {
      {"payload/", "payload", ""},
      {"payload", "payload", ""},
      {"payload/bin/a.exe", "payload", "bin/a.exe"},
      {"readme.txt", "payload", ""},
      {"payloadx/a", "payload", ""},
      {"Payload/a", "payload", ""},
      {"payload\\bin\\b.dll", "payload", "bin/b.dll"},
      {"x/y", "", "x/y"},
      {"a\\b", "", "a/b"},
      {"deep/payload/a", "deep/payload", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveEntryName(c.name, c.root), c.want) << c.name << " @ " << c.root;
}

TEST(ArchiveNames, DestinationsStayInsideAndALeadingSlashIsInside) {
  const fs::path dest = "/srv/app";
  EXPECT_EQ(safeArchiveDestination(dest, "bin/a.exe", "bin/a.exe"), fs::path("/srv/app/bin/a.exe"));
  // Joining with the / operator of fs::path alone would give /etc/passwd, because an absolute
  // right side replaces the left. The leading slash therefore has to go before the join.
  EXPECT_EQ(safeArchiveDestination(dest, "/etc/passwd", "/etc/passwd"), fs::path("/srv/app/etc/passwd"));
  // Dots are resolved before the check, so a .. that stays inside the destination is allowed.
  EXPECT_EQ(safeArchiveDestination(dest, "./x/../y", "./x/../y"), fs::path("/srv/app/y"));
  EXPECT_EQ(safeArchiveDestination(dest, ".", "."), fs::path("/srv/app"));
  // The last name resolves to /srv/app2/f, which starts with the same letters as /srv/app. A plain
  // text prefix test would let it through, so the check has to respect path parts.
  for (const char* bad : {"../evil.dll", "a/../../evil.dll", "..", "x/../../app2/f"}) {
    try {
      safeArchiveDestination(dest, bad, bad);
      // ADD_FAILURE records the failure and carries on, so the remaining names are still tried.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("非法路径: ") + bad);
    }
  }
}

TEST(ArchiveNames, TopLevelNamesMustBeSingleSafeNames) {
  struct Case {
    const char* name;
    bool ok;
    const char* clean;
  };
  // The cleaned name comes back even when it is refused, so both halves are compared. Blanks are
  // trimmed, and a backslash turns into a slash before separators are looked for, which is how a\b
  // is refused as a/b. A letter followed by a colon is refused as a drive, while 1: passes because
  // a digit is no drive letter.
  const Case cases[] = {
      {"bin", true, "bin"},  {" lib ", true, "lib"}, {"", false, ""},     {".", false, "."},     {"..", false, ".."},
      {"a/b", false, "a/b"}, {"a\\b", false, "a/b"}, {"C:", false, "C:"}, {"c:x", false, "c:x"}, {"1:", true, "1:"},
  };
  for (const Case& c : cases) {
    auto [clean, ok] = safeArchiveTopLevelPath(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(clean, c.clean) << c.name;
  }
}

TEST(ArchiveFormats, DetectionReadsTheFirstBytesAndWinsOverTheDeclaration) {
  TempDir dir;
  struct Case {
    std::string bytes;
    const char* want;
  };
  // The lengths are spelled out so that a zero byte inside a literal is kept, where a plain C
  // string would end. A signature must be complete: five bytes of the six that mean 7z give no
  // format.
  const Case cases[] = {
      {std::string("PK\x03\x04rest", 8), "zip"},
      {std::string("PK\x05\x06", 4), "zip"},
      {std::string("\x1f\x8b\x08\x00", 4), "tar.gz"},
      {std::string("\x37\x7a\xbc\xaf\x27\x1c", 6), "7z"},
      {std::string("\x37\x7a\xbc\xaf\x27", 5), ""},
      {std::string("PK\x03", 3), ""},
      {"plain text", ""},
      {"", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path f = dir / ("f" + std::to_string(i++));
    writeFile(f, c.bytes);
    EXPECT_EQ(detectArchiveFormat(f), c.want) << i;
  }
  writeFile(dir / "z", std::string("PK\x03\x04", 4));
  EXPECT_EQ(resolveArchiveFormat(dir / "z", "7z"), "zip");
  writeFile(dir / "u", "????");
  // Without a known signature the declared format is used, trimmed and lowercased. It is not
  // translated to the detector's own name, so callers can meet both tgz and tar.gz.
  EXPECT_EQ(resolveArchiveFormat(dir / "u", "  TGZ "), "tgz");
  EXPECT_EQ(detectArchiveFormat(dir / "missing"), "");
}

TEST(ArchiveFormats, PayloadMeansAnythingButTheMetadataFolder) {
  TempDir dir;
  EXPECT_FALSE(resourceDirectoryHasPayload(dir / "missing"));
  EXPECT_FALSE(resourceDirectoryHasPayload(dir.path()));
  fs::create_directories(dir / ".resource-metadata");
  EXPECT_FALSE(resourceDirectoryHasPayload(dir.path()));
  // An empty folder already counts as payload, so the check goes by names at the top level and
  // does not look for files inside.
  fs::create_directories(dir / "models");
  EXPECT_TRUE(resourceDirectoryHasPayload(dir.path()));
  // The models folder has to go first, or the last check would pass because of it. The exemption
  // covers the exact name .resource-metadata, so a file with .json added to that name is payload.
  fs::remove(dir / "models");
  writeFile(dir / ".resource-metadata.json", "{}");
  EXPECT_TRUE(resourceDirectoryHasPayload(dir.path()));
}

TEST(SevenZipProgress, NewHighestFiguresAfterWhiteSpaceAreReported) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<int> want;
    const char* what;
  };
  // A figure counts after white space or at the very start of the output, with at most three
  // digits and a value up to 100. It is reported only when higher than the ones before, so 50, 40,
  // 100, 150 yields 50 and 100. An unfinished tail is kept between writes, which lets "x 4" and
  // "2% done" join into 42.
  const Case cases[] = {
      {{" 5% 1 - a", " 37% 2 - b", " 37% 2 - b"}, {5, 37}, "repeats once"},
      {{"x 4", "2% done"}, {42}, "split across writes"},
      {{"\b\b\b\b42%"}, {}, "straight after a backspace"},
      {{"12% first"}, {12}, "start of the output"},
      {{" 50%", " 40%", " 100%", " 150%"}, {50, 100}, "only upward and at most 100"},
      {{"  0%\b\b\b\b    \b\b\b\b 38% 2 - in/d/big.bin"}, {38}, "as 7zz redraws"},
      {{"\n100%\n"}, {100}, "line break before"},
      {{"1000%"}, {}, "four digits"},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    // Each case gets its own writer because the highest figure and the unfinished tail carry over
    // from one write to the next.
    sevenZipProgressWriter w([&](std::int64_t done, std::int64_t total) {
      EXPECT_EQ(total, 100);
      got.push_back(static_cast<int>(done));
    });
    // A write reports its whole input as taken, whether or not it held a usable figure.
    for (const auto& s : c.writes) EXPECT_EQ(w.write(s), s.size());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SevenZipListing, PathsButTheArchiveItself) {
  TempDir dir;
  const fs::path archive = dir / "pkg.7z";
  // The archive's own path appears twice, the second time spelled with an extra dot folder, so it
  // must be recognised as a path and not as identical text. The blank path is dropped, the
  // carriage return after bin/a.exe is stripped, and the folder bin stays in the list.
  const std::string output = "7-Zip (z) 26.02\n\nListing archive: " + archive.string() +
                             "\n\n--\nPath = " + archive.string() +
                             "\nType = 7z\n\n----------\nPath = bin\nFolder = +\n\nPath = bin/a.exe\r\n" +
                             "Size = 3\n\nPath =    \nPath = " + (dir / "." / "pkg.7z").string() + "\nPath = lib/c\n";
  const sevenZipListing listing = parseSevenZipListing(output, archive);
  EXPECT_TRUE(listing.error.empty());
  EXPECT_EQ(listing.paths, (std::vector<std::string>{"bin", "bin/a.exe", "lib/c"}));

  // The middle line is 70007 characters long, 7 for "Path = " and 70000 for the name. Parsing
  // stops there with an error but keeps what it had, so paths may be incomplete whenever error is
  // set.
  const std::string longLine = "Path = first\nPath = " + std::string(70000, 'x') + "\nPath = after\n";
  const sevenZipListing cut = parseSevenZipListing(longLine, archive);
  EXPECT_FALSE(cut.error.empty());
  EXPECT_EQ(cut.paths, (std::vector<std::string>{"first"}));
}

TEST(SevenZipProgram, ElevationFailuresAreRecognised) {
  EXPECT_TRUE(isElevationRequiredError("fork/exec 7z.exe: The requested operation requires elevation."));
  EXPECT_TRUE(isElevationRequiredError("ERROR_ELEVATION_REQUIRED"));
  // Windows words its messages in the language of the system, so the English text alone is not
  // enough to recognise this failure.
  EXPECT_TRUE(isElevationRequiredError("请求的操作需要提升。"));
  EXPECT_FALSE(isElevationRequiredError("exit status 2"));
}

TEST(SevenZipProgram, TheVariableWinsUnlessItNamesAFolder) {
  TempDir dir;
  const fs::path fake = dir / "my7z";
  writeFile(fake, "#!/bin/sh\n");
  ::chmod(fake.c_str(), 0755);
  {
    // The blanks around the path must be trimmed, or the value would name no existing file.
    ScopedEnv env("KESTRIVO_7Z_PATH", "  " + fake.string() + "  ");
    EXPECT_EQ(sevenZipExecutable(), fake);
  }
  {
    // A folder cannot be run, so the variable is passed over and the search goes on elsewhere. The
    // second check therefore needs a 7-Zip program installed on the machine that runs the test.
    ScopedEnv env("KESTRIVO_7Z_PATH", dir.path().string());
    EXPECT_NE(sevenZipExecutable(), dir.path());
    EXPECT_FALSE(sevenZipExecutable().empty()) << "7zz is on the search path of this machine";
  }
}

}  // namespace
