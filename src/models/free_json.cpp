/*
 * Holds an optional JSON value behind a pointer, where no pointer means null, and converts between
 * the two key orders. The special members are defined here because destroying or copying the value
 * needs the full JSON type, which the header only forward-declares.
 */
#include "models/free_json.h"

#include <nlohmann/json.hpp>

namespace tarvio {

namespace {
// One shared null, so get() can return a reference without allocating anything for an unset value.
const nlohmann::json& nullValue() {
  static const nlohmann::json v;
  return v;
}
}  // namespace

FreeJson::FreeJson() = default;
FreeJson::FreeJson(const nlohmann::json& value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::json>(value);
}
FreeJson::FreeJson(const FreeJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
FreeJson::FreeJson(FreeJson&& other) noexcept = default;
FreeJson& FreeJson::operator=(const FreeJson& other) {
  // Copies deeply, so two records never share a value.
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
FreeJson& FreeJson::operator=(FreeJson&& other) noexcept = default;
FreeJson::~FreeJson() = default;

// Numbers and booleans count as content, so 0 and false are not empty.
bool FreeJson::empty() const {
  if (!value_) return true;
  const auto& v = *value_;
  // mut() can leave a stored null behind, so a set pointer alone does not prove there is a value.
  if (v.is_null()) return true;
  // The library's empty() is false for every string, even "", hence the separate look at the text.
  if (v.is_object() || v.is_array() || v.is_string())
    return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
  return false;
}

const nlohmann::json& FreeJson::get() const { return value_ ? *value_ : nullValue(); }

// Creates a null value to write into when none is held. The reference ends with the next set() or
// reset().
nlohmann::json& FreeJson::mut() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

void FreeJson::set(const nlohmann::json& value) {
  if (value.is_null()) {
    value_.reset();
  } else {
    value_ = std::make_unique<nlohmann::json>(value);
  }
}

void FreeJson::reset() { value_.reset(); }

namespace {
// Rebuilds the value recursively. Signed and unsigned integers keep separate cases so that
// 18446744073709551615 survives; null and binary values become null.
template <class Out, class In>
Out convert(const In& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Out o = Out::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = convert<Out>(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      Out a = Out::array();
      for (const auto& x : v) a.push_back(convert<Out>(x));
      return a;
    }
    case nlohmann::json::value_t::string:
      return Out(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Out(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Out(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Out(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Out(v.template get<double>());
    default:
      return Out();
  }
}
}  // namespace

nlohmann::json toSortedJson(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }
// Keys stay in the sorted order they arrive in; a field order lost in toSortedJson does not come
// back.
nlohmann::ordered_json toOrderedJson(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

}  // namespace tarvio
