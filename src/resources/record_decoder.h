#pragma once
// The decoding visitor of the update and resource records' `fields`: as Go reads them, except that
// an integer written as a whole number with a fraction or exponent (3.0, 1e3) also reads.
#include <cstdint>
#include <string>
#include <vector>

#include "models/record_fields.h"

namespace tarvio {

struct ResourceFieldDecoder {
  const FieldReader& f;

  void operator()(const char* key, std::string& out, Omit = Omit::Never) const { f.text(key, out); }
  void operator()(const char* key, std::int64_t& out, Omit = Omit::Never) const { f.wholeInt64(key, out); }
  void operator()(const char* key, int& out, Omit = Omit::Never) const { f.int32(key, out); }
  void operator()(const char* key, bool& out, Omit = Omit::Never) const { f.boolean(key, out); }
  void operator()(const char* key, std::vector<std::string>& out, Omit = Omit::Never) const { f.texts(key, out); }
};

// Fills the record's fields from the object j (record: its name in decoding errors).
template <class R>
void decodeFields(const nlohmann::ordered_json& j, const char* record, R& out) {
  const FieldReader f(j, record);
  ResourceFieldDecoder d{f};
  fields(out, d);
}

}  // namespace tarvio
