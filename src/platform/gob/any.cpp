/*
 * Builds and compares dynamically typed values that remember the Go type name they travel under.
 * The factories look that name up in one static table, check the value against the type's width
 * and store the table index, from which kind, name and wire id are later recovered. Registered
 * values bypass the table and are identified by their registry entry.
 */
#include "platform/gob/any.h"

#include <cmath>
#include <limits>

#include "platform/gob/type_desc.h"

namespace kopa::gob {
namespace detail {
namespace {

// An Any stores a position in this table. Types of one family share a wire id, so only the name
// and bits tell int8 from int64.
constexpr BasicType kBasicTypes[] = {
    {"bool", Any::Kind::kBool, kBoolId, 1},
    {"int", Any::Kind::kInt, kIntId, 64},
    {"int8", Any::Kind::kInt, kIntId, 8},
    {"int16", Any::Kind::kInt, kIntId, 16},
    {"int32", Any::Kind::kInt, kIntId, 32},
    {"int64", Any::Kind::kInt, kIntId, 64},
    {"uint", Any::Kind::kUint, kUintId, 64},
    {"uint8", Any::Kind::kUint, kUintId, 8},
    {"uint16", Any::Kind::kUint, kUintId, 16},
    {"uint32", Any::Kind::kUint, kUintId, 32},
    {"uint64", Any::Kind::kUint, kUintId, 64},
    {"uintptr", Any::Kind::kUint, kUintId, 64},
    {"float32", Any::Kind::kFloat, kFloatId, 32},
    {"float64", Any::Kind::kFloat, kFloatId, 64},
    {"string", Any::Kind::kString, kStringId, 0},
    {"[]uint8", Any::Kind::kBytes, kBytesId, 0},
};

const BasicType& Require(std::string_view name, Any::Kind kind) {
  const BasicType* t = FindBasicType(name);
  if (t == nullptr || t->kind != kind) {
    throw std::invalid_argument("gob::Any: \"" + std::string(name) + "\" is not a Go type of this kind");
  }
  return *t;
}

}  // namespace

const BasicType* FindBasicType(std::string_view name) {
  for (const BasicType& t : kBasicTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const BasicType& BasicTypeAt(uint8_t index) { return kBasicTypes[index]; }

// The subtraction is valid only for a reference into kBasicTypes; a copied BasicType must not be
// passed.
uint8_t BasicTypeIndex(const BasicType& type) { return static_cast<uint8_t>(&type - kBasicTypes); }

bool IsBasicTypeName(std::string_view name) { return FindBasicType(name) != nullptr; }

}  // namespace detail

// The index is not range-checked, and v must hold the alternative that matches the entry's kind,
// or the As accessors throw later.
Any Any::FromBasic(uint8_t basic,
                   std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>> v) {
  Any a;
  a.kind_ = detail::BasicTypeAt(basic).kind;
  a.basic_ = basic;
  std::visit([&](auto&& x) { a.value_ = std::move(x); }, std::move(v));
  return a;
}

Any Any::Bool(bool v) { return FromBasic(detail::BasicTypeIndex(detail::Require("bool", Kind::kBool)), v); }

Any Any::Int(int64_t v, std::string_view go_type) {
  const detail::BasicType& t = detail::Require(go_type, Kind::kInt);
  // For int8 the limits are -128 and 127. The 64-bit types skip the test, since every int64_t fits
  // and the shift would overflow.
  if (t.bits < 64 && (v < -(int64_t{1} << (t.bits - 1)) || v >= (int64_t{1} << (t.bits - 1)))) {
    throw std::out_of_range("gob::Any: value out of range for " + std::string(go_type));
  }
  return FromBasic(detail::BasicTypeIndex(t), v);
}

Any Any::Uint(uint64_t v, std::string_view go_type) {
  const detail::BasicType& t = detail::Require(go_type, Kind::kUint);
  if (t.bits < 64 && v >= (uint64_t{1} << t.bits)) {
    throw std::out_of_range("gob::Any: value out of range for " + std::string(go_type));
  }
  return FromBasic(detail::BasicTypeIndex(t), v);
}

Any Any::Float(double v, std::string_view go_type) {
  const detail::BasicType& t = detail::Require(go_type, Kind::kFloat);
  if (t.bits == 32) {
    // Infinities and NaN pass through, because float32 can represent them.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
      throw std::out_of_range("gob::Any: value out of range for float32");
    }
    // Rounding now makes the stored double equal to what a float32 holds: 0.1 becomes roughly
    // 0.100000001.
    v = static_cast<float>(v);
  }
  return FromBasic(detail::BasicTypeIndex(t), v);
}

Any Any::String(std::string v) {
  return FromBasic(detail::BasicTypeIndex(detail::Require("string", Kind::kString)), std::move(v));
}

Any Any::Bytes(std::vector<uint8_t> v) {
  return FromBasic(detail::BasicTypeIndex(detail::Require("[]uint8", Kind::kBytes)), std::move(v));
}

std::string_view Any::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return {};
    case Kind::kRegistered: return entry_->name;
    default: return detail::BasicTypeAt(basic_).name;
  }
}

bool Any::operator==(const Any& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNil:
      return true;
    case Kind::kRegistered:
      // Comparing entries first ensures that equal only receives two values of the same registered
      // type.
      return entry_ == other.entry_ && entry_->equal(registered_value(), other.registered_value());
    default:
      // The type counts too: an "int" 5 differs from an "int64" 5.
      return basic_ == other.basic_ && value_ == other.value_;
  }
}

}  // namespace kopa::gob
