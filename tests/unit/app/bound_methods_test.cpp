// The page and the application agree on the bound methods: every method the page calls is bound,
// every bound method has a typed wrapper in the page's call layer, and each wrapper passes the
// arguments the method declares. The page's calls are read from its TypeScript sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

// Methods the page already calls whose owning area has not bound them yet, with that area. An
// entry leaves this list in the change that binds the method (the test below insists). The page
// calls none today: screens that need an unbound method wait for it.
const std::map<std::string, std::string> kAwaitingOwner = {};

// Bound only when the application runs with TARVIO_SELFTEST=1.
const std::set<std::string> kSelfTest = {"SelfTestEcho", "SelfTestEmit", "SelfTestFail", "SelfTestReport"};

struct PageCall {
  std::string method;
  std::string where;               // file:line
  bool inCallLayer = false;        // in frontend/src/bridge/
  bool typed = false;              // call<T>(…) or mapped(…, make, …)
  std::optional<size_t> argCount;  // nullopt: spread arguments
};

fs::path frontendSources() { return fs::path(TARVIO_SOURCE_DIR) / "frontend" / "src"; }

// The number of arguments after the method name, from `from` (just past the name's closing quote);
// nullopt when one of them is spread. A trailing comma is not an argument.
std::optional<size_t> countArguments(const std::string& text, size_t from) {
  size_t i = from;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size() || text[i] == ')') return 0;
  if (text[i] != ',') return 0;
  ++i;
  std::vector<std::string> args(1);
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t end = text.find(c, i + 1);
      args.back() += text.substr(i, end - i + 1);
      i = end;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  size_t count = 0;
  for (size_t k = 0; k < args.size(); ++k) {
    std::string a = args[k];
    a.erase(0, a.find_first_not_of(" \t\r\n"));
    if (a.empty() && k + 1 == args.size()) continue;
    if (a.rfind("...", 0) == 0) return std::nullopt;
    ++count;
  }
  return count;
}

std::vector<PageCall> pageCalls() {
  static const std::regex callSite(R"(\b(call|mapped)\s*(<[^()]*?>)?\s*\(\s*'([A-Za-z_][A-Za-z0-9_]*)')");
  std::vector<PageCall> out;
  for (const auto& entry : fs::recursive_directory_iterator(frontendSources())) {
    const fs::path& file = entry.path();
    const std::string name = file.filename().string();
    if (!entry.is_regular_file() || (file.extension() != ".ts" && file.extension() != ".tsx")) continue;
    if (name.find(".test.") != std::string::npos) continue;
    const std::string text = readFile(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), callSite); it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      PageCall call;
      call.method = m[3];
      const size_t at = static_cast<size_t>(m.position(0));
      call.where = fs::relative(file, frontendSources()).string() + ":" +
                   std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
      call.inCallLayer = file.parent_path().filename() == "bridge";
      const bool mapped = m[1] == "mapped";
      call.typed = mapped || m[2].matched;
      auto count = countArguments(text, at + m.length(0));
      // mapped(name, make, ...args): the first argument is the maker of the result.
      if (count && mapped) count = *count - 1;
      call.argCount = count;
      out.push_back(std::move(call));
    }
  }
  return out;
}

// The names the call layer exports (export const X = …, export function X(…)).
std::set<std::string> exportedWrappers() {
  static const std::regex exported(R"(\bexport\s+(?:const|function|async\s+function)\s+([A-Za-z_][A-Za-z0-9_]*))");
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(frontendSources() / "bridge")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".ts" || name.find(".test.") != std::string::npos) continue;
    const std::string text = readFile(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), exported); it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

// An App in a fresh working directory, with or without the self-test methods.
struct BuiltApp {
  explicit BuiltApp(bool selfTest) : env("TARVIO_SELFTEST", selfTest ? std::optional<std::string>("1") : std::nullopt) {
    cwd = std::make_unique<ScopedCwd>(dir.path());
    app = NewApp();
  }
  ~BuiltApp() {
    app->stopTasks();
    app.reset();
    cwd.reset();
  }
  TempDir dir;
  ScopedEnv env;
  std::unique_ptr<ScopedCwd> cwd;
  std::unique_ptr<App> app;
};

TEST(BoundMethods, ThePageCallsOnlyBoundMethods) {
  const std::vector<PageCall> calls = pageCalls();
  ASSERT_GT(calls.size(), 40u) << "the page's sources were not found under " << frontendSources();
  for (bool selfTest : {false, true}) {
    BuiltApp built(selfTest);
    const Bindings& bound = built.app->bindings();
    for (const PageCall& call : calls) {
      if (bound.has(call.method)) continue;
      if (kAwaitingOwner.count(call.method)) continue;
      if (!selfTest && kSelfTest.count(call.method)) continue;
      ADD_FAILURE() << call.where << " calls " << call.method << ", which App does not bind"
                    << (selfTest ? " (TARVIO_SELFTEST=1)" : "");
    }
    for (const auto& [method, owner] : kAwaitingOwner) {
      EXPECT_FALSE(bound.has(method)) << method << " is bound now: take it off the list of methods awaiting " << owner;
    }
    for (const std::string& method : kSelfTest) {
      EXPECT_EQ(bound.has(method), selfTest) << method;
    }
  }
}

TEST(BoundMethods, EveryBoundMethodHasATypedWrapper) {
  const std::vector<PageCall> calls = pageCalls();
  const std::set<std::string> exported = exportedWrappers();
  BuiltApp built(true);
  const Bindings& bound = built.app->bindings();
  const std::vector<std::string> names = bound.names();
  ASSERT_GT(names.size(), 40u);
  for (const std::string& method : names) {
    EXPECT_TRUE(bound.signature(method)) << method << " is not declared through bindMethod";
    EXPECT_TRUE(exported.count(method)) << "frontend/src/bridge/ exports no wrapper named " << method;
    const bool wrapped =
        std::any_of(calls.begin(), calls.end(), [&](const PageCall& c) { return c.inCallLayer && c.method == method; });
    EXPECT_TRUE(wrapped) << "no wrapper in frontend/src/bridge/ calls " << method;
  }
  for (const PageCall& call : calls) {
    if (call.inCallLayer) {
      EXPECT_TRUE(call.typed) << call.where << ": the wrapper of " << call.method << " has no result type";
    }
  }
}

// A call that passes more arguments than the method declares loses them silently; one that passes
// fewer than its required parameters leaves them at zero values.
TEST(BoundMethods, WrappersPassTheDeclaredArguments) {
  BuiltApp built(true);
  const Bindings& bound = built.app->bindings();
  size_t checked = 0;
  for (const PageCall& call : pageCalls()) {
    const auto signature = bound.signature(call.method);
    if (!signature || signature->variadic || !call.argCount) continue;
    const size_t required =
        static_cast<size_t>(std::count_if(signature->params.begin(), signature->params.end(),
                                          [](const MethodSignature::Param& p) { return !p.optional; }));
    std::string declared;
    for (const auto& p : signature->params)
      declared += (declared.empty() ? "" : ", ") + p.name + (p.optional ? "?" : "");
    EXPECT_LE(*call.argCount, signature->params.size())
        << call.where << " passes " << *call.argCount << " arguments to " << call.method << "(" << declared << ")";
    EXPECT_GE(*call.argCount, required) << call.where << " passes " << *call.argCount << " arguments to " << call.method
                                        << "(" << declared << ")";
    ++checked;
  }
  EXPECT_GT(checked, 40u);
}

TEST(BoundMethods, ArgumentCountingReadsTheCallLayersForms) {
  struct Case {
    const char* text;
    std::optional<size_t> count;
  } cases[] = {
      {")", 0},
      {", id)", 1},
      {", a, b, c)", 3},
      {", listOf(record<Project>), id)", 2},
      {", { a: 1, b: [2, 3] }, 'x,y')", 2},
      {",\n    source,\n    target,\n  )", 2},
      {", ...args)", std::nullopt},
      {", f(a, b), (x) => g(x, 1))", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(countArguments(c.text, 0), c.count) << c.text;
}

}  // namespace
