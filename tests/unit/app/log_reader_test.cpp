/*
 * Checks log paging, log listing and their bound methods against real files written to temporary
 * directories. A page is a byte range of the file: a reader takes Start from one page to ask for
 * what lies "before" it, or End to ask for what comes "after", and the tests chain pages this way
 * to show that nothing is lost or repeated. Two limits meet in each read, a number of lines and a
 * window of kLogReadWindow bytes, and separate tests cover lines or characters that the window
 * cuts. The last test drives the same reads through Bindings with JSON arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app_logs.h"
#include "config/log_reader.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Returns the message of whatever fn throws. The fixed text for the case without an exception
// matches none of the expected messages, so a call that wrongly succeeds fails the comparison.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets access and modification time alike, which makes the listing order independent of how fast
// the files are written. The return type must stay void because ASSERT_EQ returns from the
// function it stands in.
void setMTime(const fs::path& p, time_t secs, long usec = 0) {
  struct timeval tv[2] = {{secs, usec}, {secs, usec}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(LogReaderTest, RefusesNamesDirectionsAndNonRegularFiles) {
  TempDir dir;
  writeFile(dir / "app.log", "a\n");
  writeFile(dir / "APP.LOG", "b\n");
  for (const char* bad : {"../app.log", "logs\\app.log", "C:app.log", "", "app.txt", "sub/app.log", ".."}) {
    // "sub/app.log" does not exist, yet it gets the name message and not the one for a missing
    // file, so the name is judged before the file is looked up.
    EXPECT_EQ(refusal([&] { ReadRuntimeLog(dir.path(), bad, 0, "tail", 0); }), "无效日志文件名") << bad;
  }
  // The extension is compared without regard to case, while the direction just below must match
  // exactly: "Tail" is refused.
  EXPECT_EQ(ReadRuntimeLog(dir.path(), "APP.LOG", 0, "tail", 0).Text, "b\n");
  EXPECT_EQ(refusal([&] { ReadRuntimeLog(dir.path(), "app.log", 0, "Tail", 0); }), "无效日志读取方向");

  // The link points to a readable regular log and is still refused, so the check looks at the
  // entry itself and not at its target.
  fs::create_symlink(dir / "app.log", dir / "link.log");
  EXPECT_EQ(refusal([&] { ReadRuntimeLog(dir.path(), "link.log", 0, "tail", 0); }), "只允许读取普通日志文件");
  fs::create_directory(dir / "folder.log");
  EXPECT_EQ(refusal([&] { ReadRuntimeLog(dir.path(), "folder.log", 0, "tail", 0); }), "只允许读取普通日志文件");
  // Opening a FIFO for reading normally blocks until a writer appears, so a check made only after
  // a plain open would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0644), 0);
  EXPECT_EQ(refusal([&] { ReadRuntimeLog(dir.path(), "pipe.log", 0, "tail", 0); }), "只允许读取普通日志文件");

  EXPECT_NE(refusal([&] { ReadRuntimeLog(dir.path(), "missing.log", 0, "tail", 0); }).find("no such file"),
            std::string::npos);
}

TEST(LogReaderTest, TailAndBeforeKeepWholeLinesUpToTheLimit) {
  TempDir dir;
  const std::string ten = numberedLines(10);
  writeFile(dir / "a.log", ten);

  LogPage all = ReadRuntimeLog(dir.path(), "a.log", 0, "tail", 200);
  EXPECT_EQ(all.Text, ten);
  EXPECT_EQ(all.Start, 0);
  EXPECT_EQ(all.End, static_cast<int64_t>(ten.size()));
  EXPECT_EQ(all.Size, static_cast<int64_t>(ten.size()));
  EXPECT_FALSE(all.Reset);
  EXPECT_FALSE(all.TruncatedLine);

  LogPage last3 = ReadRuntimeLog(dir.path(), "a.log", 0, "tail", 3);
  EXPECT_EQ(last3.Text, "line 8\nline 9\nline 10\n");
  EXPECT_EQ(last3.Start, static_cast<int64_t>(ten.find("line 8")));

  LogPage before = ReadRuntimeLog(dir.path(), "a.log", last3.Start, "before", 2);
  EXPECT_EQ(before.Text, "line 6\nline 7\n");
  EXPECT_EQ(before.End, last3.Start);

  // Limits: 0 means 200, 1000 means 500.
  writeFile(dir / "big.log", numberedLines(800));
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(count(ReadRuntimeLog(dir.path(), "big.log", 0, "tail", 0).Text), 200);
  EXPECT_EQ(count(ReadRuntimeLog(dir.path(), "big.log", 0, "tail", 1000).Text), 500);
  EXPECT_EQ(count(ReadRuntimeLog(dir.path(), "big.log", 0, "after", -5).Text), 200);
}

TEST(LogReaderTest, AfterContinuesAtEndAndResetsWhenTheOffsetIsOutside) {
  TempDir dir;
  writeFile(dir / "a.log", "one\ntwo\nthr");  // the last line is still being written

  // The file has 4 + 4 + 3 = 11 bytes and offset 4 is the start of "two". The unfinished "thr" is
  // included because the read reaches the end of the file.
  LogPage p = ReadRuntimeLog(dir.path(), "a.log", 4, "after", 200);
  EXPECT_EQ(p.Text, "two\nthr");
  EXPECT_EQ(p.Start, 4);
  EXPECT_EQ(p.End, 11);

  // An offset equal to the size is valid and means nothing new yet; this is the normal answer
  // while a reader waits for more lines.
  LogPage atEnd = ReadRuntimeLog(dir.path(), "a.log", 11, "after", 200);
  EXPECT_EQ(atEnd.Text, "");
  EXPECT_EQ(atEnd.Start, 11);
  EXPECT_EQ(atEnd.End, 11);
  EXPECT_FALSE(atEnd.Reset);

  // 12 is one past the size, as happens when a log was replaced by a shorter one. Both offsets
  // restart at byte 0, and Reset tells the reader to discard what it already shows.
  for (int64_t off : {int64_t{12}, int64_t{-1}}) {
    LogPage r = ReadRuntimeLog(dir.path(), "a.log", off, "after", 200);
    EXPECT_TRUE(r.Reset) << off;
    EXPECT_EQ(r.Text, "one\ntwo\nthr");
    EXPECT_EQ(r.Start, 0);
  }

  // A window that stops before the file's end drops its partial last line.
  std::string body = numberedLines(30000);  // larger than one window
  writeFile(dir / "b.log", body);
  LogPage first = ReadRuntimeLog(dir.path(), "b.log", 0, "after", 500);
  EXPECT_EQ(first.Text.back(), '\n');
  LogPage next = ReadRuntimeLog(dir.path(), "b.log", first.End, "after", 500);
  EXPECT_EQ(body.substr(0, first.Text.size() + next.Text.size()), first.Text + next.Text);
}

TEST(LogReaderTest, OneHugeLineIsShownInWindowChunks) {
  TempDir dir;
  const std::string line(1 << 20, 'x');
  writeFile(dir / "huge.log", line);

  // No line break lies inside the window, so there is no whole line to return. Giving back the
  // full window with TruncatedLine set keeps paging moving; waiting for a line start would never
  // get anywhere.
  LogPage tail = ReadRuntimeLog(dir.path(), "huge.log", 0, "tail", 200);
  EXPECT_TRUE(tail.TruncatedLine);
  EXPECT_EQ(tail.Text.size(), static_cast<size_t>(kLogReadWindow));
  EXPECT_EQ(tail.Start, (1 << 20) - kLogReadWindow);
  EXPECT_EQ(tail.End, 1 << 20);

  LogPage before = ReadRuntimeLog(dir.path(), "huge.log", tail.Start, "before", 200);
  EXPECT_TRUE(before.TruncatedLine);
  EXPECT_EQ(before.Start, tail.Start - kLogReadWindow);
  EXPECT_EQ(before.End, tail.Start);

  LogPage after = ReadRuntimeLog(dir.path(), "huge.log", 0, "after", 200);
  EXPECT_TRUE(after.TruncatedLine);
  EXPECT_EQ(after.End, kLogReadWindow);
}

TEST(LogReaderTest, WindowsCutOnCharacterBoundariesAndBadBytesAreReplaced) {
  TempDir dir;
  // "中" is three bytes; the tail window starts one byte into a character.
  std::string body = "x";
  while (body.size() < static_cast<size_t>(kLogReadWindow) + 10) body += "中";
  writeFile(dir / "u.log", body);
  LogPage tail = ReadRuntimeLog(dir.path(), "u.log", 0, "tail", 200);
  EXPECT_TRUE(tail.TruncatedLine);
  // The rest of the cut character is skipped, not replaced, and Start moves with it. That keeps
  // End - Start a multiple of 3 and lets a "before" read deliver the character whole.
  EXPECT_EQ(tail.Text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(tail.Text.substr(0, 3), "中");
  EXPECT_EQ((tail.End - tail.Start) % 3, 0);

  // An "after" window that ends inside a character stops before it.
  LogPage after = ReadRuntimeLog(dir.path(), "u.log", 1, "after", 200);
  EXPECT_EQ(after.Text.size() % 3, 0u);
  EXPECT_EQ(after.Text.find("\xEF\xBF\xBD"), std::string::npos);

  writeFile(dir / "bad.log", std::string("ok \xff\xfe\xfd end\n", 11));
  // Three bad bytes in a row become one replacement mark, not three.
  EXPECT_EQ(ReadRuntimeLog(dir.path(), "bad.log", 0, "tail", 0).Text, "ok \xEF\xBF\xBD end\n");

  EXPECT_EQ(completeUTF8Prefix("ab\xe4\xb8"), "ab");
  EXPECT_EQ(completeUTF8Prefix("ab\xe4\xb8\xad"), "ab\xe4\xb8\xad");
  EXPECT_EQ(completeUTF8Prefix(""), "");
}

TEST(LogReaderTest, BytesThatContinueNothingAreShownAndPagingBackReachesTheStart) {
  TempDir dir;
  // A log cut inside a character begins (and here also goes on) with bytes that continue nothing.
  writeFile(dir / "cut.log", "\x80\x80line 1\n\x80\x80line 2\nline 3\n");
  // Start stays 0: at the beginning of the file stray continuation bytes belong to the content and
  // are not skipped as the rest of a character cut by the window.
  LogPage tail = ReadRuntimeLog(dir.path(), "cut.log", 0, "tail", 200);
  EXPECT_EQ(tail.Start, 0);
  EXPECT_EQ(tail.Text, "\xEF\xBF\xBDline 1\n\xEF\xBF\xBDline 2\nline 3\n");

  // One line at a time, as far back as the beginning.
  LogPage page = ReadRuntimeLog(dir.path(), "cut.log", 0, "tail", 1);
  std::string seen = page.Text;
  while (page.Start > 0) {
    LogPage before = ReadRuntimeLog(dir.path(), "cut.log", page.Start, "before", 1);
    // Start has to shrink on each round, here 18, 9, 0. Without this check a page that stops
    // moving would loop forever instead of failing.
    ASSERT_LT(before.Start, page.Start) << "paging back stalls at " << page.Start;
    seen = before.Text + seen;
    page = before;
  }
  EXPECT_EQ(seen, tail.Text);
}

TEST(LogReaderTest, ListingSortsNewestFirstKeepsTwoHundredAndNamesSources) {
  TempDir dir;
  writeFile(dir / "server_2026.log", "s");
  writeFile(dir / "caption_worker_1.log", "c");
  writeFile(dir / "digital-human-0.log", "d");
  writeFile(dir / "app-2026-03-14.LOG", "a");
  writeFile(dir / "notes.txt", "n");
  fs::create_directory(dir / "dir.log");
  fs::create_symlink(dir / "server_2026.log", dir / "link.log");
  setMTime(dir / "server_2026.log", 1700000000, 123456);
  setMTime(dir / "caption_worker_1.log", 1700000100);
  setMTime(dir / "digital-human-0.log", 1700000050);
  setMTime(dir / "app-2026-03-14.LOG", 1600000000);

  // Seven entries exist; the text file, the directory and the link are left out. The upper-case
  // .LOG file stays in.
  auto list = ListRuntimeLogs(dir.path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "caption_worker_1.log");
  EXPECT_EQ(list[0].Source, "server");
  EXPECT_EQ(list[1].Source, "digital-human");
  EXPECT_EQ(list[2].Name, "server_2026.log");
  EXPECT_EQ(list[2].Source, "server");
  EXPECT_EQ(list[2].Modified, "2023-11-14T22:13:20.123456000Z");
  EXPECT_EQ(list[3].Source, "client");
  EXPECT_EQ(list[3].Size, 1);
  // Source prefixes are compared with case, so "Server_" is not a server log and falls to
  // "client".
  EXPECT_EQ(logSourceForName("Server_x.log"), "client");
  EXPECT_EQ(logSourceForName("indextts-1.log"), "server");

  TempDir many;
  for (int i = 0; i < 250; ++i) {
    auto p = many / ("f" + std::to_string(i) + ".log");
    writeFile(p, "x");
    setMTime(p, 1700000000 + i);
  }
  auto top = ListRuntimeLogs(many.path());
  ASSERT_EQ(top.size(), 200u);
  EXPECT_EQ(top.front().Name, "f249.log");
  // File f0 is the oldest and each next one is a second younger, so keeping 200 of 250 drops f0 to
  // f49.
  EXPECT_EQ(top.back().Name, "f50.log");

  EXPECT_THROW(ListRuntimeLogs(dir / "missing"), Error);
}

TEST(LogReaderTest, BoundMethodsTakeWholeNumbersAndReturnTheRecordForms) {
  TempDir dir;
  writeFile(dir / "app.log", "hello\nworld\n");
  Bindings b;
  std::string logged;
  fs::path opened;
  // The callbacks hold references to the locals above, which must outlive the calls on b. The
  // opener just records the path, so no file manager starts.
  registerLogBindings(b, {[&] { return dir.path(); }, [&](const std::string& m) { logged = m; },
                          [&](const fs::path& f) { opened = f; }});

  auto list = b.call("ListLogFiles", nlohmann::json::array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "app.log");
  EXPECT_EQ(list[0]["source"], "client");

  // The numbers come as JSON doubles: 6.0 and 200.0 pass as whole numbers, while 1.5 below is
  // refused instead of rounded. Byte 6 is the start of "world".
  auto page = b.call("ReadLogPage", nlohmann::json::array({"app.log", 6.0, "after", 200.0}));
  EXPECT_EQ(page, nlohmann::json::parse(
                      R"({"text":"world\n","start":6,"end":12,"size":12,"reset":false,"truncatedLine":false})"));
  EXPECT_THROW(b.call("ReadLogPage", nlohmann::json::array({"app.log", 1.5, "after", 200})), Error);

  b.call("OpenLogDirectory", nlohmann::json::array());
  EXPECT_EQ(opened, dir.path());
  EXPECT_EQ(logged, "[App] Opening log directory: " + dir.path().string());
}

}  // namespace
}  // namespace tarvio
