#pragma once
// Typed readers for the AI records' JSON forms, shared by the sources of the AI service and of the
// other local-service clients only (this header pulls in nlohmann/json.hpp). A missing key or a
// JSON null leaves the field as it is; a value of another type throws tarvio::Error, as a decoder
// of the server's replies must report.
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tarvio::aijson {

[[noreturn]] inline void typeError(const char* record, const char* key, const char* want) {
  throw Error(std::string("json: cannot decode into field ") + record + "." + key + " of type " + want);
}

template <class J>
inline const J* field(const J& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class J>
inline void readString(const J& j, const char* record, const char* key, std::string& out) {
  if (auto v = field(j, key)) {
    if (!v->is_string()) typeError(record, key, "string");
    out = v->template get<std::string>();
  }
}

template <class J>
inline void readBool(const J& j, const char* record, const char* key, bool& out) {
  if (auto v = field(j, key)) {
    if (!v->is_boolean()) typeError(record, key, "bool");
    out = v->template get<bool>();
  }
}

template <class J>
inline void readDouble(const J& j, const char* record, const char* key, double& out) {
  if (auto v = field(j, key)) {
    if (!v->is_number()) typeError(record, key, "float64");
    out = v->template get<double>();
  }
}

template <class J>
inline void readInt(const J& j, const char* record, const char* key, int& out) {
  if (auto v = field(j, key)) {
    if (!v->is_number()) typeError(record, key, "int");
    double d = v->template get<double>();
    // A number outside an int's range is the server's error too, never a conversion to guess at.
    if (d != std::floor(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max())) {
      typeError(record, key, "int");
    }
    out = int(d);
  }
}

template <class J>
inline void requireObject(const J& j, const char* record) {
  if (!j.is_object() && !j.is_null())
    throw Error(std::string("json: cannot decode into ") + record + ": not an object");
}

}  // namespace tarvio::aijson
