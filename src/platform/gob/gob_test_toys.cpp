/*
 * Turns test values into one canonical text, registers the toy types and builds sample values. A
 * plain value goes straight to its Dump overload. A registered value inside an Any, or an Error's
 * node, goes through DumpRegistered, which takes the name from gob's registry and the dump
 * function from the table behind Dumpers(). RegisterToys fills both, so it has to run before such
 * values are dumped.
 */
#include "platform/gob/gob_test_toys.h"

#include <cinttypes>
#include <cstring>
#include <mutex>

namespace kopa::gob::toy {

// Allocated once and not deleted, so it still works while other statics are torn down at exit.
// Nothing here locks: registration has to finish before threads dump.
std::unordered_map<std::type_index, Dumper>& Dumpers() {
  static auto* dumpers = new std::unordered_map<std::type_index, Dumper>;
  return *dumpers;
}

// A CppOnly with X = 3 gives *gobtoy.CppOnly({X=3}). A type registered with Register alone has no
// dumper and still prints <unregistered>.
std::string DumpRegistered(std::type_index type, const void* value) {
  const detail::RegistryEntry* entry = detail::FindRegistered(type);
  auto dumper = Dumpers().find(type);
  if (entry == nullptr || dumper == Dumpers().end()) return "<unregistered>";
  return entry->name + "(" + dumper->second(value) + ")";
}

std::string Dump(bool v) { return v ? "true" : "false"; }

std::string Dump(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    // Without the cast a byte such as 0x80 could be negative and widen to ffffff80.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Dump(const std::vector<uint8_t>& v) {
  std::string out = "b:";
  for (uint8_t c : v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Prints the bits, so 0 and -0 differ and no decimal rounding can hide a mismatch: 1.0f gives
// f32:3f800000.
std::string Dump(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[16];
  std::snprintf(buf, sizeof buf, "f32:%08" PRIx32, bits);
  return buf;
}

std::string Dump(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[24];
  std::snprintf(buf, sizeof buf, "f64:%016" PRIx64, bits);
  return buf;
}

std::string Dump(std::chrono::nanoseconds v) { return std::to_string(v.count()); }

// A time whose IsUTC() is false prints its offset even when that is 0, so it stays apart from UTC.
std::string Dump(const Time& t) {
  return "t(" + std::to_string(t.Year1Seconds()) + "," + std::to_string(t.Nanosecond()) + "," +
         (t.IsUTC() ? std::string("UTC") : std::to_string(t.OffsetSeconds())) + ")";
}

std::string Dump(const BigInt& v) { return "n(" + v.ToDecimal() + ")"; }

std::string Dump(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::kNil: return "nil";
    case Any::Kind::kBool: return "bool(" + Dump(v.AsBool()) + ")";
    case Any::Kind::kInt: return std::string(v.TypeName()) + "(" + std::to_string(v.AsInt()) + ")";
    case Any::Kind::kUint: return std::string(v.TypeName()) + "(" + std::to_string(v.AsUint()) + ")";
    case Any::Kind::kFloat:
      // A float32 is narrowed first so that it prints as 8 hex digits: 1.5 gives
      // float32(f32:3fc00000).
      return v.TypeName() == "float32" ? "float32(" + Dump(static_cast<float>(v.AsFloat())) + ")"
                                        : "float64(" + Dump(v.AsFloat()) + ")";
    case Any::Kind::kString: return "string(" + Dump(v.AsString()) + ")";
    case Any::Kind::kBytes: return "[]uint8(" + Dump(v.AsBytes()) + ")";
    case Any::Kind::kRegistered: return DumpRegistered(v.entry()->type, v.registered_value());
  }
  return "?";
}

std::string Dump(const Error& v) {
  if (v.ok()) return "nil";
  const ErrorNode* node = v.node();
  return DumpRegistered(typeid(*node), dynamic_cast<const void*>(node));
}

std::string Dump(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "nil";
    case nlohmann::json::value_t::boolean: return "bool(" + Dump(v.get<bool>()) + ")";
    case nlohmann::json::value_t::number_integer: return "int(" + std::to_string(v.get<int64_t>()) + ")";
    case nlohmann::json::value_t::number_unsigned: return "uint(" + std::to_string(v.get<uint64_t>()) + ")";
    case nlohmann::json::value_t::number_float: return "float64(" + Dump(v.get<double>()) + ")";
    case nlohmann::json::value_t::string: return "string(" + Dump(v.get<std::string>()) + ")";
    // Arrays, objects and binary values print only their kind, as in <array>, so two different
    // arrays dump alike.
    default: return "<" + std::string(v.type_name()) + ">";
  }
}

void RegisterToys() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The order shows in RegisteredNames(): a test expects Leaf before Square before WrapError.
    RegisterToy<Leaf>("kopa.test/gopeer/gobtoy.Leaf");
    RegisterToy<Square, Shape>("*gobtoy.Square");
    RegisterToy<Group, Shape>("*gobtoy.Group");
    RegisterToy<CppOnly, Shape>("*gobtoy.CppOnly");
    RegisterToy<ToyError, ErrorNode>("*gobtoy.ToyError");
    RegisterToy<WrapError, ErrorNode>("*gobtoy.WrapError");
  });
}

Time When() { return Time::FromUnix(1684319400, 123456789); }

namespace {

Time Date(int64_t unix_seconds, int32_t nanos, int32_t offset) {
  return Time::FromUnix(unix_seconds, nanos).WithOffset(offset);
}

template <class T>
std::shared_ptr<Shape> Make(T value) {
  return std::make_shared<T>(std::move(value));
}

}  // namespace

// Needs RegisterToys first, as Any::Registered throws for an unregistered type.
Group SampleGroup() {
  Square a;
  a.Side = 2;
  a.Label = "a";
  a.At = When();
  Square half;
  half.Side = 0.5;
  Group inner;
  inner.Name = "inner";
  inner.Inner = Make(half);
  inner.Meta["depth"] = Any::Float(2.0);
  Square three;
  three.Side = 3;
  Group deep;
  deep.Name = "deep";
  deep.Members = {Make(three)};
  Group g;
  g.Name = "outer";
  g.Members = {Make(a), Make(inner), nullptr};
  g.Meta = {{"owner", Any::String("ops")},
            {"weight", Any::Float(1.25)},
            {"pinned", Any::Bool(true)},
            {"leaf", Any::Registered(Leaf{"l", 1})}};
  g.Inner = Make(deep);
  return g;
}

Times SampleTimes() {
  Times t;
  t.UTC = When();
  // 79199 s into the UTC day plus 7200 is 86399, the last second of the local day.
  t.East = Date(1709243999, 999999999, 2 * 3600);
  t.West = Date(946683000, 1, -(3 * 3600 + 30 * 60));
  // An offset of 3630 s is not a whole number of minutes. Both odd times read the same local
  // clock: -1025744430 + 3630 and -1025737170 - 3630 are both -1025740800.
  t.OddPos = Date(-1025744430, 0, 3600 + 30);
  t.OddNeg = Date(-1025737170, 0, -(3600 + 30));
  t.Early = Time::FromYear1(1, 0);
  t.List = {Time(), When(), Date(946684800, 0, 0)};
  return t;
}

}  // namespace kopa::gob::toy
