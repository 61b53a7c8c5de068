// How each C++ type maps onto the stream. Codec<T> gives, for every
// supported T:
//   Desc()      its run-time description (wire kind, name, parts)
//   GoName()    the Go type text used in error messages ("*string", "[]int64")
//   IsZero(v)   whether a record field holding v is left out, as Go leaves it out
//   Encode()    writes the value (no field number)
//   Decode()    reads a value of a sender's type already checked compatible
// and the flags kIsStruct (records) and kSelfEncoded (values that encode
// themselves as bytes: times, big integers).
//
// Mapping: bool; signed integers → int; unsigned → uint; float, double →
// float; std::string → string; std::vector<uint8_t> → []byte;
// std::vector<T> → slice; std::array<T, N> → array; std::map<K, V> → map
// (an empty map is written like Go's nil map: left out; a
// gotext::NonNil<std::map> like a made one: sent even when empty); records (see
// platform/base/fields.h) → struct; std::optional<T> → pointer to T;
// enums → their underlying integer; kopa::Time → time.Time;
// std::chrono::nanoseconds → time.Duration; BigInt → big.Int;
// std::shared_ptr<B> of a polymorphic B, kopa::Error, gob::Any and
// nlohmann::json (the JSON layer's interface{}) → interface values.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "platform/gob/any.h"
#include "platform/gob/big_int.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/registry.h"
#include "platform/gob/type_desc.h"
#include "platform/gotext/nonnil.h"

namespace kopa::gob::detail {

template <class T>
struct Codec;  // a type without a specialisation cannot be encoded

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

struct PlainCodec {
  static constexpr bool kIsStruct = false;
  static constexpr bool kSelfEncoded = false;
  static constexpr bool kIsContainer = false;  // slices, arrays and maps name their elements
  // Go reads slices of plain basic types with helpers whose errors name the
  // element kind ("decoding int32 array or slice: ...").
  static constexpr const char* kSliceKind = nullptr;
  // Size and alignment of the Go type, which Go's "slice too big" check uses.
  static constexpr size_t GoSize() { return 8; }
  static constexpr size_t GoAlign() { return 8; }
};

inline TypeDesc MakeDesc(Kind kind, std::string name) {
  TypeDesc d;
  d.kind = kind;
  d.name = std::move(name);
  return d;
}

// Non-template helpers (codec.cpp).
void EncodeTime(Encoder& e, const Time& t);
void DecodeTime(Decoder& d, Time& t);
void EncodeAny(Encoder& e, const Any& v);
void DecodeAny(Decoder& d, Any& v);
bool JsonIsNull(const nlohmann::json& v);
void EncodeJson(Encoder& e, const nlohmann::json& v);
void DecodeJson(Decoder& d, nlohmann::json& v);
void EncodeError(Encoder& e, const Error& err);
void DecodeError(Decoder& d, Error& err);
// Encodes a registered value held through a pointer to a base.
void EncodeDynamic(Encoder& e, std::type_index type, const void* most_derived);
void FailIncompatible(Decoder& d, const TypeDesc* local, const std::string& local_name, int32_t wire);

template <>
struct Codec<bool> : PlainCodec {
  static constexpr const char* kSliceKind = "bool";
  static constexpr size_t GoSize() { return 1; }
  static constexpr size_t GoAlign() { return 1; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kBool, "bool");
    return &d;
  }
  static std::string GoName() { return "bool"; }
  static bool IsZero(bool v) { return !v; }
  static void Encode(Encoder& e, bool v) { e.out().PutUint(v ? 1 : 0); }
  static void Decode(Decoder& d, bool& v, int32_t, const NameRef&) { v = d.ReadUint() != 0; }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
struct Codec<T> : PlainCodec {
  static constexpr const char* kSliceKind = sizeof(T) == 1   ? "int8"
                                            : sizeof(T) == 2 ? "int16"
                                            : sizeof(T) == 4 ? "int32"
                                                             : "int64";
  static constexpr size_t GoSize() { return sizeof(T); }
  static constexpr size_t GoAlign() { return sizeof(T); }
  static std::string GoName() { return kSliceKind; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kInt, GoName());
    return &d;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { e.out().PutInt(v); }
  static void Decode(Decoder& d, T& v, int32_t, const NameRef& name) {
    int64_t x = d.ReadInt();
    if constexpr (sizeof(T) < sizeof(int64_t)) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        d.Fail(OverflowText(name));
        return;
      }
    }
    v = static_cast<T>(x);
  }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> : PlainCodec {
  // Go has no helper for uint8 (a []uint8 is a byte string).
  static constexpr const char* kSliceKind = sizeof(T) == 1   ? nullptr
                                            : sizeof(T) == 2 ? "uint16"
                                            : sizeof(T) == 4 ? "uint32"
                                                             : "uint64";
  static constexpr size_t GoSize() { return sizeof(T); }
  static constexpr size_t GoAlign() { return sizeof(T); }
  static std::string GoName() { return "uint" + std::to_string(sizeof(T) * 8); }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kUint, GoName());
    return &d;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { e.out().PutUint(v); }
  static void Decode(Decoder& d, T& v, int32_t, const NameRef& name) {
    uint64_t x = d.ReadUint();
    if constexpr (sizeof(T) < sizeof(uint64_t)) {
      if (x > std::numeric_limits<T>::max()) {
        d.Fail(OverflowText(name));
        return;
      }
    }
    v = static_cast<T>(x);
  }
};

template <class T>
  requires std::is_enum_v<T>
struct Codec<T> : PlainCodec {
  using Under = Codec<std::underlying_type_t<T>>;
  static constexpr size_t GoSize() { return Under::GoSize(); }
  static constexpr size_t GoAlign() { return Under::GoAlign(); }
  static std::string GoName() { return Under::GoName(); }
  static const TypeDesc* Desc() { return Under::Desc(); }
  static bool IsZero(T v) { return Under::IsZero(static_cast<std::underlying_type_t<T>>(v)); }
  static void Encode(Encoder& e, T v) { Under::Encode(e, static_cast<std::underlying_type_t<T>>(v)); }
  static void Decode(Decoder& d, T& v, int32_t wire, const NameRef& name) {
    std::underlying_type_t<T> x{};
    Under::Decode(d, x, wire, name);
    v = static_cast<T>(x);
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> : PlainCodec {
  static constexpr const char* kSliceKind = sizeof(T) == 4 ? "float32" : "float64";
  static constexpr size_t GoSize() { return sizeof(T) == 4 ? 4 : 8; }
  static constexpr size_t GoAlign() { return GoSize(); }
  static std::string GoName() { return kSliceKind; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kFloat, GoName());
    return &d;
  }
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { e.out().PutFloat(static_cast<double>(v)); }
  static void Decode(Decoder& d, T& v, int32_t, const NameRef& name) {
    double x = d.ReadFloat();
    if constexpr (sizeof(T) < sizeof(double)) {
      double magnitude = std::fabs(x);
      if (magnitude > std::numeric_limits<float>::max() && magnitude <= std::numeric_limits<double>::max()) {
        d.Fail(OverflowText(name));
        return;
      }
    }
    v = static_cast<T>(x);
  }
};

template <>
struct Codec<std::string> : PlainCodec {
  static constexpr const char* kSliceKind = "string";
  static constexpr size_t GoSize() { return 16; }
  static std::string GoName() { return "string"; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kString, "string");
    return &d;
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::string& v) { e.out().PutBytes(v); }
  static void Decode(Decoder& d, std::string& v, int32_t, const NameRef&) {
    std::string_view s = d.ReadCounted("string");
    if (d.ok()) v.assign(s);
  }
};

template <>
struct Codec<std::vector<uint8_t>> : PlainCodec {
  static constexpr size_t GoSize() { return 24; }
  static std::string GoName() { return "[]uint8"; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kBytes, "[]uint8");
    return &d;
  }
  static bool IsZero(const std::vector<uint8_t>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<uint8_t>& v) {
    e.out().PutUint(v.size());
    e.out().Append(v.data(), v.size());
  }
  static void Decode(Decoder& d, std::vector<uint8_t>& v, int32_t, const NameRef&) {
    std::string_view s = d.ReadCounted("[]uint8");
    if (d.ok()) v.assign(s.begin(), s.end());
  }
};

// Elements of slices, arrays and maps are always written; an absent optional
// among them cannot be (Go refuses a nil pointer there).
template <class E>
void EncodeElement(Encoder& e, const E& x, const char* nil_text) {
  if constexpr (kIsOptional<E>) {
    if (!x) {
      e.Fail(nil_text);
      return;
    }
  }
  Codec<E>::Encode(e, x);
}

// The name an element's overflow error carries: leaf values report their
// container's name; containers add their own "element of " level.
template <class E>
const NameRef& ElementName(const NameRef& leaf, const NameRef& container) {
  using C = Codec<E>;
  return C::kIsContainer ? container : leaf;
}

// One element of a slice or array. Go's helper for string slices words its
// length error its own way.
template <class E>
void DecodeElement(Decoder& d, E& e, int32_t elem_wire, const NameRef& element_of) {
  if constexpr (std::is_same_v<E, std::string>) {
    uint64_t n = d.ReadUint();
    std::string_view s = d.ReadRaw(n);
    if (d.ok()) e.assign(s);
  } else {
    Codec<E>::Decode(d, e, elem_wire, element_of);
  }
}

template <class E, class A>
struct Codec<std::vector<E, A>> : PlainCodec {
  static constexpr bool kIsContainer = true;
  static constexpr size_t GoSize() { return 24; }
  static std::string GoName() { return "[]" + Codec<E>::GoName(); }
  static const TypeDesc* Desc() {
    static const TypeDesc d = [] {
      TypeDesc t = MakeDesc(Kind::kSlice, GoName());
      t.elem = Codec<E>::Desc();
      return t;
    }();
    return &d;
  }
  static bool IsZero(const std::vector<E, A>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<E, A>& v) {
    e.out().PutUint(v.size());
    for (const auto& x : v) EncodeElement<E>(e, x, "gob: encodeArray: nil element");
  }
  static void Decode(Decoder& d, std::vector<E, A>& v, int32_t wire, const NameRef& name) {
    int32_t elem_wire = d.Wire(wire)->slice_elem;
    uint64_t n = d.ReadUint();
    if (!d.SliceCountOk(n, Codec<E>::GoSize(), &Codec<E>::GoName)) return;
    // Existing elements are decoded into (Go reuses a slice that is long
    // enough); a longer slice starts from zero elements. Room is made only
    // for as many elements as the input can hold: a larger count fails on
    // the way, where Go fails.
    if (n > v.size()) v.clear();
    uint64_t room = std::min<uint64_t>(n, d.InputLeft());
    if (room > v.size()) {
      if (!d.Charge(room - v.size(), sizeof(E))) return;
      v.resize(room);
    } else {
      v.resize(n);
    }
    NameRef element_of{"element of ", &name};
    for (uint64_t i = 0; i < n; ++i) {
      if (!d.ElementAvailable(n, Codec<E>::kSliceKind)) return;
      if (i == v.size()) {
        if (!d.Charge(1, sizeof(E))) return;
        v.emplace_back();
      }
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        Codec<bool>::Decode(d, b, elem_wire, element_of);
        v[i] = b;
      } else {
        DecodeElement(d, v[i], elem_wire, element_of);
      }
      if (!d.ok()) return;
    }
  }
};

template <class E, size_t N>
struct Codec<std::array<E, N>> : PlainCodec {
  static constexpr bool kIsContainer = true;
  static constexpr size_t GoSize() { return N * Codec<E>::GoSize(); }
  static constexpr size_t GoAlign() { return Codec<E>::GoAlign(); }
  static std::string GoName() { return "[" + std::to_string(N) + "]" + Codec<E>::GoName(); }
  static const TypeDesc* Desc() {
    static const TypeDesc d = [] {
      TypeDesc t = MakeDesc(Kind::kArray, GoName());
      t.elem = Codec<E>::Desc();
      t.length = static_cast<int64_t>(N);
      return t;
    }();
    return &d;
  }
  static bool IsZero(const std::array<E, N>&) { return false; }  // Go always sends arrays
  static void Encode(Encoder& e, const std::array<E, N>& v) {
    e.out().PutUint(N);
    for (const auto& x : v) EncodeElement<E>(e, x, "gob: encodeArray: nil element");
  }
  static void Decode(Decoder& d, std::array<E, N>& v, int32_t wire, const NameRef& name) {
    int32_t elem_wire = d.Wire(wire)->array_elem;
    uint64_t n = d.ReadUint();
    if (d.ok() && n != N) {
      d.Fail("gob: length mismatch in decodeArray");
      return;
    }
    NameRef element_of{"element of ", &name};
    for (size_t i = 0; i < N; ++i) {
      if (!d.ElementAvailable(N, Codec<E>::kSliceKind)) return;
      DecodeElement(d, v[i], elem_wire, element_of);
      if (!d.ok()) return;
    }
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : PlainCodec {
  static constexpr bool kIsContainer = true;  // Go's map is one pointer
  static std::string GoName() { return "map[" + Codec<K>::GoName() + "]" + Codec<V>::GoName(); }
  static const TypeDesc* Desc() {
    static const TypeDesc d = [] {
      TypeDesc t = MakeDesc(Kind::kMap, GoName());
      t.key = Codec<K>::Desc();
      t.elem = Codec<V>::Desc();
      return t;
    }();
    return &d;
  }
  static bool IsZero(const std::map<K, V, C, A>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::map<K, V, C, A>& v) {
    e.out().PutUint(v.size());
    for (const auto& [key, value] : v) {
      EncodeElement<K>(e, key, "gob: encodeReflectValue: nil element");
      EncodeElement<V>(e, value, "gob: encodeReflectValue: nil element");
    }
  }
  static void Decode(Decoder& d, std::map<K, V, C, A>& v, int32_t wire, const NameRef& name) {
    const WireType w = *d.Wire(wire);
    uint64_t n = d.ReadUint();
    if (n > static_cast<uint64_t>(INT64_MAX)) return;  // Go reads the count as a negative int: no entries
    NameRef key_of{"key of ", &name};
    NameRef element_of{"element of ", &name};
    const NameRef& key_name = ElementName<K>(name, key_of);
    const NameRef& elem_name = ElementName<V>(name, element_of);
    for (uint64_t i = 0; i < n && d.ok(); ++i) {
      // A map node holds the pair and a few pointers.
      if (!d.Charge(1, sizeof(std::pair<const K, V>) + 4 * sizeof(void*))) return;
      const uint8_t* before = d.cursor();
      K key{};
      V value{};
      Codec<K>::Decode(d, key, w.map_key, key_name);
      Codec<V>::Decode(d, value, w.map_elem, elem_name);
      if (!d.ok()) return;
      v.insert_or_assign(std::move(key), std::move(value));
      // Records at the end of a message read as empty without consuming
      // anything; Go would insert the same entry for the rest of the count.
      if (d.cursor() == before) return;
    }
  }
};

// A slice or map that Go holds non-nil (made, not just declared): Go sends
// such a map even when it is empty; an empty slice is left out either way.
template <class C>
struct Codec<gotext::NonNil<C>> : Codec<C> {
  static bool IsZero(const gotext::NonNil<C>& v) {
    if constexpr (requires { typename C::mapped_type; }) {
      return false;
    } else {
      return Codec<C>::IsZero(v);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : PlainCodec {
  static constexpr bool kIsContainer = Codec<T>::kIsContainer;
  static constexpr size_t GoSize() { return 8; }
  static std::string GoName() { return "*" + Codec<T>::GoName(); }
  static const TypeDesc* Desc() { return Codec<T>::Desc(); }
  // Go leaves out a nil pointer and a pointer to a zero basic value, but
  // always sends a pointed-to record or self-encoding value.
  static bool IsZero(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (Codec<T>::kSelfEncoded) {
      return false;
    } else {
      return Codec<T>::IsZero(*v);
    }
  }
  static void Encode(Encoder& e, const std::optional<T>& v) {
    if (!v) {
      e.Fail("gob: encodeArray: nil element");
      return;
    }
    Codec<T>::Encode(e, *v);
  }
  static void Decode(Decoder& d, std::optional<T>& v, int32_t wire, const NameRef& name) {
    if (!v) v.emplace();
    Codec<T>::Decode(d, *v, wire, name);
  }
};

template <>
struct Codec<Time> : PlainCodec {
  static constexpr bool kSelfEncoded = true;
  static constexpr size_t GoSize() { return 24; }
  static std::string GoName() { return "time.Time"; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kGobEncoder, "Time");
    return &d;
  }
  static bool IsZero(const Time& t) { return t.IsZero() && t.IsUTC(); }
  static void Encode(Encoder& e, const Time& t) { EncodeTime(e, t); }
  static void Decode(Decoder& d, Time& t, int32_t, const NameRef&) { DecodeTime(d, t); }
};

template <>
struct Codec<std::chrono::nanoseconds> : PlainCodec {
  static std::string GoName() { return "time.Duration"; }
  static const TypeDesc* Desc() { return Codec<int64_t>::Desc(); }
  static bool IsZero(std::chrono::nanoseconds v) { return v.count() == 0; }
  static void Encode(Encoder& e, std::chrono::nanoseconds v) { e.out().PutInt(v.count()); }
  static void Decode(Decoder& d, std::chrono::nanoseconds& v, int32_t, const NameRef&) {
    v = std::chrono::nanoseconds(d.ReadInt());
  }
};

template <>
struct Codec<BigInt> : PlainCodec {
  static constexpr bool kSelfEncoded = true;
  static constexpr size_t GoSize() { return 32; }
  static std::string GoName() { return "big.Int"; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kGobEncoder, "Int");
    return &d;
  }
  static bool IsZero(const BigInt&) { return false; }  // only a nil *big.Int is left out
  static void Encode(Encoder& e, const BigInt& v) { e.out().PutBytes(v.GobEncode()); }
  static void Decode(Decoder& d, BigInt& v, int32_t, const NameRef&) {
    std::string_view bytes = d.ReadGobEncoded();
    if (!d.ok()) return;
    if (Error err = v.GobDecode(bytes); !err.ok()) d.Fail(err.Message());
  }
};

// Records: fields in declaration order, numbered from 0.
inline void AddFieldIndex(TypeDesc& d) {
  d.fields_by_name.resize(d.fields.size());
  for (uint32_t i = 0; i < d.fields.size(); ++i) d.fields_by_name[i] = i;
  std::sort(d.fields_by_name.begin(), d.fields_by_name.end(),
            [&](uint32_t a, uint32_t b) { return d.fields[a].name < d.fields[b].name; });
}

template <class F>
void DecodeField(Decoder& d, void* field, int32_t wire, const NameRef& name) {
  Codec<F>::Decode(d, *static_cast<F*>(field), wire, name);
}

struct FieldDescriber {
  TypeDesc& desc;
  const char* base;
  template <class F>
  void operator()(std::string_view name, const F& field, FieldOptions = {}) {
    // Go lays fields out in order, each at a multiple of its alignment.
    size_t align = Codec<F>::GoAlign();
    desc.go_size = (desc.go_size + align - 1) / align * align + Codec<F>::GoSize();
    desc.go_align = std::max(desc.go_align, align);
    FieldDesc f;
    f.name = std::string(name);
    f.type_name = Codec<F>::GoName();
    f.offset = static_cast<size_t>(reinterpret_cast<const char*>(&field) - base);
    f.type = Codec<F>::Desc();
    f.decode = &DecodeField<F>;
    desc.fields.push_back(std::move(f));
  }
};

struct FieldEncoder {
  Encoder& enc;
  int index = 0;
  int last = -1;
  template <class F>
  void operator()(std::string_view, const F& field, FieldOptions = {}) {
    if (!Codec<F>::IsZero(field)) {
      enc.out().PutUint(static_cast<uint64_t>(index - last));
      last = index;
      Codec<F>::Encode(enc, field);
    }
    ++index;
  }
};

template <class T>
  requires Record<T>
struct Codec<T> : PlainCodec {
  static constexpr bool kIsStruct = true;
  static size_t GoSize() { return Desc()->go_size; }
  static size_t GoAlign() { return Desc()->go_align; }
  static std::string GoName() { return std::string(T::kGoName); }
  static const TypeDesc* Desc() {
    static const TypeDesc d = [] {
      TypeDesc t = MakeDesc(Kind::kStruct, GoName());
      // Field offsets are measured on a default-constructed record.
      auto sample = std::make_unique<const T>();
      FieldDescriber describe{t, reinterpret_cast<const char*>(sample.get())};
      T::Fields(*sample, describe);
      t.go_size = (t.go_size + t.go_align - 1) / t.go_align * t.go_align;
      AddFieldIndex(t);
      return t;
    }();
    return &d;
  }
  static bool IsZero(const T&) { return false; }  // Go always sends nested records
  static void Encode(Encoder& e, const T& v) {
    FieldEncoder fields{e};
    T::Fields(v, fields);
    e.out().PutUint(0);
  }
  static void Decode(Decoder& d, T& v, int32_t wire, const NameRef&) {
    int32_t plan = d.StructPlanFor(Desc(), wire);
    if (plan >= 0) d.DecodeStruct(plan, &v);
  }
};

// Interface values.
struct InterfaceCodec : PlainCodec {
  static constexpr size_t GoSize() { return 16; }
  static const TypeDesc* Desc() {
    static const TypeDesc d = MakeDesc(Kind::kInterface, "interface");
    return &d;
  }
};

// A polymorphic base may name its Go interface type for error texts:
//   static constexpr std::string_view kGoInterfaceName = "cent_common.Task";
template <class B>
std::string InterfaceName() {
  if constexpr (requires { B::kGoInterfaceName; }) {
    return std::string(B::kGoInterfaceName);
  } else {
    return DescribeType(typeid(B));
  }
}

template <class B>
  requires std::is_polymorphic_v<B>
struct Codec<std::shared_ptr<B>> : InterfaceCodec {
  using Base = std::remove_const_t<B>;
  static std::string GoName() { return InterfaceName<Base>(); }
  static bool IsZero(const std::shared_ptr<B>& v) { return v == nullptr; }
  static void Encode(Encoder& e, const std::shared_ptr<B>& v) {
    if (v == nullptr) {
      e.out().PutUint(0);
      return;
    }
    EncodeDynamic(e, typeid(*v), dynamic_cast<const void*>(v.get()));
  }
  static void Decode(Decoder& d, std::shared_ptr<B>& v, int32_t, const NameRef&) {
    std::string_view name;
    if (!d.ReadInterfaceName(name)) return;
    if (name.empty()) {
      v.reset();
      return;
    }
    const RegistryEntry* entry = nullptr;
    std::shared_ptr<void> value = d.DecodeRegistered(name, typeid(Base), &GoName, &entry);
    if (d.ok()) v = std::static_pointer_cast<Base>(value);
  }
};

template <>
struct Codec<Error> : InterfaceCodec {
  static std::string GoName() { return "error"; }
  static bool IsZero(const Error& v) { return v.ok(); }
  static void Encode(Encoder& e, const Error& v) { EncodeError(e, v); }
  static void Decode(Decoder& d, Error& v, int32_t, const NameRef&) { DecodeError(d, v); }
};

template <>
struct Codec<Any> : InterfaceCodec {
  static std::string GoName() { return "interface {}"; }
  static bool IsZero(const Any& v) { return v.IsNil(); }
  static void Encode(Encoder& e, const Any& v) { EncodeAny(e, v); }
  static void Decode(Decoder& d, Any& v, int32_t, const NameRef&) { DecodeAny(d, v); }
};

// The JSON layer's interface{} (gotext::JsonValue) holds what Go's
// encoding/json decodes: nil, bool, float64 (every number) or string, and
// travels so. Arrays and objects ([]interface {}, map[string]interface {})
// are not registered types and fail, as in Go; a value of a registered type
// cannot be held and fails too.
template <>
struct Codec<nlohmann::json> : InterfaceCodec {
  static std::string GoName() { return "interface {}"; }
  static bool IsZero(const nlohmann::json& v) { return JsonIsNull(v); }
  static void Encode(Encoder& e, const nlohmann::json& v) { EncodeJson(e, v); }
  static void Decode(Decoder& d, nlohmann::json& v, int32_t, const NameRef&) { DecodeJson(d, v); }
};

// Reads a value as it stands at the top of the stream or inside an interface
// (Go's decodeValue): a record directly, anything else as a singleton.
// local_name is the Go text of the receiving type for error texts; empty
// means the top of a stream, which Go reads through a pointer ("*int").
template <class T>
void DecodeValue(Decoder& d, T& v, int32_t wire, std::string_view local_name = {}) {
  if constexpr (kIsOptional<T>) {
    if (!v) v.emplace();
    std::string name = local_name.empty() ? "*" + Codec<T>::GoName() : std::string(local_name);
    DecodeValue(d, *v, wire, name);
  } else {
    using C = Codec<T>;
    const TypeDesc* desc = C::Desc();
    if constexpr (C::kIsStruct) {
      int32_t plan = d.StructPlanFor(desc, wire);
      if (plan < 0) return;
      if (d.PlanMatchedNothing(plan)) {
        d.Fail("gob: type mismatch: no fields matched compiling decoder for " + desc->name);
        return;
      }
      d.DecodeStruct(plan, &v);
    } else {
      std::string name = local_name.empty() ? "*" + C::GoName() : std::string(local_name);
      if (!d.Compatible(desc, wire)) {
        FailIncompatible(d, desc, name, wire);
        return;
      }
      d.Prepare(desc, wire);
      if (d.ok() && d.ReadUint() != 0) d.Fail("gob: decode: corrupted data: non-zero delta for singleton");
      if (d.ok()) C::Decode(d, v, wire, NameRef{name});
    }
  }
}

template <class T, class B>
std::shared_ptr<void> Upcast(const std::shared_ptr<void>& value) {
  std::shared_ptr<B> base = std::static_pointer_cast<T>(value);
  return std::shared_ptr<void>(base, const_cast<void*>(static_cast<const void*>(base.get())));
}

}  // namespace kopa::gob::detail
