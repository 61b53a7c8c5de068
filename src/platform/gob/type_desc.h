// Run-time descriptions of the C++ types the codec handles: what each one
// is on the wire, built once per type from its codec. The encoder writes
// type definitions from them; the decoder checks them against the sender's
// definitions and builds its per-stream field plans from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kopa::gob::detail {

class Decoder;
class Encoder;

// Wire type ids that every stream knows without a definition.
enum BuiltinId : int32_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  kFirstUserId = 64,  // lower ids can never be defined by a stream
};

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kInterface,
  kArray,
  kSlice,
  kMap,
  kStruct,
  kGobEncoder,  // a value that encodes itself as bytes (times, big integers)
};

// The name that an overflow error reports: Go prefixes "element of " for
// every level of slice or array between the field and the value.
struct NameRef {
  std::string_view text;
  const NameRef* rest = nullptr;  // text is a prefix of rest

  std::string Full() const {
    std::string s(text);
    for (const NameRef* r = rest; r != nullptr; r = r->rest) s += r->text;
    return s;
  }
};

struct TypeDesc;

using DecodeFieldFn = void (*)(Decoder& d, void* field, int32_t wire_id, const NameRef& name);

struct FieldDesc {
  std::string name;       // Go field name, matched case-sensitively
  std::string type_name;  // Go type text of the field ("*string"), for error texts
  size_t offset = 0;      // from the start of the record
  const TypeDesc* type = nullptr;
  DecodeFieldFn decode = nullptr;
};

struct TypeDesc {
  Kind kind = Kind::kBool;
  std::string name;  // the name sent in type definitions ("Node", "[]string", "Time")
  const TypeDesc* elem = nullptr;  // array, slice, map element
  const TypeDesc* key = nullptr;   // map key
  int64_t length = 0;              // array length
  std::vector<FieldDesc> fields;   // records, in declaration order
  std::vector<uint32_t> fields_by_name;  // field indexes sorted by name
  size_t go_size = 0;   // records: size and alignment of the Go struct
  size_t go_align = 1;

  // The builtin wire id of a basic kind, 0 for kinds that need a definition.
  int32_t BuiltinId() const {
    switch (kind) {
      case Kind::kBool: return kBoolId;
      case Kind::kInt: return kIntId;
      case Kind::kUint: return kUintId;
      case Kind::kFloat: return kFloatId;
      case Kind::kBytes: return kBytesId;
      case Kind::kString: return kStringId;
      case Kind::kInterface: return kInterfaceId;
      default: return 0;
    }
  }

  // The index of the field with this name, trying `hint` first.
  int FindField(std::string_view field_name, size_t hint) const {
    if (hint < fields.size() && fields[hint].name == field_name) return static_cast<int>(hint);
    size_t lo = 0, hi = fields_by_name.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (fields[fields_by_name[mid]].name < field_name) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < fields_by_name.size() && fields[fields_by_name[lo]].name == field_name) {
      return static_cast<int>(fields_by_name[lo]);
    }
    return -1;
  }
};

}  // namespace kopa::gob::detail
