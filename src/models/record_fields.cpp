/*
 * Implements the lookups, kind checks and error texts behind FieldReader. The typed readers fetch
 * a member through value, which hides absent and null members alike, then check its kind and
 * either assign the target or throw through fail. The wording of the error comes from the function
 * given to the constructor.
 */
#include "models/record_fields.h"

#include <cmath>
#include <limits>

namespace tarvio {

using OJ = nlohmann::ordered_json;

const char* goJsonKind(const OJ& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

std::string unmarshalFieldText(const OJ& value, const std::string& field, const char* want) {
  return std::string("json: cannot unmarshal ") + goJsonKind(value) + " into Go struct field " + field + " of type " +
         want;
}

std::string decodeFieldText(const OJ&, const std::string& field, const char* want) {
  return "json: cannot decode into field " + field + " of type " + want;
}

void throwUnmarshalFieldError(const OJ& value, const std::string& field, const char* want) {
  throw JsonDecodeError(unmarshalFieldText(value, field, want));
}

const OJ* FieldReader::member(const char* key) const {
  if (!record_.is_object()) return nullptr;
  auto it = record_.find(key);
  return it == record_.end() ? nullptr : &*it;
}

const OJ* FieldReader::value(const char* key) const {
  const OJ* v = member(key);
  return v && !v->is_null() ? v : nullptr;
}

void FieldReader::fail(const OJ& value, const char* key, const char* want) const {
  throw JsonDecodeError(kindText_(value, field(key), want));
}

void FieldReader::text(const char* key, std::string& out) const {
  if (const OJ* v = value(key)) {
    if (!v->is_string()) fail(*v, key, "string");
    out = v->get<std::string>();
  }
}

void FieldReader::boolean(const char* key, bool& out) const {
  if (const OJ* v = value(key)) {
    if (!v->is_boolean()) fail(*v, key, "bool");
    out = v->get<bool>();
  }
}

void FieldReader::int64(const char* key, std::int64_t& out) const {
  const OJ* v = value(key);
  if (!v) return;
  if (!v->is_number_integer()) fail(*v, key, "int64");
  // is_number_integer covers unsigned values too, and get would wrap one above the int64 maximum,
  // such as 9223372036854775808, to a negative number.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fail(*v, key, "int64");
  }
  out = v->get<std::int64_t>();
}

void FieldReader::wholeInt64(const char* key, std::int64_t& out) const {
  const OJ* v = value(key);
  if (!v) return;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound lies just below 2^63 (about 9.223e18), which keeps the cast defined. 1e3 passes
    // and gives 1000; 3.5 fails the trunc test.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return;
    }
    fail(*v, key, "int64");
  }
  int64(key, out);
}

void FieldReader::int32(const char* key, int& out) const {
  // Seeded with the current value, so an absent or null key writes the same number back.
  std::int64_t v = out;
  wholeInt64(key, v);
  // The seed fits an int, so v can only be out of range if the key was read; value(key) is
  // therefore not null here.
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) fail(*value(key), key, "int");
  out = static_cast<int>(v);
}

void FieldReader::texts(const char* key, std::vector<std::string>& out) const {
  const OJ* v = value(key);
  if (!v) return;
  if (!v->is_array()) fail(*v, key, "[]string");
  // Cleared only after the kind check, but a bad entry further on throws with the list partly
  // filled.
  out.clear();
  for (const OJ& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) fail(e, key, "string");
    out.push_back(e.get<std::string>());
  }
}

}  // namespace tarvio
