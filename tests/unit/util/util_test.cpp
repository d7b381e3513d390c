#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/lexical_path.h"
#include "util/quote.h"
#include "util/ticker.h"
#include "util/time_util.h"
#include "util/uuid.h"

using namespace tarvio;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"nl\ntab\tcr\r", R"("nl\ntab\tcr\r")"},
      {std::string("nul\x01\x1f", 5), R"("nul\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"中文字幕", "\"中文字幕\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe4\xb8", R"("trunc\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"emoji😀", "\"emoji😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonio::encode(json(c.in)), c.out) << c.in;
}

TEST(JsonEncode, NumbersAndOrder) {
  ordered_json rec;
  rec["zeta"] = 1.0;
  rec["alpha"] = 2.5;
  rec["mid"] = -0.0;
  rec["big"] = 1e21;
  rec["tiny"] = 1e-7;
  rec["int"] = 42;
  rec["neg"] = -3.0;
  rec["third"] = 0.1;
  EXPECT_EQ(jsonio::encode(rec),
            R"({"zeta":1,"alpha":2.5,"mid":0,"big":1e+21,"tiny":1e-7,"int":42,"neg":-3,"third":0.1})");
  // A free map comes out in ascending byte order whatever the insertion order.
  json map;
  map["b"] = 1;
  map["B"] = 2;
  map["a"] = 3;
  map["中"] = 4;
  EXPECT_EQ(jsonio::encode(map), R"({"B":2,"a":3,"b":1,"中":4})");
}

TEST(JsonEncode, IndentedFormHasNoFinalNewline) {
  ordered_json v;
  v["name"] = "x";
  v["list"] = json::array({1, 2});
  v["empty"] = json::object();
  v["none"] = json::array();
  v["nothing"] = nullptr;
  EXPECT_EQ(
      jsonio::encodeIndented(v),
      "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n  \"none\": [],\n  \"nothing\": null\n}");
}

TEST(JsonFile, AtomicWriteKeepsModeAndLeavesNoTemporaries) {
  test::TempDir dir;
  auto p = dir / "config.json";
  jsonio::writeFile(p, ordered_json{{"a", 1}}, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readFile(p), "{\n  \"a\": 1\n}");
  ::chmod(p.c_str(), 0640);
  jsonio::writeFile(p, ordered_json{{"a", 2}});
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(jsonio::readFile(p)["a"], 2);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // A missing folder is an error, not a silent loss.
  EXPECT_THROW(jsonio::writeFile(dir / "missing/x.json", ordered_json::object()), Error);
  EXPECT_THROW(jsonio::parse("{\"a\":"), Error);
}

TEST(JsonFile, StaleTemporariesOfEarlierProcessesAreRemovedOnTheFirstWrite) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  auto make = [&](const std::string& name, bool old) {
    auto p = dir / name;
    test::writeFile(p, "partial");
    if (old) {
      struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimes(p.c_str(), times);
    }
    return p;
  };
  auto staleProject = make(".project.json.tmp-a1B2c3", true);
  auto staleOther = make(".recent_projects.json.tmp-ZZZZZZ", false);  // however recent: nobody holds it
  auto fresh = make(".project.json.tmp-x9y8z7", true);                // a writer running now holds it
  test::HeldTemporary busy(fresh);
  auto notOurs1 = make("project.json.tmp-a1B2c3", true);       // not hidden
  auto notOurs2 = make(".project.json.tmp-a1B2c", true);       // five random characters
  auto notOurs3 = make(".project.json.tmp-a1B2c3.bak", true);  // something after the pattern
  auto notOurs4 = make(".tmp-a1B2c3", true);                   // no target name
  // What another program (FFmpeg) wrote for a target: the target's extension follows, ".mp4" when
  // it has none.
  auto staleExport = make(".导出.mp4.tmp-Q1w2E3.mp4", false);
  auto staleNoExtension = make(".export.tmp-Q1w2E3.mp4", false);
  auto notOurs5 = make(".clip.mkv.tmp-Q1w2E3.mp4", true);  // not the target's extension
  auto notOurs6 = make(".clip.mkv.tmp-Q1w2E.mkv", true);   // five random characters
  fs::create_directory(dir / ".dir.tmp-abcdef");
  ::symlink("/nonexistent", (dir / ".link.tmp-abcdef").c_str());

  jsonio::writeFile(dir / "project.json", ordered_json{{"id", "p"}});

  for (const auto& p : {staleProject, staleOther, staleExport, staleNoExtension}) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : {fresh, notOurs1, notOurs2, notOurs3, notOurs4, notOurs5, notOurs6}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::is_directory(dir / ".dir.tmp-abcdef"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tmp-abcdef"));
  EXPECT_EQ(jsonio::readFile(dir / "project.json")["id"], "p");
}

// A restart right after a kill: the killed writer's temporary is as recent as can be, and goes all
// the same, because its writer is gone; the temporaries of a writer still running (another process,
// or this one) stay until that writer lets go.
TEST(JsonFile, TemporariesGoByWhetherTheirWriterLivesNotByTheirAge) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  // A child process makes a temporary, says its name, then waits for a line (or is killed).
  struct Writer {
    pid_t pid = -1;
    int release = -1;
    std::string tmp;
  };
  auto startWriter = [&](const std::string& target) {
    int names[2], go[2];
    EXPECT_EQ(::pipe(names), 0);
    EXPECT_EQ(::pipe(go), 0);
    Writer w;
    w.pid = ::fork();
    if (w.pid == 0) {
      std::string tmp;
      const int fd = jsonio::createTemporary(dir / target, tmp);
      if (fd < 0) ::_exit(1);
      tmp += '\n';
      if (::write(names[1], tmp.data(), tmp.size()) < 0) ::_exit(1);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // ends without releasing, as a crash would
    }
    ::close(names[1]);
    ::close(go[0]);
    w.release = go[1];
    char buf[4096];
    ssize_t n = 0;
    while (w.tmp.empty() || w.tmp.back() != '\n') {
      n = ::read(names[0], buf, sizeof buf);
      if (n <= 0) break;
      w.tmp.append(buf, static_cast<size_t>(n));
    }
    ::close(names[0]);
    if (!w.tmp.empty()) w.tmp.pop_back();
    return w;
  };
  auto reap = [](pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };

  Writer killed = startWriter("project.json");
  Writer running = startWriter("series.json");
  ASSERT_TRUE(fs::exists(killed.tmp));
  ASSERT_TRUE(fs::exists(running.tmp));
  ::kill(killed.pid, SIGKILL);
  reap(killed.pid);
  ::close(killed.release);
  std::string mine;
  const int fd = jsonio::createTemporary(dir / "config.json", mine);
  ASSERT_GE(fd, 0);
  ::close(fd);

  jsonio::removeStaleTemporaries(dir.path());
  EXPECT_FALSE(fs::exists(killed.tmp)) << "left by a killed writer a moment ago";
  EXPECT_TRUE(fs::exists(running.tmp)) << "held by a writer in another process";
  EXPECT_TRUE(fs::exists(mine)) << "held by this process";

  // The other writer ends (without cleaning up); its temporary is left behind now.
  ASSERT_EQ(::write(running.release, "x", 1), 1);
  ::close(running.release);
  reap(running.pid);
  jsonio::removeStaleTemporaries(dir.path());
  EXPECT_FALSE(fs::exists(running.tmp));
  EXPECT_TRUE(fs::exists(mine));
  fs::remove(mine);
  jsonio::releaseTemporary(mine);
}

static const Sentinel ErrTestBusy{"本地GPU任务暂不可用"};

TEST(Errors, WrapKeepsTextAndIdentity) {
  Error base(ErrTestBusy);
  Error once = wrap("submit", base);
  Error twice = wrap("dubbing", once);
  EXPECT_EQ(std::string(twice.what()), "dubbing: submit: 本地GPU任务暂不可用");
  EXPECT_TRUE(isError(twice, ErrTestBusy));
  EXPECT_FALSE(isError(twice, ErrCanceled));
  EXPECT_FALSE(isError(wrap("x", std::runtime_error("plain")), ErrTestBusy));
  EXPECT_TRUE(isError(std::make_exception_ptr(twice), ErrTestBusy));
  Error text = wrapText("请求中断（x）：" + std::string(base.what()), base);
  EXPECT_TRUE(text.is(ErrTestBusy));
}

TEST(Context, CancelDeadlineAndParentPropagation) {
  Context root;
  EXPECT_FALSE(root.done());
  auto [child, cancel] = root.withCancel();
  auto grandchild = child.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.done());
  cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  try {
    grandchild.check();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  auto expiring = root.withTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(expiring.sleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(expiring.expired());
  try {
    expiring.check();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  }
  std::stop_source src;
  auto tokened = root.withStopToken(src.get_token());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  EXPECT_FALSE(tokened.sleepFor(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(root.sleepFor(std::chrono::milliseconds(1)));
}

TEST(Ticker, TicksUntilStopped) {
  std::atomic<int> n{0};
  {
    Ticker t(std::chrono::milliseconds(5), [&] { ++n; });
    while (n < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.stop();
  }
  int after = n;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n, after);
}

TEST(TimeUtil, RFC3339RoundTripAndForm) {
  timeutil::SysTime t;
  ASSERT_TRUE(timeutil::parseRFC3339("2026-03-09T14:15:03+08:00", t));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1773036903);
  ASSERT_TRUE(timeutil::parseRFC3339("2026-03-09T06:15:03.25Z", t));
  EXPECT_FALSE(timeutil::parseRFC3339("2026-03-09 06:15:03", t));
  // Beyond what the nanosecond clock holds: refused, not overflowed.
  EXPECT_FALSE(timeutil::parseRFC3339("4052-03-09T06:15:03.123456790Z", t));
  EXPECT_FALSE(timeutil::parseRFC3339("1200-01-01T00:00:00Z", t));
  ASSERT_TRUE(timeutil::parseRFC3339("2261-12-31T00:00:00Z", t));
  EXPECT_FALSE(timeutil::parseRFC3339("", t));
  std::string now = timeutil::rfc3339();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << now;
  timeutil::SysTime back;
  ASSERT_TRUE(timeutil::parseRFC3339(now, back));
}

TEST(UUID, Version4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newUUID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomHex(16).size(), 32u);
}

TEST(CleanPath, LikeGoPathClean) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../../b", "../b"}, {"./", "."}}) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
}

TEST(QuoteGo, MatchesGoQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"remote2", "\"remote2\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {"中文", "\"中文\""},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.out);
}
