/*
 * Checks the daily log files, the line format on top of them and the summary of repeated poll
 * failures. A message passes through LineLogger, which adds prefix and local time, to a
 * DailyFileWriter, which picks the file by date and free room and appends the text whole. Most
 * writer tests steer the date with a fake clock and reach the size limit by resizing files
 * beforehand. Some race several writers on one folder, then read the files back to look for lost,
 * mixed or excess text. PollFailureLog is given the time with each call and returns the line to
 * log, or empty text when there is nothing to say.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "config/daily_file_writer.h"
#include "config/poll_failure_log.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using tarvio::test::readFile;
using tarvio::test::TempDir;
using namespace std::chrono_literals;

namespace {

// A local wall-clock time as a system time point.
timeutil::SysTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so 2026 and 3 become 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1 mktime works out daylight saving for that date itself; a fixed 0 would shift summer
  // times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The time sits behind a shared pointer, so the function handed to a writer sees each later set()
// and does not depend on this object staying alive. It is atomic because several writers may read
// it from their own threads.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(0);
  void set(timeutil::SysTime v) {
    // Fractions of a second are cut off here, which is fine for file dates and log times.
    t->store(std::chrono::duration_cast<std::chrono::seconds>(v.time_since_epoch()).count());
  }
  DailyFileWriter::Clock fn() const {
    auto p = t;
    return [p] { return timeutil::SysTime(std::chrono::seconds(p->load())); };
  }
};

void makeSized(const std::filesystem::path& p, int64_t size) {
  { std::ofstream(p, std::ios::binary); }
  // resize_file needs an existing file, hence the stream opened and closed first. Growing fills
  // with zero bytes, which reaches sizes near the limit without writing them out.
  std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
}

int64_t sizeOf(const std::filesystem::path& p) { return static_cast<int64_t>(std::filesystem::file_size(p)); }

void setAge(const std::filesystem::path& p, std::chrono::hours age) {
  // Uses the file clock's own now(), since its epoch may differ from the system clock's. The age
  // thus lies in the modification time, and the date in the name can say something else.
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace

TEST(DailyFileWriter, RollsOverAtTheDateChange) {
  TempDir dir;
  FakeClock clock;
  clock.set(localTime(2026, 3, 14, 23, 59, 58));
  DailyFileWriter w(dir.path(), "app", 7, clock.fn());
  // The result counts bytes: 15 characters and the newline make 16.
  EXPECT_EQ(w.Write("before midnight\n"), 16u);
  // No timer is involved: the date is compared when the next write comes, so a change of the clock
  // is all it takes.
  clock.set(localTime(2026, 3, 15, 0, 0, 1));
  w.Write("after midnight\n");
  w.Write("again\n");
  w.Close();
  EXPECT_EQ(readFile(dir / "app_2026-03-14.log"), "before midnight\n");
  EXPECT_EQ(readFile(dir / "app_2026-03-15.log"), "after midnight\nagain\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app_2026-03-15.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DailyFileWriter, ContinuesPastTheSizeLimitWithoutSplittingWrites) {
  TempDir dir;
  FakeClock clock;
  clock.set(localTime(2026, 3, 14, 9, 0, 0));
  const auto part0 = dir / "app_2026-03-14.log";
  const auto part1 = dir / "app_2026-03-14_001.log";
  const auto part2 = dir / "app_2026-03-14_002.log";
  const int64_t limit = DailyFileWriter::kMaxBytes;
  ASSERT_EQ(limit, 20971520);

  // Five bytes of room are left, so a five-byte write reaches the limit exactly and still belongs
  // in this file.
  makeSized(part0, limit - 5);
  {
    DailyFileWriter w(dir.path(), "app", 7, clock.fn());
    w.Write("12345");  // exactly fills the file
    EXPECT_EQ(sizeOf(part0), limit);
    w.Write("x");  // one byte more goes to the next part
    EXPECT_EQ(readFile(part1), "x");
    // Once on part 1 the writer never goes back, even when part 0 has room again.
    std::filesystem::resize_file(part0, 0);
    w.Write("y");
    EXPECT_EQ(readFile(part1), "xy");
    EXPECT_EQ(sizeOf(part0), 0);
  }
  // A restart the same day starts at part 0 again and takes the first part with room.
  makeSized(part0, limit);
  {
    DailyFileWriter w(dir.path(), "app", 7, clock.fn());
    w.Write("z");
    EXPECT_EQ(readFile(part1), "xyz");
    // A write larger than the limit goes whole into the next empty file.
    std::string big(static_cast<size_t>(limit) + 10, 'b');
    // Part 1 already holds three bytes and the text must not be split, so it moves on to part 2,
    // which then exceeds the limit by ten bytes. Rejecting it or looking for a file with enough
    // room would never end well, as no file has that much.
    EXPECT_EQ(w.Write(big), big.size());
    EXPECT_EQ(sizeOf(part2), limit + 10);
    EXPECT_EQ(readFile(part1), "xyz");
  }
  // ... or into the current file when that one is empty.
  TempDir other;
  DailyFileWriter w(other.path(), "svc", 7, clock.fn());
  // One byte over the limit, with no file there yet: moving on would gain nothing, so it goes into
  // the first part and no _001 file appears.
  std::string big(static_cast<size_t>(limit) + 1, 'c');
  w.Write(big);
  EXPECT_EQ(sizeOf(other / "svc_2026-03-14.log"), limit + 1);
  EXPECT_FALSE(std::filesystem::exists(other / "svc_2026-03-14_001.log"));
}

TEST(DailyFileWriter, PartNumbersWidenPastThreeDigits) {
  TempDir dir;
  FakeClock clock;
  clock.set(localTime(2026, 3, 14, 9, 0, 0));
  // Fills the unnumbered file and parts 001 to 999, so the first part with room is number 1000.
  // The 03 in the format is a least width, not a greatest one, so that number is written with four
  // digits.
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, i == 0 ? "app_2026-03-14.log" : "app_2026-03-14_%03d.log", i);
    makeSized(dir / name, DailyFileWriter::kMaxBytes);
  }
  DailyFileWriter w(dir.path(), "app", 0, clock.fn());
  w.Write("line\n");
  EXPECT_EQ(readFile(dir / "app_2026-03-14_1000.log"), "line\n");
}

TEST(DailyFileWriter, CleanupDeletesOnlyItsOwnOldFiles) {
  TempDir dir;
  // The ages are relative to the real time, which is why the writer below is built without the
  // fake clock.
  auto mk = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir / name) << "x";
    setAge(dir / name, age);
  };
  mk("app_2026-01-01.log", 8 * 24h);          // old, own prefix: deleted
  mk("app_2026-01-01_003.log", 30 * 24h);     // old continuation: deleted
  mk("app_2026-01-09.log", 6 * 24h);          // young: kept
  mk("ai_service_2026-01-01.log", 30 * 24h);  // other prefix: kept
  mk("apps_2026-01-01.log", 30 * 24h);        // prefix not followed by "_": kept
  mk("app_2026-01-01.txt", 30 * 24h);         // other ending: kept
  mk("App_2026-01-01.log", 30 * 24h);         // letter case differs: kept
  // Its name and age would both qualify, but a folder must be left alone.
  std::filesystem::create_directory(dir / "app_folder.log");
  setAge(dir / "app_folder.log", 30 * 24h);
  {
    DailyFileWriter w(dir.path(), "app", 7);
    // The clean-up runs in the background from construction on; listing the folder before it ends
    // could still show files about to go.
    w.waitForCleanup();
  }
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"app_2026-01-09.log", "ai_service_2026-01-01.log", "apps_2026-01-01.log",
                                         "app_2026-01-01.txt", "App_2026-01-01.log", "app_folder.log"}));

  // maxAge 0 turns the clean-up off.
  mk("app_2025-01-01.log", 400 * 24h);
  { DailyFileWriter w(dir.path(), "app", 0); }
  EXPECT_TRUE(std::filesystem::exists(dir / "app_2025-01-01.log"));
}

TEST(DailyFileWriter, ADateChangeStartsACleanupPass) {
  TempDir dir;
  FakeClock clock;
  // The writer's clock runs far ahead, so files made "now" count as old on the second day.
  clock.set(std::chrono::system_clock::now());
  DailyFileWriter w(dir.path(), "app", 7, clock.fn());
  w.Write("a\n");
  // Lets the first pass finish before the old file is made, so that its removal can be put down to
  // the second pass alone.
  w.waitForCleanup();
  std::ofstream(dir / "app_1999-01-01.log") << "old";
  // Ten days ahead is past the limit of seven, so the file made a moment ago is now too old.
  clock.set(std::chrono::system_clock::now() + 10 * 24h);
  w.Write("b\n");
  w.waitForCleanup();
  EXPECT_FALSE(std::filesystem::exists(dir / "app_1999-01-01.log"));
}

TEST(DailyFileWriter, ClosedWriterRefusesWritesAndCreatesNothing) {
  TempDir dir;
  // The folder does not exist yet and the constructor creates it, but a log file is opened no
  // earlier than the first write.
  DailyFileWriter w(dir / "logs", "app", 7);
  w.Close();
  w.Close();  // twice is fine
  try {
    w.Write("late\n");
    FAIL() << "write after close succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "file already closed");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "logs"));
}

TEST(DailyFileWriter, UnusableFolderFailsEachWriteAndRecovers) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  // Construction does not throw although the path is a plain file; the error shows at each write
  // instead, so a program can start without a usable log folder.
  DailyFileWriter w(dir / "blocker", "app", 7);
  EXPECT_THROW(w.Write("x\n"), Error);
  std::filesystem::remove(dir / "blocker");
  std::filesystem::create_directory(dir / "blocker");
  EXPECT_EQ(w.Write("y\n"), 2u) << "the next write opens the file again";
}

TEST(DailyFileWriter, WritersOfOnePrefixNeverInterleaveOrOverfill) {
  TempDir dir;
  FakeClock clock;
  clock.set(localTime(2026, 3, 14, 9, 0, 0));
  // Start close to the limit so both writers roll over while they race.
  makeSized(dir / "app_2026-03-14.log", DailyFileWriter::kMaxBytes - 5000);
  DailyFileWriter a(dir.path(), "app", 7, clock.fn());
  // The file name keeps the letter case, so where the file system tells case apart this writer
  // fills APP files of its own. The lines are counted by their tag, so the totals hold either way.
  DailyFileWriter b(dir.path(), "APP", 7, clock.fn());  // same lock: case is ignored in the key
  DailyFileWriter c(dir.path(), "app", 7, clock.fn());
  constexpr int kLines = 2000;
  auto run = [&](DailyFileWriter& w, char tag) {
    for (int i = 0; i < kLines; ++i) {
      std::string line(200, tag);
      line += " " + std::to_string(i) + "\n";
      w.Write(line);
    }
  };
  std::thread t1(run, std::ref(a), 'a');
  std::thread t2(run, std::ref(c), 'c');
  std::thread t3(run, std::ref(b), 'b');
  t1.join();
  t2.join();
  t3.join();

  std::map<char, int> counts;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_LE(sizeOf(e.path()), DailyFileWriter::kMaxBytes) << name;
    std::string text = readFile(e.path());
    // Skips the zero bytes the file was filled with before the race, which are not lines.
    if (name == "app_2026-03-14.log") text = text.substr(DailyFileWriter::kMaxBytes - 5000);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << name;
      std::string line = text.substr(pos, nl - pos);
      // The 200 tag characters and the space after them are the least a whole line can have.
      ASSERT_GE(line.size(), 201u) << name;
      char tag = line[0];
      EXPECT_EQ(line.substr(0, 200), std::string(200, tag)) << "interleaved line in " << name;
      counts[tag]++;
      pos = nl + 1;
    }
  }
  // Equal counts show that no line was lost or written twice; the checks above cover mixed and
  // overfull files.
  EXPECT_EQ(counts['a'], kLines);
  EXPECT_EQ(counts['b'], kLines);
  EXPECT_EQ(counts['c'], kLines);
  EXPECT_TRUE(std::filesystem::exists(dir / "app_2026-03-14_001.log"));
}

TEST(LineLogger, FormatsPrefixLocalDateTimeOneNewlineAndHidesSecrets) {
  TempDir dir;
  FakeClock clock;
  clock.set(localTime(2026, 3, 14, 9, 5, 7));
  auto w = std::make_shared<DailyFileWriter>(dir.path(), "app", 7, clock.fn());
  LineLogger logger(w, "[APP] ", clock.fn());
  // The percent sign must come out unchanged, so the message is not to be treated as a format
  // string.
  logger.print("first 100% done");
  // A newline already there is not doubled, and the empty message after it still gives a line with
  // prefix and time.
  logger.print("second\n");
  logger.print("");
  // Every log file of the application (the local AI server's requests too) keeps no secret.
  logger.print("POST /api/process/download url=https://h/o.wav?X-Amz-Signature=9f2c token=abc");
  EXPECT_EQ(readFile(dir / "app_2026-03-14.log"),
            "[APP] 2026/03/14 09:05:07 first 100% done\n[APP] 2026/03/14 09:05:07 second\n[APP] 2026/03/14 09:05:07 \n"
            "[APP] 2026/03/14 09:05:07 POST /api/process/download url=https://h/o.wav?X-Amz-Signature=*** token=***\n");
}

TEST(PollFailureLog, SummarisesOncePerMinuteAndReportsRecovery) {
  PollFailureLog log;
  const auto t0 = std::chrono::system_clock::now();
  const std::string name = "/api/progress?step_type=separation";
  // An empty optional stands for a successful poll, a text for the error of a failed one.
  EXPECT_EQ(log.Observe(name, std::nullopt, t0), "") << "success without failures";
  EXPECT_EQ(log.Observe(name, "connection refused", t0),
            "[Poll] /api/progress?step_type=separation 查询失败，累计 1 次（重复错误每分钟汇总）: connection refused");
  EXPECT_EQ(log.Observe(name, "connection refused", t0 + 1s), "");
  EXPECT_EQ(log.Observe(name, "connection refused", t0 + 59s), "");
  // Silent failures are still counted: those at 0, 1, 59 and 60 seconds make four. The line
  // carries the latest error, not the first.
  EXPECT_EQ(log.Observe(name, "timeout", t0 + 60s),
            "[Poll] /api/progress?step_type=separation 查询失败，累计 4 次（重复错误每分钟汇总）: timeout");
  // The minute runs from the last line given out, so 119 seconds is just 59 after it. This failure
  // stays silent but is the fifth in the recovery line.
  EXPECT_EQ(log.Observe(name, "timeout", t0 + 119s), "");
  EXPECT_EQ(log.Observe("other", "x", t0), "[Poll] other 查询失败，累计 1 次（重复错误每分钟汇总）: x")
      << "names are counted apart";
  EXPECT_EQ(log.Observe(name, std::nullopt, t0 + 120s),
            "[Poll] /api/progress?step_type=separation 已恢复，期间失败 5 次");
  // Recovery clears the count and the minute, so a failure one second later is reported at once as
  // number 1.
  EXPECT_EQ(log.Observe(name, "again", t0 + 121s),
            "[Poll] /api/progress?step_type=separation 查询失败，累计 1 次（重复错误每分钟汇总）: again");
}

TEST(PollFailureLog, CutsLongErrorsToFiveHundredCharacters) {
  PollFailureLog log;
  std::string err;
  // This character takes three bytes in UTF-8, so the 500 kept are 1500 bytes; a cut by bytes
  // would keep far fewer.
  for (int i = 0; i < 600; ++i) err += "错";
  std::string line = log.Observe("n", err, std::chrono::system_clock::now());
  std::string expected = "[Poll] n 查询失败，累计 1 次（重复错误每分钟汇总）: ";
  for (int i = 0; i < 500; ++i) expected += "错";
  EXPECT_EQ(line, expected);
  // A byte that is not valid UTF-8 counts as one character, so a, b and \xff make three. The
  // literal is split because c and d are hex digits and would otherwise be read as part of the
  // \xfe escape.
  EXPECT_EQ(truncateRunes("ab\xff\xfe"
                          "cd",
                          3),
            "ab\xff");
  EXPECT_EQ(truncateRunes("short", 500), "short");
}

TEST(PollFailureLog, ScrubsAnErrorBeforeCuttingIt) {
  PollFailureLog log;
  // Cut first, the text would end inside the password, where nothing shows it is one.
  const std::string err = std::string(500 - std::string("https://bob:hunt").size(), 'x') + "https://bob:hunter2@h/x";
  const std::string line = log.Observe("n", err, std::chrono::system_clock::now());
  EXPECT_EQ(line.find("hunt"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("xhttps://bob:***@")) << line;
}

TEST(DailyFileWriter, WritersOfOnePrefixNeverPassTheLimitTogether) {
  // Big lines make the writers meet at the size limit often: without the shared lock two of them
  // see room in the same file and both append.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::vector<std::unique_ptr<DailyFileWriter>> writers;
    for (int i = 0; i < 4; ++i) writers.push_back(std::make_unique<DailyFileWriter>(dir.path(), "app", 0));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The number is copied into each thread, because the loop variable moves on while the
      // threads run.
      threads.emplace_back([&, i] {
        // A line is 1 MiB and the limit 20 MiB, so 20 lines fill a file exactly and the 48 lines
        // of a round need at least three files.
        std::string line(1 << 20, static_cast<char>('a' + i));
        for (int k = 0; k < 12; ++k) writers[i]->Write(line);
      });
    }
    for (auto& t : threads) t.join();
    int64_t total = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_LE(sizeOf(e.path()), DailyFileWriter::kMaxBytes) << e.path().filename();
      total += sizeOf(e.path());
    }
    // The sum covers all parts, so a lost or doubled line shows up however the writers shared the
    // files.
    EXPECT_EQ(total, 4 * 12 * (1 << 20));
  }
}
