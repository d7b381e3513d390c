// The bound-method argument decoder (bindMethod): the page's argument array, read as the shells
// read it, decoded into every kind of parameter the decoder offers. A bad argument is an error,
// never a crash; what a method hands back decodes again to the same value (records and bytes make
// the round trip through the bridge form).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "models/project.h"
#include "platform/bind.h"
#include "platform/bindings.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;
using nlohmann::json;

namespace {

void addMethods(Bindings& b) {
  bindMethod(b, "Scalars", {"s", "flag", "big", "n", "small", "unsigned", "d", "f"},
             [](const std::string& s, bool flag, int64_t big, int n, uint8_t small, uint64_t u, double d, float f) {
               return json{{"s", s},         {"flag", flag},  {"big", big}, {"n", n},
                           {"small", small}, {"unsigned", u}, {"d", d},     {"f", f}};
             });
  bindMethod(b, "Lists", {"names", "maybe", "weights", "flags", "anything"},
             [](const std::vector<std::string>& names, const std::vector<std::optional<int64_t>>& maybe,
                const std::map<std::string, double>& weights, const std::map<std::string, std::vector<bool>>& flags,
                const std::vector<json>& anything) {
               return json{{"names", names.size()},
                           {"maybe", maybe.size()},
                           {"weights", weights.size()},
                           {"flags", flags.size()},
                           {"anything", anything.size()}};
             });
  bindMethod(
      b, "Optionals", {"name", "count", "tags"},
      [](const std::string& name, std::optional<int> count, std::optional<std::vector<std::string>> tags) {
        return json{{"name", name}, {"count", count ? json(*count) : json()}, {"tags", tags ? json(*tags) : json()}};
      });
  bindMethod(b, "Bytes", {"data"}, [](const Bytes& data) { return data; });
  bindMethod(b, "Project", {"project"}, [](const Project& p) { return p; });
  bindMethod(b, "Series", {"series"}, [](const Series& s) { return s; });
  bindMethod(b, "Item", {"item"}, [](const SubtitleItem& item) { return item; });
  bindMethod(b, "Json", {"value"}, [](const json& value) { return value; });
  bindMethod(b, "Args", [](const ArgumentList& args) { return args.values.size(); });
}

const Bindings& bindings() {
  static const Bindings* b = [] {
    auto* made = new Bindings;
    addMethods(*made);
    return made;
  }();
  return *b;
}

// Calls method with args; the result, or nullopt when the arguments were refused (the shells
// hand any exception's text to the page).
std::optional<json> call(const std::string& method, const json& args) {
  try {
    return bindings().call(method, args);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A value the method handed back, handed in again, comes back the same.
void checkReturnsTheSame(const std::string& method, const json& args) {
  auto first = call(method, args);
  if (!first) return;
  auto second = call(method, json::array({*first}));
  FUZZ_CHECK(second.has_value(), "%s refuses its own result %s", method.c_str(), jsonio::encode(*first).c_str());
  FUZZ_CHECK(*second == *first, "%s changes its own result on the way back: %s -> %s", method.c_str(),
             jsonio::encode(*first).c_str(), jsonio::encode(*second).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the shells read a call's body.
  json args = jsonio::parseSortedOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (args.is_discarded()) return 0;
  if (args.is_null()) args = json::array();
  if (!args.is_array()) return 0;

  for (const char* method : {"Scalars", "Lists", "Optionals", "Json", "Args"}) {
    if (auto result = call(method, args)) jsonio::encode(*result);
  }
  for (const char* method : {"Bytes", "Project", "Series", "Item"}) checkReturnsTheSame(method, args);
  return 0;
}
