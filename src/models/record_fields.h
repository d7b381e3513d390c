#pragma once
// Field readers and writers for the records that are mapped to JSON by hand (account replies,
// update and resource records, AI requests). A reader fills a record the way Go's encoding/json
// fills a struct: a missing key or a JSON null leaves the field as it is, a value of another kind
// throws JsonDecodeError naming the record and key. Writers cover the omit-when-empty keys and the
// lists and maps of records. This header pulls in nlohmann/json.hpp: include it from record
// sources only.
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tarvio {

// A value that does not fit the record it is read into (a syntax error or a value of the wrong kind).
struct JsonDecodeError : Error {
  using Error::Error;
};

// Go's name of a JSON value's kind in decoding errors: "string", "bool", "number", "array",
// "object" or "null".
const char* goJsonKind(const nlohmann::ordered_json& value);

// The text of a value of the wrong kind, given the value, the field ("Record.key") and the type wanted.
using FieldKindText = std::string (*)(const nlohmann::ordered_json& value, const std::string& field, const char* want);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <want>" (Go's own text).
std::string unmarshalFieldText(const nlohmann::ordered_json& value, const std::string& field, const char* want);
// "json: cannot decode into field <field> of type <want>" (the AI records' text).
std::string decodeFieldText(const nlohmann::ordered_json& value, const std::string& field, const char* want);

// Throws JsonDecodeError with unmarshalFieldText.
[[noreturn]] void throwUnmarshalFieldError(const nlohmann::ordered_json& value, const std::string& field,
                                           const char* want);

// Reads the members of one record. The record may be any JSON value: one that is no object has no
// members (callers check the record's own kind where it matters).
class FieldReader {
 public:
  FieldReader(const nlohmann::ordered_json& record, std::string name, FieldKindText kindText = unmarshalFieldText)
      : record_(record), name_(std::move(name)), kindText_(kindText) {}

  // The member, or nullptr when it is absent; a JSON null is returned as it is.
  const nlohmann::ordered_json* member(const char* key) const;
  // The member, or nullptr when it is absent or null.
  const nlohmann::ordered_json* value(const char* key) const;

  void text(const char* key, std::string& out) const;
  void boolean(const char* key, bool& out) const;
  // An integer as Go reads an int64: a number with a fraction or an exponent does not fit.
  void int64(const char* key, std::int64_t& out) const;
  // An integer that may also be written as a whole number with a fraction or exponent (3.0, 1e3).
  void wholeInt64(const char* key, std::int64_t& out) const;
  // As wholeInt64, within the range of a 32-bit int (Go's int on the records' platforms).
  void int32(const char* key, int& out) const;
  // A list of texts; a null entry reads as an empty text.
  void texts(const char* key, std::vector<std::string>& out) const;

  // "<record>.<key>", as decoding errors name a field.
  std::string field(const char* key) const { return name_ + "." + key; }
  [[noreturn]] void fail(const nlohmann::ordered_json& value, const char* key, const char* want) const;

 private:
  const nlohmann::ordered_json& record_;
  std::string name_;
  FieldKindText kindText_;
};

// Sets the key only when the text is not empty.
inline void putUnlessEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Sets the key only when the number is not zero.
template <class N>
requires std::is_arithmetic_v<N>
void putUnlessZero(nlohmann::ordered_json& j, const char* key, N value) {
  if (value != 0) j[key] = value;
}

// A JSON array of the records' toJson forms (an empty list gives []).
template <class T>
nlohmann::ordered_json jsonArrayOf(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

// A JSON object by key of the records' toJson forms, or of the numbers (an empty map gives {}).
template <class T>
nlohmann::ordered_json jsonObjectOf(const std::map<std::string, T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, item] : items) {
    if constexpr (std::is_arithmetic_v<T>) {
      out[key] = item;
    } else {
      out[key] = toJson(item);
    }
  }
  return out;
}

// A record type for a `fields` visitor, const (encoding) or not (decoding):
// `template <RecordOf<User> R, class V> void fields(R& r, V& v)`.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// Whether a field's key is left out when its value is empty (a text, list or map without
// content, zero, false).
enum class Omit { Never, WhenEmpty };

// Writes a record's fields in the order a field visitor names them: `fields(record, encoder)` with
// calls `encoder("key", record.Field)` or `encoder("key", record.Field, Omit::WhenEmpty)`. Nested
// records, lists and maps of records are written through their toJson.
struct FieldEncoder {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();

  template <class T>
  void operator()(const char* key, const T& value, Omit omit = Omit::Never) {
    if (omit == Omit::WhenEmpty && isEmptyValue(value)) return;
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, std::vector<std::string>>) {
      out[key] = value;
    } else if constexpr (requires { jsonArrayOf(value); }) {
      out[key] = jsonArrayOf(value);
    } else if constexpr (requires { jsonObjectOf(value); }) {
      out[key] = jsonObjectOf(value);
    } else {
      out[key] = toJson(value);
    }
  }

 private:
  template <class T>
  static bool isEmptyValue(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
      return value == T{};
    } else if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else {
      return false;  // a nested record is always written
    }
  }
};

// The JSON form of a record through its `fields` visitor.
template <class Encoder = FieldEncoder, class R>
nlohmann::ordered_json encodeFields(const R& record) {
  Encoder e;
  fields(record, e);
  return std::move(e.out);
}

}  // namespace tarvio
