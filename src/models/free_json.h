#pragma once
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// A free JSON value kept inside a record (the local AI server's reports such as durationFit),
// stored unchanged. Objects come out with their keys in ascending byte order. Holds null until set.
// Include <nlohmann/json.hpp> to read or change the value.
class FreeJson {
 public:
  FreeJson();
  explicit FreeJson(const nlohmann::json& value);
  FreeJson(const FreeJson& other);
  FreeJson(FreeJson&& other) noexcept;
  FreeJson& operator=(const FreeJson& other);
  FreeJson& operator=(FreeJson&& other) noexcept;
  ~FreeJson();

  // Null, or an object, array or string without content: such a value is left out when written.
  bool empty() const;
  const nlohmann::json& get() const;
  nlohmann::json& mut();
  void set(const nlohmann::json& value);
  void reset();

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// Conversions between the field-ordered and the key-sorted JSON forms.
nlohmann::json toSortedJson(const nlohmann::ordered_json& value);
nlohmann::ordered_json toOrderedJson(const nlohmann::json& value);

}  // namespace tarvio
