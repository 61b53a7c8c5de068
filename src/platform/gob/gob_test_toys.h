// Toy records for the codec's tests and fuzz target, mirroring the Go peer's
// types (tests/peers/gopeer/gob.go) field for field, and a canonical dump that
// the Go peer writes the same way, so values compare across the languages.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "platform/gob/gob.h"

namespace kopa::gob::toy {

// Keeps the const-ness of Self for an embedded base.
template <class Base, class Self>
auto& Embed(Self& self) {
  using B = std::conditional_t<std::is_const_v<Self>, const Base, Base>;
  // Fields runs on const records to dump them and on mutable ones to decode, so the cast follows
  // Self: a plain Base& would drop const and fail to compile.
  return static_cast<B&>(self);
}

// The pattern for the records below: Fields shows each member to a visitor under its Go name, and
// one template serves const and mutable records. Leaf{"x", 1} dumps as {Name="x" Count=1}. A test
// asserts that sizeof(Leaf) stays under 64.
struct Leaf {
  static constexpr std::string_view kGoName = "Leaf";
  std::string Name;
  int64_t Count = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name);
    v("Count", self.Count);
  }
  bool operator==(const Leaf&) const = default;
};

struct Other {
  static constexpr std::string_view kGoName = "Other";
  std::string A;
  int64_t B = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("A", self.A);
    v("B", self.B);
  }
};

struct Basics {
  static constexpr std::string_view kGoName = "Basics";
  bool B = false;
  int64_t I = 0;  // Go int
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U = 0;  // Go uint
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  // Matches the non-template Dump overload, so {1, 2} dumps as b:0102, not [1 2].
  std::vector<uint8_t> Bytes;
  std::chrono::nanoseconds D{0};
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("B", self.B);
    v("I", self.I);
    v("I8", self.I8);
    v("I16", self.I16);
    v("I32", self.I32);
    v("I64", self.I64);
    v("U", self.U);
    v("U8", self.U8);
    v("U16", self.U16);
    v("U32", self.U32);
    v("U64", self.U64);
    v("F32", self.F32);
    v("F64", self.F64);
    v("S", self.S);
    v("Bytes", self.Bytes);
    v("D", self.D);
  }
};

struct Containers {
  static constexpr std::string_view kGoName = "Containers";
  std::vector<std::string> Strings;
  std::vector<int64_t> Ints;
  std::vector<Leaf> Leaves;
  std::vector<std::optional<Leaf>> LeafPtrs;
  std::vector<std::vector<int32_t>> Matrix;
  // The braces zero the elements; without them a Containers declared with no initializer would
  // hold indeterminate values.
  std::array<int16_t, 3> Arr{};
  std::array<uint8_t, 4> ByteArr{};
  std::map<std::string, int64_t> Map;
  std::map<int64_t, Leaf> LeafMap;
  std::map<std::string, std::vector<std::string>> Nested;
  std::vector<bool> Flags;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Strings", self.Strings);
    v("Ints", self.Ints);
    v("Leaves", self.Leaves);
    v("LeafPtrs", self.LeafPtrs);
    v("Matrix", self.Matrix);
    v("Arr", self.Arr);
    v("ByteArr", self.ByteArr);
    v("Map", self.Map);
    v("LeafMap", self.LeafMap);
    v("Nested", self.Nested);
    v("Flags", self.Flags);
  }
};

// An optional keeps unset apart from zero: PI holding 0 dumps as &0, unset as nil. Decoding leaves
// a member alone when the stream lacks it, so a PI set beforehand survives.
struct Optionals {
  static constexpr std::string_view kGoName = "Optionals";
  std::optional<int64_t> PI;
  std::optional<std::string> PS;
  std::optional<bool> PB;
  std::optional<Leaf> PLeaf;
  std::optional<Time> PTime;
  std::optional<BigInt> PBig;
  std::optional<std::vector<std::string>> PList;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("PI", self.PI);
    v("PS", self.PS);
    v("PB", self.PB);
    v("PLeaf", self.PLeaf);
    v("PTime", self.PTime);
    v("PBig", self.PBig);
    v("PList", self.PList);
  }
};

struct Base {
  static constexpr std::string_view kGoName = "Base";
  std::string ID;
  int64_t Stamp = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID);
    v("Stamp", self.Stamp);
  }
};

struct Derived : Base {
  static constexpr std::string_view kGoName = "Derived";
  std::string Extra;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // Embed makes the static type Base, so the dump uses Base::Fields; passing self would re-enter
    // Derived::Fields without end. The result nests: {Base={ID="x" Stamp=1} Extra="e"}.
    v("Base", Embed<Base>(self), {.embedded = true});
    v("Extra", self.Extra);
  }
};

struct Times {
  static constexpr std::string_view kGoName = "Times";
  Time Zero, UTC, East, West, OddPos, OddNeg, Early;
  std::vector<Time> List;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Zero", self.Zero);
    v("UTC", self.UTC);
    v("East", self.East);
    v("West", self.West);
    v("OddPos", self.OddPos);
    v("OddNeg", self.OddNeg);
    v("Early", self.Early);
    v("List", self.List);
  }
};

struct Bigs {
  static constexpr std::string_view kGoName = "Bigs";
  std::optional<BigInt> Neg, Huge, Zero;
  BigInt Value;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Neg", self.Neg);
    v("Huge", self.Huge);
    v("Zero", self.Zero);
    v("Value", self.Value);
  }
};

// The polymorphic family carried in interface fields.
struct Shape {
  static constexpr std::string_view kGoInterfaceName = "gobtoy.Shape";
  // Makes Shape polymorphic, which typeid and dynamic_cast in the shared_ptr Dump rely on to find
  // the real type behind a field.
  virtual ~Shape() = default;
};

struct Square : Shape {
  static constexpr std::string_view kGoName = "Square";
  double Side = 0;
  std::string Label;
  Time At;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Side", self.Side);
    v("Label", self.Label);
    v("At", self.At);
  }
};

struct Group : Shape {
  static constexpr std::string_view kGoName = "Group";
  std::string Name;
  std::vector<std::shared_ptr<Shape>> Members;
  std::map<std::string, Any> Meta;
  // Can lead back to the Group itself. Dump follows it with no depth check, so only acyclic values
  // may be dumped, and a loop has to be reset by hand before its memory is released.
  std::shared_ptr<Shape> Inner;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name);
    v("Members", self.Members);
    v("Meta", self.Meta);
    v("Inner", self.Inner);
  }
};

// Registered on this side only.
struct CppOnly : Shape {
  static constexpr std::string_view kGoName = "CppOnly";
  int64_t X = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("X", self.X);
  }
};

struct ToyError : ErrorNode {
  static constexpr std::string_view kGoName = "ToyError";
  // Cannot be called Message, which is a method here; Fields supplies that wire name instead.
  std::string message;
  int64_t code = 0;
  // Declaring the other constructor removes the implicit default one, which WrapError needs for
  // its toy member.
  ToyError() = default;
  ToyError(std::string m, int64_t c) : message(std::move(m)), code(c) {}
  std::string Message() const override { return message; }
  std::string TypeName() const override { return "*gobtoy.ToyError"; }
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.message);
    v("Code", self.code);
  }
};

struct WrapError : ErrorNode {
  static constexpr std::string_view kGoName = "WrapError";
  ToyError toy;
  std::string detail;
  // Go promotes the methods of an embedded type, so the wrapper reports the inner message and
  // leaves detail out.
  std::string Message() const override { return toy.message; }
  std::string TypeName() const override { return "*gobtoy.WrapError"; }
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ToyError", self.toy, {.embedded = true});
    v("Detail", self.detail);
  }
};

// Carries Any, Shape and Error values both singly and in lists. The memory-limit test depends on
// its size, asserted to be over 200 bytes: a million of them need more than 200 MB, against a
// budget of about 131 MB for a megabyte of input.
struct Holder {
  static constexpr std::string_view kGoName = "Holder";
  Any Value;
  std::vector<Any> Values;
  std::map<std::string, Any> Meta;
  std::shared_ptr<Shape> Task;
  std::vector<std::shared_ptr<Shape>> Tasks;
  Error Err;
  std::vector<Error> Errs;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Value", self.Value);
    v("Values", self.Values);
    v("Meta", self.Meta);
    v("Task", self.Task);
    v("Tasks", self.Tasks);
    v("Err", self.Err);
    v("Errs", self.Errs);
  }
};

// Defines a record with one field. #FieldName takes the wire name from the member, so the two
// cannot drift apart. Each use adds the closing semicolon. A FieldType with a bare comma, such as
// std::map<K, V>, would split into two arguments.
#define KOPA_GOB_TOY_ONE(Type, GoName, FieldName, FieldType)   \
  struct Type {                                                \
    static constexpr std::string_view kGoName = GoName;        \
    FieldType FieldName{};                                     \
    template <class Self, class V>                             \
    static void Fields(Self& self, V& v) {                     \
      v(#FieldName, self.FieldName);                           \
    }                                                          \
  }

KOPA_GOB_TOY_ONE(AnyHolder, "AnyHolder", Task, Any);
KOPA_GOB_TOY_ONE(ShapeHolder, "ShapeHolder", Task, std::shared_ptr<Shape>);
// Num, UNum, SmallNum and Narrowed share the field name X under different types, so a stream of
// one can be aimed at another: 300 fits Num but not SmallNum, whose int8_t stops at 127.
KOPA_GOB_TOY_ONE(Num, "Num", X, int64_t);
KOPA_GOB_TOY_ONE(UNum, "UNum", X, uint64_t);
KOPA_GOB_TOY_ONE(SmallNum, "SmallNum", X, int8_t);
KOPA_GOB_TOY_ONE(Narrowed, "Narrowed", X, std::vector<int8_t>);
KOPA_GOB_TOY_ONE(F64Holder, "F64Holder", F, double);
KOPA_GOB_TOY_ONE(F32Holder, "F32Holder", F, float);
KOPA_GOB_TOY_ONE(ChainV, "ChainV", V, int64_t);

#undef KOPA_GOB_TOY_ONE

struct JsonHolder {
  static constexpr std::string_view kGoName = "JsonHolder";
  nlohmann::json Value;
  std::map<std::string, nlohmann::json> Meta;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Value", self.Value);
    v("Meta", self.Meta);
  }
};

// Shares A, B, C and D with Narrow; the extra fields in between are ones a Narrow target has no
// place for.
struct Wide {
  static constexpr std::string_view kGoName = "Wide";
  std::string A;
  std::map<std::string, std::vector<Leaf>> Extra1;
  int64_t B = 0;
  Any Extra2;
  std::vector<Times> Extra3;
  Leaf C;
  // Held by value, so each Square dumps as a bare record; behind a shared_ptr<Shape> it would also
  // carry its registered name.
  std::array<Square, 2> Extra4;
  std::optional<BigInt> Extra5;
  Time Extra6;
  std::vector<std::string> D;
  Error Extra7;
  std::vector<std::shared_ptr<Shape>> Extra8;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("A", self.A);
    v("Extra1", self.Extra1);
    v("B", self.B);
    v("Extra2", self.Extra2);
    v("Extra3", self.Extra3);
    v("C", self.C);
    v("Extra4", self.Extra4);
    v("Extra5", self.Extra5);
    v("Extra6", self.Extra6);
    v("D", self.D);
    v("Extra7", self.Extra7);
    v("Extra8", self.Extra8);
  }
};

// Lists the fields shared with Wide in another order, which works because gob matches fields by
// name and not by position.
struct Narrow {
  static constexpr std::string_view kGoName = "Narrow";
  std::vector<std::string> D;
  Leaf C;
  std::string A;
  int64_t B = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("D", self.D);
    v("C", self.C);
    v("A", self.A);
    v("B", self.B);
  }
};

// ---- Canonical dump (the Go peer's gobDump) ----

using Dumper = std::string (*)(const void*);
// Maps a type to the function that dumps it. The pointer handed to that function must address an
// object of exactly that type, as it is cast back without a check.
std::unordered_map<std::type_index, Dumper>& Dumpers();

// These declarations have to precede the template bodies: there, a call on a
// std::optional<int64_t> finds only overloads already declared, since argument-dependent lookup
// searches std and not this namespace. A new overload for a std type needs its declaration here.
std::string Dump(bool v);
// Pass a std::string: a string literal prefers the conversion to bool and would dump as true.
std::string Dump(const std::string& v);
std::string Dump(const std::vector<uint8_t>& v);
std::string Dump(float v);
std::string Dump(double v);
std::string Dump(std::chrono::nanoseconds v);
std::string Dump(const Time& t);
std::string Dump(const BigInt& v);
std::string Dump(const Any& v);
std::string Dump(const Error& v);
std::string Dump(const nlohmann::json& v);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::string Dump(I v);
template <class T>
std::string Dump(const std::optional<T>& v);
template <class T, class A>
std::string Dump(const std::vector<T, A>& v);
template <class T, size_t N>
std::string Dump(const std::array<T, N>& v);
template <class K, class V, class C, class A>
std::string Dump(const std::map<K, V, C, A>& v);
template <class B>
  requires std::is_polymorphic_v<B>
std::string Dump(const std::shared_ptr<B>& v);
template <class R>
  requires Record<R>
std::string Dump(const R& r);

std::string DumpRegistered(std::type_index type, const void* value);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::string Dump(I v) {
  // 8-bit and 16-bit values promote to int, so a uint8_t of 65 prints 65, not A.
  return std::to_string(v);
}

template <class T>
std::string Dump(const std::optional<T>& v) {
  return v ? "&" + Dump(*v) : "nil";
}

template <class Range>
std::string DumpList(const Range& r) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : r) {
    if (!first) out += " ";
    first = false;
    out += Dump(x);
  }
  return out + "]";
}

template <class T, class A>
std::string Dump(const std::vector<T, A>& v) {
  // std::vector<bool> packs its elements and a library may hand out proxies for them, so each is
  // cast to reach Dump(bool).
  if constexpr (std::is_same_v<T, bool>) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Dump(static_cast<bool>(v[i]));
    return out + "]";
  } else {
    return DumpList(v);
  }
}

template <class T, size_t N>
std::string Dump(const std::array<T, N>& v) {
  return DumpList(v);
}

template <class K, class V, class C, class A>
std::string Dump(const std::map<K, V, C, A>& v) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : v) parts.push_back(Dump(key) + ":" + Dump(value));
  // Go iterates maps in no fixed order, so entries are sorted before joining. The order is that of
  // the text, not of the key: 10:x comes before 2:x.
  std::sort(parts.begin(), parts.end());
  std::string out = "map[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out + "]";
}

template <class B>
  requires std::is_polymorphic_v<B>
std::string Dump(const std::shared_ptr<B>& v) {
  if (!v) return "nil";
  // dynamic_cast to const void* gives the start of the whole object, which the dumper's
  // static_cast needs; v.get() alone could point at a base inside it.
  return DumpRegistered(typeid(*v), dynamic_cast<const void*>(v.get()));
}

// The visitor behind the dump of a record. It ignores FieldOptions, so an embedded record prints
// like a named field, and each nested record gets a FieldDumper of its own.
struct FieldDumper {
  std::string out;
  template <class F>
  void operator()(std::string_view name, const F& f, FieldOptions = {}) {
    // An entry holds at least an =, so an empty out means that no field came before.
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + Dump(f);
  }
};

template <class R>
  requires Record<R>
std::string Dump(const R& r) {
  FieldDumper d;
  R::Fields(r, d);
  return "{" + d.out + "}";
}

// Registers T with gob and with the dump.
template <class T, class... Bases>
void RegisterToy(std::string_view name) {
  // Register comes first because it throws on a conflicting name or type, and then no dumper is
  // added.
  Register<T, Bases...>(name);
  // typeid(T) is the key that typeid(*v) yields for an object whose real type is T. The lambda
  // captures nothing, so it converts to a plain Dumper.
  Dumpers()[typeid(T)] = [](const void* p) { return Dump(*static_cast<const T*>(p)); };
}

// Registers every toy type once, as the Go peer registers them.
void RegisterToys();

// Builders of the values the Go peer's cases hold.
Time When();
Group SampleGroup();
Times SampleTimes();

}  // namespace kopa::gob::toy
