/*
 * Reads members of JSON objects in two manners. The typed strict readers look a key up through
 * present and throw through wrongType, while the lenient ones go through memberOf and fall back to
 * an empty text, 0 or false. readAny stands between them: it throws for no type and copies a null
 * instead of skipping it.
 */
#include "cloud/cloud_json.h"

#include <cmath>

#include "util/errors.h"

namespace tarvio::cloudjson {

namespace {

// A value that is no object counts as having no members, so the strict readers then leave their
// fields alone and do not throw.
const nlohmann::ordered_json* present(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* key, const nlohmann::ordered_json& v, const char* want) {
  throw Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + " of type " + want);
}

// Lives as long as the program, because memberOf returns it by reference.
const nlohmann::json kNull;

}  // namespace

void readText(const nlohmann::ordered_json& j, const char* key, std::string& out) {
  if (auto v = present(j, key)) {
    if (!v->is_string()) wrongType(key, *v, "string");
    out = v->get<std::string>();
  }
}

void readInt64(const nlohmann::ordered_json& j, const char* key, std::int64_t& out) {
  if (auto v = present(j, key)) {
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // A float counts when it is whole: 3.0 gives 3, 3.5 throws. The bounds lie just inside the
      // int64 range (about 9.22e18), outside which the cast would be undefined.
      if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return;
      }
    }
    wrongType(key, *v, "int64");
  }
}

void readInt(const nlohmann::ordered_json& j, const char* key, int& out) {
  // Starts from the present value, so a missing key writes the same number back.
  std::int64_t v = out;
  readInt64(j, key, v);
  if (v < INT32_MIN || v > INT32_MAX) throw Error(std::string("json: value out of range for field ") + key);
  out = static_cast<int>(v);
}

void readNumber(const nlohmann::ordered_json& j, const char* key, double& out) {
  if (auto v = present(j, key)) {
    if (!v->is_number()) wrongType(key, *v, "float64");
    out = v->get<double>();
  }
}

void readBool(const nlohmann::ordered_json& j, const char* key, bool& out) {
  if (auto v = present(j, key)) {
    if (!v->is_boolean()) wrongType(key, *v, "bool");
    out = v->get<bool>();
  }
}

void readAny(const nlohmann::ordered_json& j, const char* key, nlohmann::json& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  // The conversion to plain json gives up the order of the keys; objects come out sorted by key.
  out = nlohmann::json(*it);
}

// The reference points into j or to kNull, so it must not be used after j is gone or changed.
const nlohmann::json& memberOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

bool isTextAt(const nlohmann::json& j, const char* key) { return memberOf(j, key).is_string(); }
bool isNumberAt(const nlohmann::json& j, const char* key) { return memberOf(j, key).is_number(); }
bool isBoolAt(const nlohmann::json& j, const char* key) { return memberOf(j, key).is_boolean(); }
bool isObjectAt(const nlohmann::json& j, const char* key) { return memberOf(j, key).is_object(); }

std::string textOf(const nlohmann::json& j, const char* key) {
  const auto& v = memberOf(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double numberOf(const nlohmann::json& j, const char* key) {
  const auto& v = memberOf(j, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

bool boolOf(const nlohmann::json& j, const char* key) {
  const auto& v = memberOf(j, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace tarvio::cloudjson
