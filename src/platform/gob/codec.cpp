/*
 * Holds the non-template half of the codecs: times, errors, and dynamically typed values including
 * JSON. Interface values start with a type name, and an empty name means nil; otherwise the name
 * selects either a basic type handled here or a registry entry whose own codec does the work.
 * Failures are recorded on the Encoder or Decoder, not thrown, so the decoding functions test ok()
 * before they assign to the caller's object.
 */
#include "platform/gob/codec.h"

#include <nlohmann/json.hpp>

namespace kopa::gob::detail {
namespace {

constexpr uint8_t kTimeVersion1 = 1;
constexpr uint8_t kTimeVersion2 = 2;  // adds a byte of offset seconds
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A type id is usable if it is one of the built-in ids or the decoder holds a wire description for
// it.
bool IsKnown(const Decoder& d, int32_t wire) {
  return (wire >= kBoolId && wire <= kInterfaceId) || d.Wire(wire) != nullptr;
}

// Reads the concrete value that follows a basic type name in an interface. The id that comes next
// must agree with that name, and v changes only after a complete, successful read.
void DecodeBasic(Decoder& d, const BasicType& type, Any& v) {
  int32_t id = d.ReadConcreteType();
  if (id < 0) return;
  std::string name(type.name);
  if (id != type.wire_id) {
    if (!IsKnown(d, id)) {
      d.Fail("gob: unknown type id or corrupted data");
    } else {
      d.Fail("gob: decoding into local type " + name + ", received remote type " + d.RemoteTypeName(id));
    }
    return;
  }
  // A value that is not a record is preceded by a zero in place of a field number.
  if (d.ReadUint() != 0) {
    d.Fail("gob: decode: corrupted data: non-zero delta for singleton");
    return;
  }
  NameRef overflow{type.name};
  uint8_t index = BasicTypeIndex(type);
  switch (type.kind) {
    case Any::Kind::kBool: {
      bool b = d.ReadUint() != 0;
      if (d.ok()) v = Any::FromBasic(index, b);
      return;
    }
    case Any::Kind::kInt: {
      int64_t x = d.ReadInt();
      // All signed widths share one wire id, so the name's width is enforced here: 200 sent as
      // "int8" fails, while -128 passes.
      if (type.bits < 64 && (x < -(int64_t{1} << (type.bits - 1)) || x >= (int64_t{1} << (type.bits - 1)))) {
        d.Fail(OverflowText(overflow));
      }
      if (d.ok()) v = Any::FromBasic(index, x);
      return;
    }
    case Any::Kind::kUint: {
      uint64_t x = d.ReadUint();
      if (type.bits < 64 && x >= (uint64_t{1} << type.bits)) d.Fail(OverflowText(overflow));
      if (d.ok()) v = Any::FromBasic(index, x);
      return;
    }
    case Any::Kind::kFloat: {
      double x = d.ReadFloat();
      if (type.bits == 32) {
        double magnitude = std::fabs(x);
        // The upper bound lets infinity through, and NaN fails both comparisons, so only finite
        // values too large for float32 are rejected.
        if (magnitude > std::numeric_limits<float>::max() && magnitude <= std::numeric_limits<double>::max()) {
          d.Fail(OverflowText(overflow));
          return;
        }
        x = static_cast<float>(x);
      }
      if (d.ok()) v = Any::FromBasic(index, x);
      return;
    }
    case Any::Kind::kString: {
      std::string_view s = d.ReadCounted("string");
      if (d.ok()) v = Any::FromBasic(index, std::string(s));
      return;
    }
    case Any::Kind::kBytes: {
      std::string_view s = d.ReadCounted("[]uint8");
      if (d.ok()) v = Any::FromBasic(index, std::vector<uint8_t>(s.begin(), s.end()));
      return;
    }
    default:
      return;
  }
}

}  // namespace

void EncodeTime(Encoder& e, const Time& t) {
  uint8_t version = kTimeVersion1;
  // The offset travels in whole minutes, with -1 reserved for UTC. An offset of +5:30 is 19800
  // seconds and is sent as 330.
  int16_t offset_minutes = -1;  // UTC
  int8_t offset_seconds = 0;
  if (!t.IsUTC()) {
    int32_t offset = t.OffsetSeconds();
    if (offset % 60 != 0) {
      version = kTimeVersion2;
      // The remainder keeps the sign of the offset: 19815 seconds gives 330 minutes and 15
      // seconds, in version 2.
      offset_seconds = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    // Offsets from -60 to -119 seconds divide to -1 and are refused, since a reader would take
    // them for UTC.
    if (offset < -32768 || offset == -1 || offset > 32767) {
      e.Fail("Time.MarshalBinary: unexpected zone offset");
      return;
    }
    offset_minutes = static_cast<int16_t>(offset);
  }
  // Layout: version at 0, seconds at 1 to 8, nanoseconds at 9 to 12, offset minutes at 13 and 14,
  // and optional offset seconds at 15, integers big-endian.
  uint8_t buf[16];
  auto sec = static_cast<uint64_t>(t.Year1Seconds());
  auto nsec = static_cast<uint32_t>(t.Nanosecond());
  auto minutes = static_cast<uint16_t>(offset_minutes);
  buf[0] = version;
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) buf[9 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  buf[13] = static_cast<uint8_t>(minutes >> 8);
  buf[14] = static_cast<uint8_t>(minutes);
  size_t n = 15;
  if (version == kTimeVersion2) buf[n++] = static_cast<uint8_t>(offset_seconds);
  e.out().PutUint(n);
  e.out().Append(buf, n);
}

void DecodeTime(Decoder& d, Time& t) {
  std::string_view data = d.ReadGobEncoded();
  if (!d.ok()) return;
  if (data.empty()) {
    d.Fail("Time.UnmarshalBinary: no data");
    return;
  }
  auto b = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  uint8_t version = b(0);
  if (version != kTimeVersion1 && version != kTimeVersion2) {
    d.Fail("Time.UnmarshalBinary: unsupported version");
    return;
  }
  size_t want = version == kTimeVersion2 ? 16 : 15;
  // The length must match the version exactly, which also keeps the fixed indexes below within the
  // data.
  if (data.size() != want) {
    d.Fail("Time.UnmarshalBinary: invalid length");
    return;
  }
  uint64_t sec = 0;
  for (size_t i = 1; i <= 8; ++i) sec = (sec << 8) | b(i);
  uint32_t nsec = 0;
  for (size_t i = 9; i <= 12; ++i) nsec = (nsec << 8) | b(i);
  // The int16_t cast restores the sign: bytes FF FF become -1 minute, or -60 seconds.
  auto offset = static_cast<int32_t>(static_cast<int16_t>((b(13) << 8) | b(14))) * 60;
  // Go adds the seconds byte unsigned, so its own negative offsets with
  // seconds do not come back; read them the same way.
  if (version == kTimeVersion2) offset += b(15);
  auto nanos = static_cast<int32_t>(nsec);
  // Values of 2^31 and above turn negative in the cast, so the lower bound catches them.
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    d.Fail("Time.UnmarshalBinary: invalid nanoseconds");
    return;
  }
  Time instant = Time::FromYear1(static_cast<int64_t>(sec), nanos);
  // An offset of -60 is the UTC marker, not a real zone.
  t = offset == -60 ? instant : instant.WithOffset(offset);
}

// The caller passes the dynamic type together with the address of the complete object, not of a
// base subobject, because the registry entry is chosen by that full type.
void EncodeDynamic(Encoder& e, std::type_index type, const void* most_derived) {
  const RegistryEntry* entry = FindRegistered(type);
  if (entry == nullptr) {
    e.Fail("gob: type not registered for interface: " + DescribeType(type));
    return;
  }
  e.EncodeInterface(*entry, most_derived);
}

void EncodeError(Encoder& e, const Error& err) {
  if (err.ok()) {
    // The zero is an empty type name, which DecodeError turns back into a success value.
    e.out().PutUint(0);
    return;
  }
  const ErrorNode* node = err.node();
  const RegistryEntry* entry = FindRegistered(typeid(*node));
  if (entry == nullptr) {
    std::string type = node->TypeName();
    // The message names the type without its pointer star, so "*pkg.T" is reported as "pkg.T".
    if (!type.empty() && type.front() == '*') type.erase(0, 1);
    e.Fail("gob: type not registered for interface: " + type);
    return;
  }
  e.EncodeInterface(*entry, dynamic_cast<const void*>(node));
}

void DecodeError(Decoder& d, Error& err) {
  std::string_view name;
  if (!d.ReadInterfaceName(name)) return;
  if (name.empty()) {
    err = Error();
    return;
  }
  const RegistryEntry* entry = nullptr;
  std::shared_ptr<void> value =
      d.DecodeRegistered(name, typeid(ErrorNode), [] { return std::string("error"); }, &entry);
  // A cast from void does not adjust the address, so the value must already point at the ErrorNode
  // part. That is why ErrorNode is passed as the wanted base above.
  if (d.ok()) err = Error(std::static_pointer_cast<const ErrorNode>(value));
}

void EncodeAny(Encoder& e, const Any& v) {
  switch (v.kind()) {
    case Any::Kind::kNil:
      e.out().PutUint(0);
      return;
    case Any::Kind::kRegistered:
      e.EncodeInterface(*v.entry(), v.registered_value());
      return;
    default:
      break;
  }
  const BasicType& type = BasicTypeAt(v.basic());
  // The callback writes only the payload; the name and wire id are passed separately. Nil and
  // registered values have already returned, so the inner switch needs just the basic kinds.
  e.EncodeBasicInterface(type.name, type.wire_id, [&](Buffer& out) {
    switch (v.kind()) {
      case Any::Kind::kBool: out.PutUint(v.AsBool() ? 1 : 0); break;
      case Any::Kind::kInt: out.PutInt(v.AsInt()); break;
      case Any::Kind::kUint: out.PutUint(v.AsUint()); break;
      case Any::Kind::kFloat: out.PutFloat(v.AsFloat()); break;
      case Any::Kind::kString: out.PutBytes(v.AsString()); break;
      case Any::Kind::kBytes:
        out.PutUint(v.AsBytes().size());
        out.Append(v.AsBytes().data(), v.AsBytes().size());
        break;
      default: break;
    }
  });
}

void DecodeAny(Decoder& d, Any& v) {
  std::string_view name;
  if (!d.ReadInterfaceName(name)) return;
  if (name.empty()) {
    v = Any();
    return;
  }
  // Basic names are tried before the registry, so they always decode through the table.
  if (const BasicType* type = FindBasicType(name)) {
    DecodeBasic(d, *type, v);
    return;
  }
  const RegistryEntry* entry = nullptr;
  // With void as the base no particular interface is demanded; As checks the concrete type later
  // through the entry.
  std::shared_ptr<void> value = d.DecodeRegistered(name, typeid(void), nullptr, &entry);
  if (d.ok()) v = Any::FromRegistered(entry, std::move(value));
}

// Lives here because codec.h sees only a forward declaration of the JSON type.
bool JsonIsNull(const nlohmann::json& v) { return v.is_null(); }

void EncodeJson(Encoder& e, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return EncodeAny(e, Any());
    case nlohmann::json::value_t::boolean: return EncodeAny(e, Any::Bool(v.get<bool>()));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Every number travels as float64, so 7 is sent as 7.0 and integers beyond 2^53 may be
    // rounded.
    case nlohmann::json::value_t::number_float: return EncodeAny(e, Any::Float(v.get<double>()));
    case nlohmann::json::value_t::string: return EncodeAny(e, Any::String(v.get<std::string>()));
    case nlohmann::json::value_t::array: return e.Fail("gob: type not registered for interface: []interface {}");
    case nlohmann::json::value_t::object:
      return e.Fail("gob: type not registered for interface: map[string]interface {}");
    default: return e.Fail("gob: type not registered for interface: " + std::string(v.type_name()));
  }
}

void DecodeJson(Decoder& d, nlohmann::json& v) {
  // Decoding into a temporary leaves v unchanged when the stream fails.
  Any value;
  DecodeAny(d, value);
  if (!d.ok()) return;
  switch (value.kind()) {
    case Any::Kind::kNil: v = nullptr; return;
    case Any::Kind::kBool: v = value.AsBool(); return;
    // Integers from a sender stay integers in the JSON value, but encoding that value again sends
    // a float64.
    case Any::Kind::kInt: v = value.AsInt(); return;
    case Any::Kind::kUint: v = value.AsUint(); return;
    case Any::Kind::kFloat: v = value.AsFloat(); return;
    case Any::Kind::kString: v = value.AsString(); return;
    // Byte strings and registered values end up here, since neither has a JSON counterpart in this
    // mapping.
    default:
      d.Fail("gob: a value of type " + std::string(GoTypeText(value.TypeName())) + " cannot be held as JSON");
      return;
  }
}

// Only chooses the message; the caller has already found the types incompatible. Unknown ids are
// tested first, so RemoteTypeName is asked only about ids that IsKnown accepts.
void FailIncompatible(Decoder& d, const TypeDesc* local, const std::string& local_name, int32_t wire) {
  if (!IsKnown(d, wire)) {
    d.Fail("gob: unknown type id or corrupted data");
  } else if (local->kind == Kind::kInterface && wire != kInterfaceId) {
    d.Fail("gob: local interface type " + local_name +
           " can only be decoded from remote interface type; received concrete type " + d.RemoteTypeName(wire));
  } else {
    d.Fail("gob: decoding into local type " + local_name + ", received remote type " + d.RemoteTypeName(wire));
  }
}

}  // namespace kopa::gob::detail
