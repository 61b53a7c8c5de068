// Describes C++ values in the Go peer's value notation (tests/peers/gopeer/
// values.go), so the peer can build the same typed Go values and say how Go
// prints, encodes or decodes them.
#pragma once

#include <bit>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace kopa::gotext::testing {

// Two lower-case digits per byte, high half first. The loop variable is unsigned because a signed
// char above 0x7F would turn into a negative index into kHex.
inline std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Pads with zeros to width, so 1.0 as a double gives 3ff0000000000000. The buffer holds 16 digits
// and the terminator, so width must not exceed 16.
inline std::string HexBits(uint64_t bits, int width) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%0*llx", width, static_cast<unsigned long long>(bits));
  return buf;
}

template <class T>
std::string PeerType() {
  std::string out;
  detail::AppendGoTypeName<T>(out);
  return out;
}

// Declared ahead because PeerFields calls it for each field, while its own body uses PeerFields
// for records.
template <class T>
nlohmann::json PeerValue(const T& v);

inline nlohmann::json PeerError(const Error& e) {
  if (e.ok()) return nullptr;
  nlohmann::json d = {{"type", e.TypeName()}, {"msg", Hex(e.Message())}};
  // The recursion nests each wrapped error under "cause" and ends at the first error that unwraps
  // to an ok one.
  if (!e.Unwrap().ok()) d["cause"] = PeerError(e.Unwrap());
  return d;
}

// A visitor for a record's Fields function. It drops names and options and keeps only the values,
// so a field is identified by its position in the list.
struct PeerFields {
  nlohmann::json items = nlohmann::json::array();
  template <class F>
  void operator()(std::string_view, F& field, FieldOptions = {}) {
    items.push_back(PeerValue(field));
  }
};

template <class T>
nlohmann::json PeerValue(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (kIsByte<T>) {
    return std::to_string(static_cast<unsigned char>(v));
  } else if constexpr (kIsInteger<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return HexBits(std::bit_cast<uint32_t>(v), 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return HexBits(std::bit_cast<uint64_t>(v), 16);
  } else if constexpr (kIsStringType<T>) {
    return Hex(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    return PeerError(v);
  } else if constexpr (DynamicJson<T>) {
    if (v.is_null()) return nullptr;
    return {{"json", *MarshalJson(v)}};
  } else if constexpr (IsDuration<T>::value) {
    // Go's Duration is a count of nanoseconds, so 1500 ms goes out as "1500000000".
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<T, Time>) {
    nlohmann::json d = {{"unix", std::to_string(v.Unix())}, {"nanos", v.Nanosecond()}, {"utc", v.IsUTC()},
                        {"offset", v.OffsetSeconds()}};
    if (v.IsLocal()) d["local"] = true;
    return d;
  } else if constexpr (IsOptional<T>::value) {
    return v ? PeerValue(*v) : nlohmann::json(nullptr);
  } else if constexpr (Record<T>) {
    PeerFields fields;
    T::Fields(v, fields);
    return fields.items;
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    // An empty vector or map stands for Go's nil one unless it is NonNil.
    if (IsVector<T>::value && v.empty() && !IsNonNil<T>::value) return nullptr;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& e : v) {
      // Iterating a vector<bool> may yield a proxy object; binding to value_type makes PeerValue
      // deduce bool.
      const typename T::value_type& elem = e;
      items.push_back(PeerValue(elem));
    }
    return items;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && !IsNonNil<T>::value) return nullptr;
    nlohmann::json pairs = nlohmann::json::array();
    // Entries are [key, value] arrays in iteration order: a string-to-int map with "a" set to 1
    // becomes [["61","1"]].
    for (const auto& [key, value] : v) pairs.push_back({PeerValue(key), PeerValue(value)});
    return pairs;
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(kAlwaysFalse<T>, "no peer notation for this type");
  }
}

// One operand as {"t": type, "v": value}; nil errors and nullptr are "<nil>".
template <class T>
nlohmann::json PeerArg(const T& v) {
  if constexpr (std::is_array_v<T>) {
    // String literals arrive as char arrays; the view drops the terminator and ends at the first
    // NUL.
    return PeerArg(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {{"t", "<nil>"}};
  } else if constexpr (std::is_same_v<T, Error>) {
    if (v.ok()) return {{"t", "<nil>"}};
    return {{"t", "error"}, {"v", PeerError(v)}};
  } else {
    return {{"t", PeerType<T>()}, {"v", PeerValue(v)}};
  }
}

}  // namespace kopa::gotext::testing
