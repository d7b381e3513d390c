/*
 * Exercises small helpers: JSON encoding, error wrapping, contexts, the ticker, timestamps, UUIDs,
 * path cleaning and quoting. Errors and contexts meet in the sentinels: a context's check throws
 * an Error that is recognised by the same identity that survives wrapping. The context and ticker
 * tests run on real time and a second thread, so their short delays put the events in order. The
 * tests share no mutable state.
 */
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
  // An ordered_json keeps insertion order, so the expected text checks key order along with number
  // form: whole doubles lose their fraction, and -0.0 loses its sign.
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
  // By bytes, 'B' (0x42) sorts before 'a' (0x61), and the UTF-8 lead byte of 中 (0xE4) comes after
  // all ASCII.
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
  // Filled containers spread over lines with two spaces per level, while empty ones stay closed on
  // their own line.
  EXPECT_EQ(
      jsonio::encodeIndented(v),
      "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n  \"none\": [],\n  \"nothing\": null\n}");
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
  // Here the caller supplies the whole message, where wrap only puts a prefix before it; the
  // identity still comes from base.
  Error text = wrapText("请求中断（x）：" + std::string(base.what()), base);
  EXPECT_TRUE(text.is(ErrTestBusy));
}

TEST(Context, CancelDeadlineAndParentPropagation) {
  Context root;
  EXPECT_FALSE(root.done());
  auto [child, cancel] = root.withCancel();
  // Made before the cancel and with an hour to run, so only the parent's cancel can explain why it
  // ends.
  auto grandchild = child.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.done());
  cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  try {
    grandchild.check();
    // Reached only if check returns without throwing; otherwise the test would pass silently.
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  auto expiring = root.withTimeout(std::chrono::milliseconds(20));
  // False means the sleep was cut short, here by the 20 ms deadline long before the 5 seconds are
  // up.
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
  // The stop has to come from another thread, because this one is blocked in sleepFor when it
  // arrives.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  EXPECT_FALSE(tokened.sleepFor(std::chrono::seconds(5)));
  t.join();
  // Cancelling or expiring the children leaves the root untouched, so its sleep runs to the end
  // and returns true.
  EXPECT_TRUE(root.sleepFor(std::chrono::milliseconds(1)));
}

TEST(Ticker, TicksUntilStopped) {
  // Atomic because the callback raises it while this thread polls it, and declared outside the
  // block so that it outlives the ticker.
  std::atomic<int> n{0};
  {
    Ticker t(std::chrono::milliseconds(5), [&] { ++n; });
    while (n < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.stop();
  }
  // Read after stop has returned; a ticker still running would have about four periods in the next
  // 20 ms to change it.
  int after = n;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n, after);
}

TEST(TimeUtil, RFC3339RoundTripAndForm) {
  timeutil::SysTime t;
  ASSERT_TRUE(timeutil::parseRFC3339("2026-03-09T14:15:03+08:00", t));
  // 14:15:03 at +08:00 is 06:15:03 UTC, so the offset is subtracted to reach the epoch seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1773036903);
  ASSERT_TRUE(timeutil::parseRFC3339("2026-03-09T06:15:03.25Z", t));
  EXPECT_FALSE(timeutil::parseRFC3339("2026-03-09 06:15:03", t));
  // Beyond what the nanosecond clock holds: refused, not overflowed.
  EXPECT_FALSE(timeutil::parseRFC3339("4052-03-09T06:15:03.123456790Z", t));
  EXPECT_FALSE(timeutil::parseRFC3339("1200-01-01T00:00:00Z", t));
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, into 2262,
  // so this date still fits.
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
    // The fixed 4 is the version digit; [89ab] are the hex digits whose top two bits are 10, the
    // variant mark.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // The argument counts bytes, and each byte gives two hex digits.
  EXPECT_EQ(randomHex(16).size(), 32u);
}

TEST(CleanPath, LikeGoPathClean) {
  // A ".." above the root is dropped, so "/a/../../b" gives "/b"; a relative path has to keep it,
  // so "a/../../b" gives "../b".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../../b", "../b"}, {"./", "."}}) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
}

TEST(QuoteGo, MatchesGoQuoting) {
  // Unlike the JSON encoder, quoting keeps an invalid byte's value: 0xff comes out as \xff, not as
  // a replacement character.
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
