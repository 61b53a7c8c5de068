// gob::Any: the value of a Go `interface{}` field (for example instance
// metadata, map[string]interface{}): nil, a basic value carrying the Go type
// name it travels under ("float64", "string", "int", ...), or a value of a
// registered type.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/gob/registry.h"

namespace kopa::gob {

namespace detail {
// Go registers these names for its basic types before any program runs.
bool IsBasicTypeName(std::string_view name);
}  // namespace detail

class Any {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kRegistered };

  Any() = default;  // nil

  static Any Bool(bool v);
  // go_type: "int", "int8", "int16", "int32" or "int64"; the value must fit.
  static Any Int(int64_t v, std::string_view go_type = "int");
  // go_type: "uint", "uint8", "uint16", "uint32", "uint64" or "uintptr".
  static Any Uint(uint64_t v, std::string_view go_type = "uint");
  // go_type: "float64" or "float32" (the value is rounded to float32).
  static Any Float(double v, std::string_view go_type = "float64");
  static Any String(std::string v);
  static Any Bytes(std::vector<uint8_t> v);  // Go's []byte ("[]uint8")
  // A value of a type registered with gob::Register.
  template <class T>
  static Any Registered(T value) {
    const detail::RegistryEntry* entry = detail::FindRegistered(std::type_index(typeid(T)));
    if (entry == nullptr) {
      throw std::logic_error("gob::Any: type not registered: " + detail::DescribeType(typeid(T)));
    }
    return Any(entry, std::make_shared<const T>(std::move(value)));
  }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  // The Go type name the value travels under; empty for nil.
  std::string_view TypeName() const;

  bool AsBool() const { return std::get<bool>(value_); }
  int64_t AsInt() const { return std::get<int64_t>(value_); }
  uint64_t AsUint() const { return std::get<uint64_t>(value_); }
  double AsFloat() const { return std::get<double>(value_); }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  const std::vector<uint8_t>& AsBytes() const { return std::get<std::vector<uint8_t>>(value_); }
  // The registered value when it is a T, else null.
  template <class T>
  const T* As() const {
    if (kind_ != Kind::kRegistered || entry_->type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(std::get<Shared>(value_).get());
  }

  bool operator==(const Any& other) const;

  // For the codec.
  const detail::RegistryEntry* entry() const { return entry_; }
  const void* registered_value() const { return std::get<Shared>(value_).get(); }
  uint8_t basic() const { return basic_; }
  static Any FromBasic(uint8_t basic, std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>> v);
  static Any FromRegistered(const detail::RegistryEntry* entry, std::shared_ptr<const void> value) {
    return Any(entry, std::move(value));
  }

 private:
  using Shared = std::shared_ptr<const void>;
  Any(const detail::RegistryEntry* entry, Shared value)
      : kind_(Kind::kRegistered), value_(std::move(value)), entry_(entry) {}

  Kind kind_ = Kind::kNil;
  uint8_t basic_ = 0;  // index into the basic type table
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>, Shared> value_;
  const detail::RegistryEntry* entry_ = nullptr;
};

namespace detail {

struct BasicType {
  std::string_view name;
  Any::Kind kind;
  int32_t wire_id;
  int bits;  // for integers and floats
};

// The basic type with this Go name, or null.
const BasicType* FindBasicType(std::string_view name);
const BasicType& BasicTypeAt(uint8_t index);
uint8_t BasicTypeIndex(const BasicType& type);

}  // namespace detail
}  // namespace kopa::gob
