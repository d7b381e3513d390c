#include "platform/bind.h"

#include <cmath>

#include "util/base64.h"
#include "util/errors.h"

namespace tarvio::bind_detail {

void argumentError(const std::string& name, const std::string& what) {
  throw Error("invalid argument " + name + ": " + what);
}

void numberOutOfRange(const std::string& name) { argumentError(name, "number out of range"); }

std::string decodeString(const nlohmann::json& v) {
  if (!v.is_string()) throw Mismatch{};
  return v.get<std::string>();
}

bool decodeBool(const nlohmann::json& v) {
  if (!v.is_boolean()) throw Mismatch{};
  return v.get<bool>();
}

// The page's numbers may arrive as floating-point JSON numbers; only whole values are taken.
int64_t decodeWholeNumber(const nlohmann::json& v) {
  // Unsigned first: nlohmann counts unsigned values as integers too, and reading one above the
  // int64_t range as int64_t would wrap it to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  throw Mismatch{};
}

double decodeNumber(const nlohmann::json& v) {
  if (!v.is_number()) throw Mismatch{};
  return v.get<double>();
}

// A list of numbers keeps the texts the page has always seen: a non-integer element is reported
// by the argument's name alone, a value outside 0..255 as out of range. A string is base64 and
// reports Go's "illegal base64 data at input byte N".
Bytes decodeBytes(const nlohmann::json& v, const std::string& name) {
  Bytes out;
  if (v.is_array()) {
    out.data.reserve(v.size());
    for (const auto& b : v) {
      if (!b.is_number_integer() && !b.is_number_unsigned()) throw Error("invalid argument " + name);
      if (b.is_number_unsigned() ? b.get<uint64_t>() > 255 : (b.get<int64_t>() < 0 || b.get<int64_t>() > 255)) {
        argumentError(name, "byte out of range");
      }
      out.data += static_cast<char>(b.get<int64_t>());
    }
    return out;
  }
  if (!v.is_string()) throw Mismatch{};
  out.data = base64::decode(v.get_ref<const std::string&>());
  return out;
}

nlohmann::json encodeBytes(const Bytes& bytes) { return nlohmann::json(base64::encode(bytes.data)); }

nlohmann::ordered_json toOrdered(const nlohmann::json& v) { return nlohmann::ordered_json(v); }

nlohmann::json toSorted(const nlohmann::ordered_json& v) { return nlohmann::json(v); }

std::string plainMessage(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace tarvio::bind_detail
