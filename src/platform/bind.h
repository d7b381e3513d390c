#pragma once
// The one way a method is bound to the interface: a name, the names of its parameters and a C++
// callable. The JSON argument array is decoded into the callable's parameter types and its result
// is encoded for the shells, so no handler reads the array by hand and every method reports bad
// arguments in the same words.
//
//   bindMethod(bindings, "ReadLogPage", {"name", "offset", "direction", "limit"},
//              [d](const std::string& name, int64_t offset, const std::string& direction, int64_t limit) {
//                return ReadRuntimeLog(...);
//              });
//
// Arguments, each taken from its position in the array:
// - A missing or null argument is the parameter type's zero value (an empty string, 0, false, an
//   empty list, a default record), as the interface's calls expect. std::optional<T> tells a
//   missing or null argument apart (nullopt); optional parameters must come last, so the page may
//   leave them out. nlohmann::json takes the value as it came (null when missing).
// - Arguments beyond the declared parameters are ignored (the page's wrappers are checked against
//   the declared parameters instead, see tests/unit/app/bound_methods_test.cpp).
// - std::string, bool, integral numbers (a JSON number with a whole value; values outside the
//   type's range are refused, except that an int64_t saturates at its maximum), floating
//   numbers, std::vector<T> (a JSON array), std::map<std::string, T> (a JSON object), records
//   with the project's mapping `fromJson(const nlohmann::ordered_json&, T&)` (a JSON object, read
//   through that mapping), other types with nlohmann's from_json, Bytes (a base64 string or a
//   list of numbers 0..255) and ArgumentList (the whole array, for methods taking any number).
//   A null element inside a list or object is refused unless the element type is
//   std::optional or nlohmann::json.
// - A value of the wrong kind fails with "invalid argument <name>: expected <kind>"; a record's
//   own mapping reports its own errors.
//
// Results: void is null; nlohmann::json is passed on; nlohmann::ordered_json and any type with the
// project's mapping `toJson(const T&)` (records, and the lists that have one) are written through
// that mapping with object keys sorted, as every file and event; std::optional is null or its
// value; Bytes is a base64 string; vectors and string-keyed maps without a mapping of their own
// are written element by element; anything else through nlohmann's to_json.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bindings.h"

namespace tarvio {

// A byte array on the bridge: a base64 string (as Go writes []byte) or a list of numbers 0..255.
struct Bytes {
  std::string data;
};

// The whole argument array, for a method that takes any number of values.
struct ArgumentList {
  nlohmann::json values = nlohmann::json::array();
};

namespace bind_detail {

// A value of the wrong kind; turned into "invalid argument <name>: expected <kind>" where the
// argument's whole type is known.
struct Mismatch {};

[[noreturn]] void argumentError(const std::string& name, const std::string& what);
[[noreturn]] void numberOutOfRange(const std::string& name);
std::string decodeString(const nlohmann::json& v);
bool decodeBool(const nlohmann::json& v);
// A whole number: an integer, or a float holding a whole value within +-9.2e18. Unsigned values
// above the int64_t range saturate.
int64_t decodeWholeNumber(const nlohmann::json& v);
double decodeNumber(const nlohmann::json& v);
Bytes decodeBytes(const nlohmann::json& v, const std::string& name);
nlohmann::json encodeBytes(const Bytes& bytes);
nlohmann::ordered_json toOrdered(const nlohmann::json& v);
nlohmann::json toSorted(const nlohmann::ordered_json& v);
// nlohmann's message without its "[json.exception.…] " prefix.
std::string plainMessage(const std::exception& e);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {
  using Value = T;
};

template <class T>
concept ProjectDecodable = requires(const nlohmann::ordered_json& j, T& out) {
  fromJson(j, out);
};
// Offers a value only as itself, so that a toJson of another type that could be built from it is
// never chosen.
template <class T>
struct Exactly {
  const T& value;
  operator const T&() const { return value; }
};
template <class T>
concept ProjectEncodable = requires(const T& v) {
  { toJson(Exactly<T>{v}) } -> std::convertible_to<nlohmann::ordered_json>;
};
template <class T>
concept NlohmannDecodable = requires(const nlohmann::json& j, T& out) {
  j.get_to(out);
};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string plural();

// The kind named in "expected <kind>".
template <class T>
std::string describe() {
  if constexpr (IsOptional<T>::value) {
    return describe<typename IsOptional<T>::Value>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (kIsInteger<T>) {
    return "a whole number";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (IsVector<T>::value) {
    return "a list of " + plural<typename IsVector<T>::Value>();
  } else if constexpr (IsStringMap<T>::value) {
    using V = typename IsStringMap<T>::Value;
    if constexpr (std::is_same_v<V, nlohmann::json>)
      return "an object";
    else
      return "an object of " + plural<V>();
  } else if constexpr (ProjectDecodable<T>) {
    return "an object";
  } else {
    return "a value";
  }
}

template <class T>
std::string plural() {
  if constexpr (IsOptional<T>::value) {
    return plural<typename IsOptional<T>::Value>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "strings";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "booleans";
  } else if constexpr (kIsInteger<T>) {
    return "whole numbers";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "numbers";
  } else if constexpr (IsVector<T>::value) {
    return "lists";
  } else if constexpr (IsStringMap<T>::value || ProjectDecodable<T>) {
    return "objects";
  } else {
    return "values";
  }
}

template <class T>
T decodeValue(const nlohmann::json& v, const std::string& name);

// An element of a list or object: null only where the element type can say so.
template <class T>
T decodeElement(const nlohmann::json& v, const std::string& name) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value || std::is_same_v<T, nlohmann::json>)
      return T{};
    else
      throw Mismatch{};
  }
  return decodeValue<T>(v, name);
}

template <class T>
T decodeInteger(const nlohmann::json& v, const std::string& name) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
  }
  const int64_t n = decodeWholeNumber(v);
  if constexpr (std::is_same_v<T, int64_t>) {
    return n;
  } else if constexpr (std::is_signed_v<T>) {
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) numberOutOfRange(name);
    return static_cast<T>(n);
  } else {
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) numberOutOfRange(name);
    return static_cast<T>(n);
  }
}

// v is not null here.
template <class T>
T decodeValue(const nlohmann::json& v, const std::string& name) {
  if constexpr (IsOptional<T>::value) {
    return T(decodeValue<typename IsOptional<T>::Value>(v, name));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return decodeBytes(v, name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(v);
  } else if constexpr (kIsInteger<T>) {
    return decodeInteger<T>(v, name);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(decodeNumber(v));
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) throw Mismatch{};
    T out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(decodeElement<typename IsVector<T>::Value>(item, name));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) throw Mismatch{};
    T out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.emplace(it.key(), decodeElement<typename IsStringMap<T>::Value>(it.value(), name));
    }
    return out;
  } else if constexpr (ProjectDecodable<T>) {
    if (!v.is_object()) throw Mismatch{};
    T out{};
    fromJson(toOrdered(v), out);
    return out;
  } else if constexpr (NlohmannDecodable<T>) {
    T out{};
    try {
      v.get_to(out);
    } catch (const nlohmann::json::exception& e) {
      argumentError(name, plainMessage(e));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "bindMethod: no JSON decoding for this parameter type");
  }
}

// Argument i of the array.
template <class T>
T decodeArgument(const nlohmann::json& args, std::size_t i, const std::string& name) {
  const nlohmann::json* v = i < args.size() ? &args[i] : nullptr;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v ? *v : nlohmann::json();
  } else {
    if (!v || v->is_null()) return T{};
    try {
      return decodeValue<T>(*v, name);
    } catch (const Mismatch&) {
      argumentError(name, "expected " + describe<T>());
    }
  }
}

template <class R>
nlohmann::json encodeResult(const R& r) {
  if constexpr (std::is_same_v<R, nlohmann::json>) {
    return r;
  } else if constexpr (std::is_same_v<R, nlohmann::ordered_json>) {
    return toSorted(r);
  } else if constexpr (ProjectEncodable<R>) {
    return toSorted(toJson(Exactly<R>{r}));
  } else if constexpr (IsOptional<R>::value) {
    return r ? encodeResult(*r) : nlohmann::json();
  } else if constexpr (std::is_same_v<R, Bytes>) {
    return encodeBytes(r);
  } else if constexpr (IsVector<R>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : r) out.push_back(encodeResult(item));
    return out;
  } else if constexpr (IsStringMap<R>::value) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : r) out[key] = encodeResult(value);
    return out;
  } else {
    return nlohmann::json(r);
  }
}

// The parameter and result types of a callable (a lambda or a function pointer).
template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (C::*)(A...) const> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Params, std::size_t... I>
Params decodeArguments(const nlohmann::json& args, const std::vector<std::string>& names, std::index_sequence<I...>) {
  // Braced initialisation decodes left to right: the first bad argument is the one reported.
  return Params{decodeArgument<std::tuple_element_t<I, Params>>(args, I, names[I])...};
}

template <class Params, std::size_t... I>
constexpr bool optionalsTrail(std::index_sequence<I...>) {
  constexpr std::array<bool, sizeof...(I) + 1> optional{IsOptional<std::tuple_element_t<I, Params>>::value..., true};
  for (std::size_t k = 0; k + 1 < optional.size(); ++k) {
    if (optional[k] && !optional[k + 1]) return false;
  }
  return true;
}

template <class F, class Params>
Bindings::Handler makeHandler(F fn, std::vector<std::string> names) {
  return [fn = std::move(fn), names = std::move(names)](const nlohmann::json& args) -> nlohmann::json {
    using Result = typename CallableTraits<F>::Result;
    auto decoded = decodeArguments<Params>(args, names, std::make_index_sequence<std::tuple_size_v<Params>>{});
    if constexpr (std::is_void_v<Result>) {
      std::apply(fn, std::move(decoded));
      return nlohmann::json();
    } else {
      return encodeResult(std::apply(fn, std::move(decoded)));
    }
  };
}

}  // namespace bind_detail

// Binds `method` to fn, whose parameters are named by `params` in order.
template <std::size_t N, class F>
void bindMethod(Bindings& bindings, const std::string& method, const char* const (&params)[N], F fn) {
  using Params = typename bind_detail::CallableTraits<F>::Params;
  static_assert(std::tuple_size_v<Params> == N, "bindMethod: one name for each parameter");
  static_assert(bind_detail::optionalsTrail<Params>(std::make_index_sequence<N>{}),
                "bindMethod: optional parameters must come last");
  std::vector<std::string> names(params, params + N);
  MethodSignature signature;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (signature.params.push_back({names[I], bind_detail::IsOptional<std::tuple_element_t<I, Params>>::value}), ...);
  }
  (std::make_index_sequence<N>{});
  bindings.add(method, bind_detail::makeHandler<F, Params>(std::move(fn), std::move(names)), std::move(signature));
}

// Binds a method without parameters, or one taking the whole argument list (ArgumentList).
template <class F>
void bindMethod(Bindings& bindings, const std::string& method, F fn) {
  using Params = typename bind_detail::CallableTraits<F>::Params;
  using Result = typename bind_detail::CallableTraits<F>::Result;
  if constexpr (std::tuple_size_v<Params> == 0) {
    bindings.add(method, bind_detail::makeHandler<F, Params>(std::move(fn), {}), MethodSignature{});
  } else {
    static_assert(std::tuple_size_v<Params> == 1 && std::is_same_v<std::tuple_element_t<0, Params>, ArgumentList>,
                  "bindMethod: name the parameters, or take the ArgumentList alone");
    Bindings::Handler handler = [fn = std::move(fn)](const nlohmann::json& args) -> nlohmann::json {
      ArgumentList list{args};
      if constexpr (std::is_void_v<Result>) {
        fn(std::move(list));
        return nlohmann::json();
      } else {
        return bind_detail::encodeResult(fn(std::move(list)));
      }
    };
    bindings.add(method, std::move(handler), MethodSignature{{}, true});
  }
}

}  // namespace tarvio
