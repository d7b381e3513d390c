/*
 * Exercises C++ callables bound as named methods that take a JSON argument list. bindMethod
 * registers a callable with its argument names; Bindings::call then decodes the arguments to the
 * parameter types, runs the callable and returns its result as JSON. Several tests fill a fresh
 * Bindings with the same set of mostly echoing methods, so that the answer shows how an argument
 * was decoded. The others bind small methods of their own to check result encoding, recorded
 * signatures, decoding before the call and the hiding of secrets in error texts.
 */
#include "platform/bind.h"

#include <gtest/gtest.h>

#include "util/errors.h"
#include "util/json_io.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace bindtest {

// A record with the project's mapping: its decoder reports its own errors, its encoder writes
// fields in declaration order.
struct Rec {
  std::string name;
  // The default is what a caller sees when the key is absent: {"name":"a"} comes back with n as 0.
  int64_t n = 0;
};
void fromJson(const ordered_json& j, Rec& out) {
  if (auto it = j.find("name"); it != j.end()) out.name = it->get<std::string>();
  if (auto it = j.find("n"); it != j.end()) {
    // Checked by hand because nlohmann's get<int64_t>() would quietly cut 1.5 down to 1. The text
    // must reach the caller as it is, without an "invalid argument" prefix.
    if (!it->is_number_integer()) throw tarvio::Error("Rec.n: expected an integer");
    out.n = it->get<int64_t>();
  }
}
// Name goes in before n, yet results of call() show n first: the ordered object ends up in a plain
// json, which sorts its keys.
ordered_json toJson(const Rec& r) {
  ordered_json j;
  j["name"] = r.name;
  j["n"] = r.n;
  return j;
}

// A type with nlohmann's own mapping.
struct Point {
  int x = 0;
  int y = 0;
};
// at() throws on a missing key, where Rec's decoder would leave the default. For {"x":1} the
// caller is told that key 'y' was not found, under the argument's name.
void from_json(const json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
}

}  // namespace bindtest

namespace tarvio {
namespace {

// Turns a call into the text of its exception. The marker returned on success differs from every
// expected error, so a call that wrongly succeeds shows up as a mismatch.
std::string callError(const Bindings& b, const std::string& method, const json& args) {
  try {
    b.call(method, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// One method per argument kind; each answers with what it received.
void addKindMethods(Bindings& b) {
  // The lambda's parameter type decides how the argument is decoded and what is accepted. The name
  // in braces is the one quoted in errors and recorded in the signature.
  bindMethod(b, "Str", {"s"}, [](const std::string& s) { return s; });
  bindMethod(b, "Int", {"n"}, [](int64_t n) { return n; });
  bindMethod(b, "Int32", {"n"}, [](int n) { return n; });
  bindMethod(b, "U8", {"n"}, [](uint8_t n) { return n; });
  bindMethod(b, "U64", {"n"}, [](uint64_t n) { return n; });
  bindMethod(b, "Num", {"x"}, [](double x) { return x; });
  bindMethod(b, "Bool", {"flag"}, [](bool flag) { return flag; });
  bindMethod(b, "Strs", {"paths"}, [](std::vector<std::string> v) { return v; });
  bindMethod(b, "Ints", {"ids"}, [](const std::vector<int>& v) { return v; });
  // Optional elements are what let null into a list; Strs, with plain strings, refuses ["a",null].
  bindMethod(b, "MaybeInts", {"ids"}, [](const std::vector<std::optional<int>>& v) { return v; });
  bindMethod(b, "Map", {"counts"}, [](std::map<std::string, int> m) { return m; });
  bindMethod(b, "Settings", {"settings"}, [](const std::map<std::string, json>& m) { return m; });
  bindMethod(b, "Rec", {"rec"}, [](const bindtest::Rec& r) { return r; });
  bindMethod(b, "Recs", {"recs"}, [](const std::vector<bindtest::Rec>& r) { return r; });
  // Point can only be read from JSON, having no to_json, so the answer is built by hand.
  bindMethod(b, "Point", {"p"}, [](bindtest::Point p) { return json{{"x", p.x}, {"y", p.y}}; });
  bindMethod(b, "Raw", {"value"}, [](const json& v) { return json{{"got", v}}; });
  // Returns the decoded bytes as a plain string. Returning Bytes itself would give base64 again
  // and hide what was decoded.
  bindMethod(b, "Data", {"data"}, [](const Bytes& d) { return d.data; });
  bindMethod(b, "Opt", {"id", "label"}, [](const std::string& id, std::optional<std::string> label) {
    return json{{"id", id}, {"label", label ? json(*label) : json("<none>")}};
  });
}

// A number with no fractional part counts as whole even when written as 3.0. Limits differ by
// type: Int turns 18446744073709551615 into 9223372036854775807, the int64 maximum, while Int32
// and U8 fail with "number out of range" once their limits are passed.
TEST(BindMethod, DecodesEachArgumentKind) {
  Bindings b;
  addKindMethods(b);
  struct Case {
    const char* method;
    const char* args;
    const char* want;
  } cases[] = {
      {"Str", R"(["h\u00e9llo \u003c"])", R"("héllo \u003c")"},
      {"Int", "[42]", "42"},
      {"Int", "[-7]", "-7"},
      {"Int", "[3.0]", "3"},
      {"Int", "[18446744073709551615]", "9223372036854775807"},  // saturates; it never wraps to a negative number
      {"Int32", "[-2147483648]", "-2147483648"},
      {"U8", "[255]", "255"},
      {"U64", "[18446744073709551615]", "18446744073709551615"},
      {"Num", "[1.25]", "1.25"},
      {"Num", "[7]", "7"},
      {"Bool", "[true]", "true"},
      {"Strs", R"([["a","b"]])", R"(["a","b"])"},
      {"Ints", "[[1,2.0,3]]", "[1,2,3]"},
      {"MaybeInts", "[[1,null]]", "[1,null]"},
      {"Map", R"([{"b":2,"a":1}])", R"({"a":1,"b":2})"},
      {"Settings", R"([{"k":"v","n":null}])", R"({"k":"v","n":null})"},
      {"Rec", R"([{"name":"x","n":5,"unknown":1}])", R"({"n":5,"name":"x"})"},
      {"Recs", R"([[{"name":"a"},{"n":2}]])", R"([{"n":0,"name":"a"},{"n":2,"name":""}])"},
      {"Point", R"([{"x":1,"y":2}])", R"({"x":1,"y":2})"},
      {"Raw", R"([{"deep":[1,"two"]}])", R"({"got":{"deep":[1,"two"]}})"},
      {"Data", R"(["aGk="])", R"("hi")"},
      {"Data", R"(["aG\r\nk="])", R"("hi")"},
      {"Data", "[[104,105]]", R"("hi")"},
      {"Data", R"([""])", R"("")"},
      {"Data", "[[]]", R"("")"},
      {"Opt", R"(["a","b"])", R"({"id":"a","label":"b"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonio::encode(b.call(c.method, json::parse(c.args))), c.want) << c.method << " " << c.args;
  }
}

// Missing and null arguments are the zero value of the parameter's type, or nullopt for an
// optional one; arguments beyond the declared ones are ignored.
TEST(BindMethod, MissingNullAndExtraArguments) {
  Bindings b;
  addKindMethods(b);
  struct Case {
    const char* method;
    const char* want;
  } zeros[] = {
      {"Str", R"("")"},
      {"Int", "0"},
      {"Num", "0"},
      {"Bool", "false"},
      {"Strs", "[]"},
      {"Map", "{}"},
      {"Rec", R"({"n":0,"name":""})"},
      {"Raw", R"({"got":null})"},
      {"Data", R"("")"},
  };
  // Each method is called with no arguments and again with one null; both must give the same zero
  // value.
  for (const auto& c : zeros) {
    EXPECT_EQ(jsonio::encode(b.call(c.method, json::array())), c.want) << c.method << " missing";
    EXPECT_EQ(jsonio::encode(b.call(c.method, json::parse("[null]"))), c.want) << c.method << " null";
  }
  EXPECT_EQ(b.call("Opt", json::parse(R"(["a"])")), json::parse(R"({"id":"a","label":"<none>"})"))
      << "trailing optional left out";
  EXPECT_EQ(b.call("Opt", json::parse(R"(["a",null])")), json::parse(R"({"id":"a","label":"<none>"})"));
  EXPECT_EQ(b.call("Opt", json::parse(R"(["a","","extra",[1,2]])")), json::parse(R"({"id":"a","label":""})"))
      << "an empty string is a value, and extra arguments are ignored";
  // The surplus 5 and null would be the wrong kind for a string, but no parameter claims them, so
  // they are not checked.
  EXPECT_EQ(b.call("Str", json::parse(R"(["x",5,null])")), "x");
  EXPECT_EQ(b.call("Str", json::object()), "") << "a body that is not an array counts as no arguments";
}

// A bad element is reported against the whole argument, without its position. 1e300 is refused as
// not a whole number rather than as out of range, and [7,5] names only id although label is wrong
// too. Rec's own error is the one text here without the argument's name.
TEST(BindMethod, WrongKindsFailWithTheArgumentName) {
  Bindings b;
  addKindMethods(b);
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  } cases[] = {
      {"Str", "[5]", "invalid argument s: expected a string"},
      {"Str", R"([["x"]])", "invalid argument s: expected a string"},
      {"Int", R"(["3"])", "invalid argument n: expected a whole number"},
      {"Int", "[1.5]", "invalid argument n: expected a whole number"},
      {"Int", "[1e300]", "invalid argument n: expected a whole number"},
      {"Int", "[true]", "invalid argument n: expected a whole number"},
      {"Int32", "[3000000000]", "invalid argument n: number out of range"},
      {"U8", "[256]", "invalid argument n: number out of range"},
      {"U64", "[-1]", "invalid argument n: number out of range"},
      {"Num", R"(["1"])", "invalid argument x: expected a number"},
      {"Bool", "[1]", "invalid argument flag: expected a boolean"},
      {"Strs", R"(["a"])", "invalid argument paths: expected a list of strings"},
      {"Strs", R"([["a",1]])", "invalid argument paths: expected a list of strings"},
      {"Strs", R"([["a",null]])", "invalid argument paths: expected a list of strings"},
      {"Ints", "[[1,1.5]]", "invalid argument ids: expected a list of whole numbers"},
      {"Map", "[[1,2]]", "invalid argument counts: expected an object of whole numbers"},
      {"Map", R"([{"a":"x"}])", "invalid argument counts: expected an object of whole numbers"},
      {"Settings", R"(["x"])", "invalid argument settings: expected an object"},
      {"Rec", R"(["x"])", "invalid argument rec: expected an object"},
      {"Rec", "[[1]]", "invalid argument rec: expected an object"},
      {"Rec", R"([{"n":"x"}])", "Rec.n: expected an integer"},
      {"Recs", R"([[{"n":1},2]])", "invalid argument recs: expected a list of objects"},
      {"Point", R"([{"x":1}])", "invalid argument p: key 'y' not found"},
      {"Opt", R"(["a",5])", "invalid argument label: expected a string"},
      {"Opt", "[7,5]", "invalid argument id: expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callError(b, c.method, json::parse(c.args)), c.error) << c.method << " " << c.args;
  }
}

// Byte arrays come as base64 (as Go writes []byte) or as a list of numbers, and keep the texts
// the page has always been given.
TEST(BindMethod, ByteArrays) {
  // Base64 offsets count from 0: the ! in "a!==" is at 1, and text that goes on after its padding,
  // "aGk=aGk=", fails at 4. Missing padding is an error as well, reported at 0.
  Bindings b;
  addKindMethods(b);
  struct Case {
    const char* arg;
    const char* error;
  } cases[] = {
      {"[104,256]", "invalid argument data: byte out of range"},
      {"[-1]", "invalid argument data: byte out of range"},
      {"[18446744073709551615]", "invalid argument data: byte out of range"},
      {"[1.5]", "invalid argument data"},
      {R"(["1"])", "invalid argument data"},
      {"{}", "invalid argument data: expected bytes"},
      {"true", "invalid argument data: expected bytes"},
      {R"("aGk")", "illegal base64 data at input byte 0"},
      {R"("a!==")", "illegal base64 data at input byte 1"},
      {R"("aGk=aGk=")", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    // json::array always makes an array, here with the one argument in it; bare braces could be
    // read as an object when the content looks like key and value pairs.
    EXPECT_EQ(callError(b, "Data", json::array({json::parse(c.arg)})), c.error) << c.arg;
  }

  // Runs through every byte value, zero and those above 127 included. The result is compared as a
  // std::string, which carries its length past the zero byte; this sequence is not valid UTF-8, so
  // by default nlohmann's dump() would throw on it.
  std::string all;
  json list = json::array();
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
    list.push_back(i);
  }
  EXPECT_EQ(b.call("Data", json::array({list})).get<std::string>(), all);

  // And back out as base64.
  Bindings out;
  bindMethod(out, "Echo", {"data"}, [](Bytes d) { return d; });
  const json encoded = out.call("Echo", json::array({list}));
  ASSERT_TRUE(encoded.is_string());
  EXPECT_EQ(out.call("Echo", json::array({encoded})), encoded) << "base64 reads back what it wrote";
  // 251 and 255 are the bits 11111011 11111111. Cut into sixes, with two zero bits added, they
  // give 62, 63 and 60, hence +, / and 8 with one = of padding. This pins the standard alphabet,
  // as the URL variant would write - and _.
  EXPECT_EQ(out.call("Echo", json::parse("[[251,255]]")), "+/8=");
}

TEST(BindMethod, ResultsAreEncodedLikeFiles) {
  Bindings b;
  bindMethod(b, "Nothing", [] {});
  bindMethod(b, "Ordered", [] {
    ordered_json j;
    j["z"] = 1;
    j["a"] = {{"y", 2}, {"b", 3}};
    return j;
  });
  bindMethod(b, "Record", [] { return bindtest::Rec{"<x>", 1}; });
  bindMethod(b, "NoRecord", [] { return std::optional<bindtest::Rec>(); });
  bindMethod(b, "SomeRecord", [] { return std::optional<bindtest::Rec>(bindtest::Rec{"r", 2}); });
  bindMethod(b, "Empty", [] { return std::vector<std::string>(); });
  bindMethod(b, "Text", [] { return std::string("a&b"); });
  // A default json is null, so a method returning nothing and one returning an empty optional look
  // the same to the caller.
  EXPECT_EQ(b.call("Nothing", json::array()), json());
  EXPECT_EQ(jsonio::encode(b.call("Ordered", json::array())), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(jsonio::encode(b.call("Record", json::array())), R"({"n":1,"name":"\u003cx\u003e"})");
  EXPECT_EQ(b.call("NoRecord", json::array()), json());
  EXPECT_EQ(jsonio::encode(b.call("SomeRecord", json::array())), R"({"n":2,"name":"r"})");
  EXPECT_EQ(jsonio::encode(b.call("Empty", json::array())), "[]");
  EXPECT_EQ(b.call("Text", json::array()), "a&b");
}

TEST(BindMethod, RecordsTheSignature) {
  Bindings b;
  addKindMethods(b);
  // A parameter of type ArgumentList receives the list undecoded, so no names are given and the
  // signature is marked variadic.
  bindMethod(b, "Any", [](const ArgumentList& list) { return list.values; });
  const auto opt = b.signature("Opt");
  ASSERT_TRUE(opt);
  ASSERT_EQ(opt->params.size(), 2u);
  EXPECT_EQ(opt->params[0].name, "id");
  EXPECT_FALSE(opt->params[0].optional);
  EXPECT_EQ(opt->params[1].name, "label");
  // Nothing at registration says that label is optional; it follows from the parameter being a
  // std::optional.
  EXPECT_TRUE(opt->params[1].optional);
  EXPECT_FALSE(opt->variadic);

  const auto any = b.signature("Any");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->variadic);
  EXPECT_EQ(b.call("Any", json::parse(R"([1,"two",null])")), json::parse(R"([1,"two",null])"))
      << "the whole list, as it came";
  EXPECT_EQ(b.call("Any", json::array()), json::array());

  // add() takes a handler that receives the raw argument array. Its missing signature looks like
  // that of an unknown name; only a call tells the two apart.
  b.add("Hand", [](const json& args) { return args; });
  EXPECT_FALSE(b.signature("Hand")) << "a handler added by hand declares nothing";
  EXPECT_FALSE(b.signature("Nope"));
  EXPECT_EQ(callError(b, "Nope", json::array()), "unknown method Nope");
}

// The first bad argument is the one reported, and nothing runs.
TEST(BindMethod, DecodesEverythingBeforeTheCall) {
  Bindings b;
  int runs = 0;
  bindMethod(b, "Two", {"first", "second"}, [&runs](const std::string&, int64_t) { ++runs; });
  // Both arguments are wrong here and the first is reported. In the next call the first one
  // decodes, and the body must still not run.
  EXPECT_EQ(callError(b, "Two", json::parse(R"([1,"x"])")), "invalid argument first: expected a string");
  EXPECT_EQ(callError(b, "Two", json::parse(R"(["a","x"])")), "invalid argument second: expected a whole number");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(b.call("Two", json::parse(R"(["a",1])")), json());
  EXPECT_EQ(runs, 1);
}

// Both shells hand the page exactly what call() throws: secrets in it are hidden there, and the
// failure keeps its identity for callers inside the application.
TEST(Bindings, ErrorTextsLeaveWithTheirSecretsHidden) {
  Bindings b;
  // The body only throws, so the return type has to be spelled out; int is arbitrary.
  bindMethod(b, "Relay", {"text"}, [](const std::string& text) -> int { throw Error(text, ErrCanceled); });
  try {
    b.call("Relay", json::array({"回调失败：https://h/cb?access_token=ya29.x&state=s1"}));
    ADD_FAILURE();
  } catch (const Error& e) {
    // Only the token's value is replaced; the address before it and the state parameter after it
    // stay readable. Rewriting the text must not lose the ErrCanceled identity checked next.
    EXPECT_EQ(e.message(), "回调失败：https://h/cb?access_token=***&state=s1");
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  // Nothing to hide: the very same failure.
  try {
    // The words key and tokens alone must not set off the masking.
    b.call("Relay", json::array({"key frames: 3, tokens: 512"}));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "key frames: 3, tokens: 512");
    EXPECT_TRUE(e.is(ErrCanceled));
  }
}

}  // namespace
}  // namespace tarvio
