/*
 * Decodes Go's gob wire format from a memory buffer into C++ records described by TypeDesc tables.
 * Reset comes first and sets the cursors; OpenStream then reads the type definitions, returns the
 * id of the value and, given a local struct type, builds a plan that joins remote fields to local
 * ones. DecodeStruct follows such a plan and hands fields without a local match to SkipValue,
 * which walks them by their wire type. Errors are sticky: the first Fail keeps its text and moves
 * the cursors to the end, so that reading loops run out, and TakeError reports it. DecoderLease
 * lends out a decoder per thread, which lets remembered definitions serve later streams.
 */
#include "platform/gob/decoder.h"

#include <algorithm>

#include "platform/gob/registry.h"

namespace kopa::gob::detail {
namespace {

constexpr uint64_t kTooBig = uint64_t{1} << 33;  // Go's limit on a message (64-bit hosts)
constexpr size_t kMaxTypes = 1024;  // definitions per stream; real streams use a few dozen
constexpr int kMaxDepth = 100;      // records, containers and interfaces nested in a value
// Decoded values may take more memory than their bytes (an empty record is
// one byte on the wire): this much, plus a multiple of the input.
constexpr uint64_t kBudgetBase = uint64_t{64} << 20;
constexpr uint64_t kBudgetPerInputByte = 64;
constexpr size_t kMaxInterfaceName = 1024;

const char* const kErrRange = "gob: bad data: field numbers out of bounds";
const char* const kErrBadType = "gob: unknown type id or corrupted data";

// A range test, so it relies on the built-in ids being contiguous from kBoolId to kInterfaceId.
// Ids inside it have no entry in the wire tables, since ReceiveType refuses ids below
// kFirstUserId.
bool IsBuiltinBasic(int32_t id) { return id >= kBoolId && id <= kInterfaceId; }

bool IsExported(std::string_view name) {
  // Go's rule is an upper-case first letter; non-ASCII upper case is not
  // used in field names here.
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

// Writes r as one to four UTF-8 bytes without checking it, so the caller passes a valid code
// point. For example 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 rune at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  // Requires i < s.size(), because the lead byte is read before any length check; the later bytes
  // are covered by the test of i + n.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  r = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3Fu);
  }
  // Smallest rune allowed for each length, indexed by n. It refuses overlong forms: C0 80 has n =
  // 2 and yields r = 0, below 0x80. Values above 0x10FFFF and the surrogates D800 to DFFF are
  // refused as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Go's reading of a value nobody wants looks at one part of its type's
// definition, in this order.
enum class SkipAs { kNone, kArray, kMap, kSlice, kStruct, kBytes };

// A definition may carry several parts at once, so the order of these tests decides which one is
// used: with both an array and a struct part, the value is walked as an array.
SkipAs SkipKind(const WireType& w) {
  if (w.Has(WireType::kArray)) return SkipAs::kArray;
  if (w.Has(WireType::kMap)) return SkipAs::kMap;
  if (w.Has(WireType::kSlice)) return SkipAs::kSlice;
  if (w.Has(WireType::kStruct)) return SkipAs::kStruct;
  if (w.SelfEncoded()) return SkipAs::kBytes;
  return SkipAs::kNone;
}

}  // namespace

std::string OverflowText(const NameRef& name) { return "value for \"" + name.Full() + "\" out of range"; }

// Returns s in double quotes with escapes, for use in error texts. Input that is not valid UTF-8
// is kept visible byte by byte, so a lone 0xFF becomes \xff, and decoding resumes at the very next
// byte.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      auto c = static_cast<uint8_t>(s[i++]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // Advance before the switch: its cases continue the outer loop directly, so a later advance
    // would be missed and the same rune read forever.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      AppendRune(out, r);
    }
  }
  return out + "\"";
}

// Prepares for a new stream and must run before OpenStream. The input is not copied: the cursors,
// and the names later read from it, point into the caller's buffer, which has to outlive their
// use. The remembered definitions are deliberately left alone, as they are meant to be compared
// with the next input.
void Decoder::Reset(std::string_view input) {
  const auto* begin = reinterpret_cast<const uint8_t*>(input.data());
  // With p_ equal to end_ the current message counts as used up, which makes DecodeTypeSequence
  // fetch the first message by itself.
  p_ = end_ = next_ = message_start_ = input_begin_ = begin;
  input_end_ = begin + input.size();
  failed_ = false;
  error_text_.clear();
  depth_ = 0;
  // An input of 1000 bytes gets 64 MiB plus 64000 bytes to spend through Charge.
  budget_ = kBudgetBase + kBudgetPerInputByte * input.size();
  tables_.wire_ids.clear();
  tables_.wire_types.clear();
  tables_.wire_fields.clear();
  tables_.skippable.clear();
  tables_.plans.clear();
  tables_.field_plans.clear();
}

// Reads up to the value and returns its wire type id, or a negative number on failure. If the
// input starts with exactly the definition bytes remembered from an earlier stream, the tables are
// restored and those bytes skipped. Otherwise the definitions are parsed, and remembered once
// everything up to the plan has succeeded.
int32_t Decoder::OpenStream(const TypeDesc* top) {
  const std::string_view input(reinterpret_cast<const char*>(input_begin_),
                               static_cast<size_t>(input_end_ - input_begin_));
  const bool known = !remembered_definitions_.empty() && input.starts_with(remembered_definitions_);
  if (known) {
    tables_ = remembered_;
    next_ = input_begin_ + remembered_definitions_.size();
  }
  // Passing known tells the sequence that definitions already went by, so an input ending here is
  // reported as cut off instead of as a plain EOF.
  int32_t id = DecodeTypeSequence(false, known);
  if (id < 0) return id;
  // Built before Remember runs, so the copied tables already hold this plan. On a hit with the
  // same local type and id the lookup then finds it without matching fields again.
  if (top != nullptr) StructPlanFor(top, id);
  // The value's message follows the definitions.
  if (!known && ok() && message_start_ > input_begin_) Remember(static_cast<size_t>(message_start_ - input_begin_));
  return id;
}

// Keeps a private copy of the definition bytes and the tables parsed from them. The names in the
// tables are views into the caller's input, which may be gone by the next stream, so they are
// moved onto the copy.
void Decoder::Remember(size_t definitions_size) {
  const char* from = reinterpret_cast<const char*>(input_begin_);
  remembered_definitions_.assign(from, definitions_size);
  remembered_ = tables_;
  // Every name was read from those definitions.
  auto rebase = [&](std::string_view& name) {
    // Keeps the offset and changes the base: a name starting 12 bytes into the input now starts 12
    // bytes into remembered_definitions_. Assigning that string again would leave these views
    // dangling, so bytes and tables have to be replaced together.
    if (!name.empty()) name = std::string_view(remembered_definitions_.data() + (name.data() - from), name.size());
  };
  for (WireType& w : remembered_.wire_types) {
    rebase(w.name);
    rebase(w.struct_name);
  }
  for (WireField& f : remembered_.wire_fields) rebase(f.name);
}

Error Decoder::TakeError() { return failed_ ? NewError(error_text_) : Error(); }

// Records the first error only, since later ones are usually consequences of it. Text built from
// the cursors must be formed before the call, because they are moved here.
void Decoder::Fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    error_text_ = std::move(text);
  }
  // Leaves no bytes in the message and no further message, so loops bounded by p_ < end_ stop even
  // where they do not test ok().
  p_ = end_;
  next_ = input_end_;
}

void Decoder::FailEOF() { Fail("EOF"); }

// Counts one level of nesting. A refused call undoes its own increment, so Leave belongs only
// after a call that returned true. Depth 100 is still accepted, 101 is not.
bool Decoder::Enter() {
  if (++depth_ > kMaxDepth) {
    --depth_;
    Fail("gob: value nested too deeply");
    return false;
  }
  return true;
}

// Handles an exhausted message and integers of more than one byte. The first byte is the negated
// count of big-endian bytes that follow: in FE 01 00, 0xFE is -2, so two bytes are read and give
// 256. A first byte from 0x01 to 0x7F would be refused here, so the caller must have dealt with
// small values already.
uint64_t Decoder::ReadUintSlow() {
  if (p_ >= end_) {
    FailEOF();
    return 0;
  }
  uint8_t b = *p_++;
  size_t n = static_cast<size_t>(-static_cast<int>(static_cast<int8_t>(b)));
  if (n > 8) {
    Fail("gob: encoded unsigned integer out of range");
    return 0;
  }
  if (MessageLeft() < n) {
    Fail("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " +
         std::to_string(MessageLeft()));
    return 0;
  }
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = (x << 8) | p_[i];
  p_ += n;
  return x;
}

// Reads a count and returns that many bytes as a view into the input, without copying. On failure
// the view is empty, which is also what a count of zero gives, so callers tell the two apart with
// ok().
std::string_view Decoder::ReadCounted(std::string_view type_name) {
  uint64_t n = ReadUint();
  if (!ok()) return {};
  if (n > MessageLeft()) {
    Fail("gob: bad " + std::string(type_name) + " slice length: 0");  // Go prints getLength's failed 0
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

// Takes a length the caller has already read, in contrast to ReadCounted, and returns a view into
// the input.
std::string_view Decoder::ReadRaw(uint64_t n) {
  if (!ok()) return {};
  if (n > MessageLeft()) {
    Fail("gob: length of string exceeds input size (" + std::to_string(n) + " bytes)");
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

std::string_view Decoder::ReadGobEncoded() {
  uint64_t n = ReadUint();
  if (!ok()) return {};
  if (n > MessageLeft()) {
    Fail("gob: GobDecoder: length too large for buffer");
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

// Checks a count against Go's size limit before any element is read. For 8-byte elements 2^30 of
// them make exactly 2^33 bytes and pass; one more fails. The multiplication is checked for
// overflow, as a wrapped product could look small. Whether the input really holds the elements is
// left to ElementAvailable.
bool Decoder::SliceCountOk(uint64_t count, size_t go_size, TypeNameFn elem_name) {
  if (!ok()) return false;
  uint64_t bytes = 0;
  bool overflow = __builtin_mul_overflow(count, static_cast<uint64_t>(go_size), &bytes);
  if (count > static_cast<uint64_t>(INT64_MAX) || overflow || bytes > kTooBig) {
    Fail("gob: " + elem_name() + " slice too big: " + std::to_string(count) + " elements of " +
         std::to_string(go_size) + " bytes");
    return false;
  }
  return true;
}

// Called before an element is read, so a huge count in a short message fails as soon as the bytes
// run out. It asks for one remaining byte; the element's own reader checks the rest. A null kind
// just drops that word from the text.
bool Decoder::ElementAvailable(uint64_t count, const char* kind) {
  if (p_ < end_) return true;
  Fail(std::string("gob: decoding ") + (kind != nullptr ? kind : "") + (kind != nullptr ? " " : "") +
       "array or slice: length exceeds input size (" + std::to_string(count) + " elements)");
  return false;
}

// Deducts decoded memory from the budget set by Reset. Dividing instead of multiplying keeps the
// test free of overflow: with 100 left and 24 bytes each, 100 / 24 is 4, so four are allowed and
// leave 4, while five are refused. Elements of size zero cost nothing.
bool Decoder::Charge(uint64_t count, size_t each) {
  if (!ok()) return false;
  if (each != 0 && count > budget_ / each) {
    Fail("gob: decoded value too large for its input");
    return false;
  }
  budget_ -= count * each;
  return true;
}

// Reads a length prefix and makes the bytes after it the current message. An input ending exactly
// between messages gives EOF; one ending inside a prefix or body gives unexpected EOF.
// DecodeTypeSequence relies on that difference.
bool Decoder::NextMessage() {
  // Points at the prefix, not the body. After the definitions have been read this marks where the
  // value's message begins, from which OpenStream works out how many bytes to remember.
  message_start_ = next_;
  if (next_ >= input_end_) {
    FailEOF();
    return false;
  }
  uint8_t b = *next_++;
  uint64_t n = b;
  if (b >= 0x80) {
    size_t k = static_cast<size_t>(-static_cast<int>(static_cast<int8_t>(b)));
    if (k > 8) {
      Fail("gob: encoded unsigned integer out of range");
      return false;
    }
    if (static_cast<size_t>(input_end_ - next_) < k) {
      Fail("unexpected EOF");
      return false;
    }
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | next_[i];
    next_ += k;
  }
  if (n >= kTooBig) {
    Fail("invalid message length");
    return false;
  }
  if (n > static_cast<uint64_t>(input_end_ - next_)) {
    Fail("unexpected EOF");
    return false;
  }
  // next_ moves past the whole message before its content is read, so finding the next message
  // does not depend on how much of this one is consumed.
  p_ = next_;
  end_ = next_ + n;
  next_ = end_;
  return true;
}

// Consumes definitions until a value's type id turns up and returns that id, with p_ just behind
// it, or -1 on failure. A negative id announces a definition: -65 means that type 65 is described
// next. At the top level a definition has to fill its message exactly; inside an interface more
// may follow it.
int32_t Decoder::DecodeTypeSequence(bool in_interface, bool after_definitions) {
  bool first = !after_definitions;
  while (ok()) {
    if (p_ == end_ && !NextMessage()) {
      // Definitions without the value they announce: the input was cut.
      if (!first && error_text_ == "EOF") error_text_ = "unexpected EOF";
      return -1;
    }
    auto id = static_cast<int32_t>(ReadInt());  // type ids are 32 bits wide, as in Go
    if (!ok()) return -1;
    if (id >= 0) return id;
    // Widened before negating, as the smallest 32-bit value has no positive counterpart in 32
    // bits. It arrives as 2147483648, which ReceiveType refuses.
    ReceiveType(-static_cast<int64_t>(id));
    if (!ok()) return -1;
    if (p_ < end_) {
      // Inside an interface value a definition may share its message with
      // the value that follows; that value's count comes next.
      if (!in_interface) {
        Fail("extra data in buffer");
        return -1;
      }
      ReadUint();
    }
    first = false;
  }
  return -1;
}

template <class OnField>
void Decoder::ReadBuiltinStruct(int field_count, OnField&& on_field) {
  // Fields are sent as distances from the previous one, starting at -1, and absent fields are
  // simply stepped over. With deltas 1, 2, 0 the callback sees fields 0 and 2, then the record
  // ends. The callback must consume the field's value, or the next delta would be read from the
  // middle of it.
  int64_t field = -1;
  while (ok() && p_ < end_) {
    uint64_t delta = ReadUint();
    if (delta == 0) break;
    if (delta > static_cast<uint64_t>(INT64_MAX)) {
      Fail("gob: decode: corrupted data: negative delta");
      return;
    }
    // The right side is the number of fields still ahead. With two fields and field = -1 it is 2;
    // after field 1 it is 0, so just the terminating zero is accepted.
    if (delta > static_cast<uint64_t>(field_count - 1 - field)) {
      Fail(kErrRange);
      return;
    }
    field += static_cast<int64_t>(delta);
    on_field(static_cast<int>(field));
  }
}

std::string_view Decoder::ReadName() { return ReadCounted("string"); }

// Ids are 32 bits in the tables, so a wider one is refused instead of being cut down to some other
// type's id. The 0 returned then has no meaning; check ok().
int32_t Decoder::ReadTypeId(const char* field_name) {
  int64_t v = ReadInt();
  if (v < INT32_MIN || v > INT32_MAX) {
    Fail(OverflowText(NameRef{field_name}));
    return 0;
  }
  return static_cast<int32_t>(v);
}

std::string_view Decoder::ReadCommonType() {
  std::string_view name;
  ReadBuiltinStruct(2, [&](int f) {
    if (f == 0) {
      name = ReadName();
    } else {
      ReadTypeId("Id");  // repeats the definition's id; the message's id counts
    }
  });
  return name;
}

// Parses one definition and appends it to the tables once it has been read without error. The ids
// it mentions are not looked up here, because a type may refer to itself or to one defined later.
// StructPlanFor and ValidateSkippable check them when they are used.
void Decoder::ReceiveType(int64_t id) {
  if (id < kFirstUserId || id > INT32_MAX || Wire(static_cast<int32_t>(id)) != nullptr) {
    Fail("gob: duplicate type received");
    return;
  }
  if (tables_.wire_types.size() >= kMaxTypes) {
    Fail("gob: too many type definitions");
    return;
  }
  WireType w;
  auto common = [&] {
    std::string_view name = ReadCommonType();
    // Each part sets its bit in parts after it has been read, so parts is still 0 during the first
    // one and its name wins. The struct part's name is also kept in struct_name, for messages
    // about fields.
    if (w.parts == 0) w.name = name;
    return name;
  };
  ReadBuiltinStruct(7, [&](int f) {
    switch (f) {
      case 0:  // ArrayT
        ReadBuiltinStruct(3, [&](int g) {
          if (g == 0) {
            common();
          } else if (g == 1) {
            w.array_elem = ReadTypeId("Elem");
          } else {
            w.array_length = ReadInt();
          }
        });
        w.parts |= WireType::kArray;
        break;
      case 1:  // SliceT
        ReadBuiltinStruct(2, [&](int g) {
          if (g == 0) {
            common();
          } else {
            w.slice_elem = ReadTypeId("Elem");
          }
        });
        w.parts |= WireType::kSlice;
        break;
      case 2:  // StructT
        // The struct's fields form one run in the shared wire_fields table. If 5 are stored
        // already and 3 are added, first_field is 5 and field_count becomes 3.
        w.first_field = static_cast<uint32_t>(tables_.wire_fields.size());
        ReadBuiltinStruct(2, [&](int g) {
          if (g == 0) {
            w.struct_name = common();
            return;
          }
          uint64_t n = ReadUint();
          if (!SliceCountOk(n, sizeof(void*), [] { return std::string("*gob.fieldType"); })) return;
          for (uint64_t i = 0; i < n && ok(); ++i) {
            if (!ElementAvailable(n)) return;
            WireField field;
            ReadBuiltinStruct(2, [&](int h) {
              if (h == 0) {
                field.name = ReadName();
              } else {
                field.id = ReadTypeId("Id");
              }
            });
            tables_.wire_fields.push_back(field);
          }
        });
        w.field_count = static_cast<uint32_t>(tables_.wire_fields.size() - w.first_field);
        w.parts |= WireType::kStruct;
        break;
      case 3:  // MapT
        ReadBuiltinStruct(3, [&](int g) {
          if (g == 0) {
            common();
          } else if (g == 1) {
            w.map_key = ReadTypeId("Key");
          } else {
            w.map_elem = ReadTypeId("Elem");
          }
        });
        w.parts |= WireType::kMap;
        break;
      default:  // GobEncoderT, BinaryMarshalerT, TextMarshalerT
        ReadBuiltinStruct(1, [&](int) { common(); });
        w.parts |= f == 4 ? WireType::kGobEncoder : f == 5 ? WireType::kBinaryMarshaler : WireType::kTextMarshaler;
        break;
    }
  });
  if (!ok()) return;
  // wire_ids and wire_types are parallel: the same index must refer to the same type, so the two
  // are appended together.
  tables_.wire_ids.push_back(static_cast<int32_t>(id));
  tables_.wire_types.push_back(w);
}

// Returns null for built-in and unknown ids. The pointer leads into a growing table, so receiving
// another definition may invalidate it.
const WireType* Decoder::Wire(int32_t id) const {
  for (size_t i = 0; i < tables_.wire_ids.size(); ++i) {
    if (tables_.wire_ids[i] == id) return &tables_.wire_types[i];
  }
  return nullptr;
}

// Gives a name for error texts. The built-in table is indexed by id, hence the empty entry in
// front.
std::string Decoder::RemoteTypeName(int32_t id) const {
  static constexpr const char* kBuiltin[] = {"", "bool", "int", "uint", "float", "bytes", "string", "complex",
                                             "interface"};
  if (IsBuiltinBasic(id)) return kBuiltin[id];
  if (const WireType* w = Wire(id)) return std::string(w->name);
  return "<nil>";
}

// Tells whether a wire type can be decoded into a local one. It descends the local type through
// arrays, slices and maps, and stops at structs, which keeps it finite for records that contain
// themselves. Array lengths have to be equal, and a self-encoded wire type fits nothing but a
// local kGobEncoder.
bool Decoder::Compatible(const TypeDesc* local, int32_t wire) {
  const WireType* w = Wire(wire);
  if (local->kind == Kind::kGobEncoder) {
    return w != nullptr && w->Has(WireType::kGobEncoder) && !w->Has(WireType::kBinaryMarshaler) &&
           !w->Has(WireType::kTextMarshaler);
  }
  if (w != nullptr && w->SelfEncoded()) return false;
  switch (local->kind) {
    case Kind::kBool: return wire == kBoolId;
    case Kind::kInt: return wire == kIntId;
    case Kind::kUint: return wire == kUintId;
    case Kind::kFloat: return wire == kFloatId;
    case Kind::kBytes: return wire == kBytesId;
    case Kind::kString: return wire == kStringId;
    case Kind::kInterface: return wire == kInterfaceId;
    case Kind::kArray:
      return w != nullptr && w->Has(WireType::kArray) && w->array_length == local->length &&
             Compatible(local->elem, w->array_elem);
    case Kind::kSlice:
      return w != nullptr && w->Has(WireType::kSlice) && Compatible(local->elem, w->slice_elem);
    case Kind::kMap:
      return w != nullptr && w->Has(WireType::kMap) && Compatible(local->key, w->map_key) &&
             Compatible(local->elem, w->map_elem);
    case Kind::kStruct:
      return true;  // checked field by field when its plan is built
    case Kind::kGobEncoder:
      break;
  }
  return false;
}

// Builds the plans for structs nested in a field's type. Call it after Compatible has accepted the
// pair: the results of Wire are dereferenced unchecked for containers.
void Decoder::Prepare(const TypeDesc* local, int32_t wire) {
  switch (local->kind) {
    case Kind::kStruct:
      StructPlanFor(local, wire);
      break;
    case Kind::kArray:
      Prepare(local->elem, Wire(wire)->array_elem);
      break;
    case Kind::kSlice:
      Prepare(local->elem, Wire(wire)->slice_elem);
      break;
    case Kind::kMap: {
      const WireType w = *Wire(wire);
      Prepare(local->key, w.map_key);
      Prepare(local->elem, w.map_elem);
      break;
    }
    default:
      break;
  }
}

// Finds or builds the plan for one pair of local struct and wire type and returns its index, or -1
// on failure. Indices are used because the plan tables grow while nested plans are built.
int32_t Decoder::StructPlanFor(const TypeDesc* local, int32_t wire) {
  for (size_t i = 0; i < tables_.plans.size(); ++i) {
    if (tables_.plans[i].local == local && tables_.plans[i].wire_id == wire) return static_cast<int32_t>(i);
  }
  if (!ok()) return -1;
  const WireType* found = Wire(wire);
  if (found == nullptr && !IsBuiltinBasic(wire)) {
    Fail(kErrBadType);
    return -1;
  }
  if (found == nullptr || !found->Has(WireType::kStruct)) {
    Fail("gob: type mismatch in decoder: want struct type " + local->name + "; got non-struct");
    return -1;
  }
  const WireType w = *found;
  auto index = static_cast<int32_t>(tables_.plans.size());
  StructPlan plan;
  plan.local = local;
  plan.wire_id = wire;
  plan.first = static_cast<uint32_t>(tables_.field_plans.size());
  plan.count = w.field_count;
  // Registered before its fields are examined. A type that refers to itself then finds this entry
  // in the loop above, where it would otherwise recurse without end.
  tables_.plans.push_back(plan);
  // Reserves the whole run of field entries now, so that nested plans append behind it and this
  // plan's fields stay contiguous.
  tables_.field_plans.resize(tables_.field_plans.size() + w.field_count);
  uint32_t matched = 0;
  for (uint32_t k = 0; k < w.field_count; ++k) {
    const WireField wf = tables_.wire_fields[w.first_field + k];
    if (wf.name.empty()) {
      Fail("gob: empty name for remote field of type " + std::string(w.struct_name));
      return -1;
    }
    // An unexported remote name is never matched, even if a local field is called the same.
    // Unmatched fields get a null local, after a check that their type can be skipped.
    int li = IsExported(wf.name) ? local->FindField(wf.name, k) : -1;
    if (li < 0) {
      ValidateSkippable(wf.id);
      tables_.field_plans[plan.first + k] = FieldPlan{nullptr, wf.id};
      continue;
    }
    const FieldDesc& fd = local->fields[static_cast<size_t>(li)];
    if (!Compatible(fd.type, wf.id)) {
      Fail("gob: wrong type (" + fd.type_name + ") for received field " + std::string(w.struct_name) + "." +
           std::string(wf.name));
      return -1;
    }
    Prepare(fd.type, wf.id);
    if (!ok()) return -1;
    tables_.field_plans[plan.first + k] = FieldPlan{&fd, wf.id};
    ++matched;
  }
  tables_.plans[static_cast<size_t>(index)].matched = matched;
  return ok() ? index : -1;
}

// True if both sides have fields but none in common. An empty struct on either side does not count
// as a mismatch.
bool Decoder::PlanMatchedNothing(int32_t plan) const {
  const StructPlan& p = tables_.plans[static_cast<size_t>(plan)];
  return p.matched == 0 && p.count > 0 && !p.local->fields.empty();
}

// Fills the record from the current position, following the plan's field entries. Fields missing
// from the input are not written, so the record keeps whatever it held there. The end of the
// message closes the record like a zero delta.
void Decoder::DecodeStruct(int32_t plan_index, void* record) {
  if (!Enter()) return;
  const StructPlan plan = tables_.plans[static_cast<size_t>(plan_index)];  // tables_.plans may grow meanwhile
  auto* base = static_cast<char*>(record);
  int64_t field = -1;
  while (p_ < end_) {
    uint64_t delta = ReadUint();
    if (delta == 0) break;
    if (delta > static_cast<uint64_t>(INT64_MAX)) {  // Go reads deltas as signed ints
      Fail("gob: decode: corrupted data: negative delta");
      break;
    }
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(plan.count) - 1 - field)) {
      Fail(kErrRange);
      break;
    }
    field += static_cast<int64_t>(delta);
    // Copied for the same reason as the plan: decoding an interface inside the field can add plans
    // and move the table.
    const FieldPlan fp = tables_.field_plans[plan.first + static_cast<size_t>(field)];
    if (fp.local != nullptr) {
      fp.local->decode(*this, base + fp.local->offset, fp.wire_id, NameRef{fp.local->name});
    } else {
      SkipValue(fp.wire_id);
    }
    if (failed_) break;
  }
  Leave();
}

// Checks, without reading the value, that a type and everything it refers to can be skipped. A
// work list replaces recursion, so long chains of types do not use up the stack.
void Decoder::ValidateSkippable(int32_t id) {
  std::vector<int32_t> work{id};
  while (!work.empty() && ok()) {
    int32_t t = work.back();
    work.pop_back();
    if (IsBuiltinBasic(t) || std::find(tables_.skippable.begin(), tables_.skippable.end(), t) != tables_.skippable.end()) continue;
    const WireType* w = Wire(t);
    if (w == nullptr) {
      Fail("gob: bad data: undefined type " + RemoteTypeName(t));
      return;
    }
    // Marked before its parts are queued, so types that refer to each other in a circle are
    // visited once. The mark also spares later calls the same walk.
    tables_.skippable.push_back(t);
    switch (SkipKind(*w)) {
      case SkipAs::kNone:
        Fail("gob: bad data: ignore can't handle type " + RemoteTypeName(t));
        return;
      case SkipAs::kArray:
        work.push_back(w->array_elem);
        break;
      case SkipAs::kSlice:
        work.push_back(w->slice_elem);
        break;
      case SkipAs::kMap:
        work.push_back(w->map_key);
        work.push_back(w->map_elem);
        break;
      case SkipAs::kStruct:
        for (uint32_t k = 0; k < w->field_count; ++k) work.push_back(tables_.wire_fields[w->first_field + k].id);
        break;
      case SkipAs::kBytes:
        break;
    }
  }
}

// Skips a value that has its own type id in front, as inside an interface. A struct starts
// directly with its field deltas, while any other type has a single zero delta before it.
void Decoder::SkipTopLevel(int32_t id) {
  ValidateSkippable(id);
  if (!ok()) return;
  const WireType* w = Wire(id);
  if (w != nullptr && w->Has(WireType::kStruct)) {
    if (!Enter()) return;
    SkipStruct(*w);
    Leave();
    return;
  }
  if (ReadUint() != 0) {
    Fail("gob: decode: corrupted data: non-zero delta for singleton");
    return;
  }
  SkipValue(id);
}

// Moves past one value without storing it. Bool, int, uint and float each occupy one encoded
// integer and complex occupies two, so no conversion is needed. These and strings return before
// Enter, as they cannot nest.
void Decoder::SkipValue(int32_t id) {
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      ReadUint();
      return;
    case kBytesId:
    case kStringId:
      ReadCounted("[]uint8");
      return;
    case kComplexId:
      ReadUint();
      ReadUint();
      return;
    default:
      break;
  }
  if (!Enter()) return;
  if (id == kInterfaceId) {
    // Walked, never skipped by its byte count: with definitions flushed
    // inside it, the count covers only part of the value.
    std::string_view name;
    // An empty name stands for a nil interface, with neither type nor value after it.
    if (ReadInterfaceName(name) && !name.empty()) {
      int32_t concrete = ReadConcreteType();
      if (concrete >= 0) SkipTopLevel(concrete);
    }
    Leave();
    return;
  }
  const WireType* found = Wire(id);
  if (found == nullptr) {
    Fail(kErrBadType);
    Leave();
    return;
  }
  const WireType w = *found;  // the table may grow while elements are read
  switch (SkipKind(w)) {
    case SkipAs::kArray: {
      uint64_t n = ReadUint();
      // Arrays carry their length on the wire although the definition has it too; the two must
      // agree.
      if (ok() && n != static_cast<uint64_t>(w.array_length)) {
        Fail("gob: length mismatch in ignoreArray");
      } else {
        SkipElements(w.array_elem, n);
      }
      break;
    }
    case SkipAs::kSlice:
      SkipElements(w.slice_elem, ReadUint());
      break;
    case SkipAs::kMap:
      SkipMap(w.map_key, w.map_elem, ReadUint());
      break;
    case SkipAs::kStruct:
      SkipStruct(w);
      break;
    case SkipAs::kBytes:
      ReadGobEncoded();
      break;
    case SkipAs::kNone:
      Fail("gob: bad data: ignore can't handle type " + RemoteTypeName(id));
      break;
  }
  Leave();
}

// Go reads a count as a signed int: one of 2^63 or more counts nothing.
void Decoder::SkipElements(int32_t elem, uint64_t count) {
  if (count > static_cast<uint64_t>(INT64_MAX)) return;
  for (uint64_t i = 0; i < count && ok(); ++i) {
    if (!ElementAvailable(count)) return;
    SkipValue(elem);
  }
}

void Decoder::SkipMap(int32_t key, int32_t elem, uint64_t count) {
  if (count > static_cast<uint64_t>(INT64_MAX)) return;
  for (uint64_t i = 0; i < count && ok(); ++i) {
    const uint8_t* before = p_;
    SkipValue(key);
    // Stopping when nothing was consumed also bounds the work: without it a count near 2^63 would
    // keep the loop going on an exhausted message.
    SkipValue(elem);
    // Records at the end of a message read as empty without consuming
    // anything; Go would repeat that for the whole count to the same effect.
    if (p_ == before) return;
  }
}

void Decoder::SkipStruct(const WireType& w) {
  int64_t field = -1;
  while (p_ < end_) {
    uint64_t delta = ReadUint();
    if (delta == 0) break;
    if (delta > static_cast<uint64_t>(INT64_MAX)) {
      Fail("gob: ignore decode: corrupted data: negative delta");
      return;
    }
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(w.field_count) - 1 - field)) {
      Fail(kErrRange);
      return;
    }
    field += static_cast<int64_t>(delta);
    SkipValue(tables_.wire_fields[w.first_field + static_cast<size_t>(field)].id);
    if (failed_) return;
  }
}

// Reads the name of the concrete type in an interface. The limits are tried from the largest down,
// and the 1024-byte one comes after the name has been taken, so that its message can quote the
// first 20 bytes.
bool Decoder::ReadInterfaceName(std::string_view& name) {
  uint64_t n = ReadUint();
  if (!ok()) return false;
  if (n > (uint64_t{1} << 31)) {
    Fail("gob: invalid type name length " + std::to_string(n));
    return false;
  }
  if (n > MessageLeft()) {
    Fail("gob: invalid type name length " + std::to_string(n) + ": exceeds input size");
    return false;
  }
  name = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  if (n > kMaxInterfaceName) {
    Fail("gob: name too long (" + std::to_string(n) + " bytes): " + Quote(name.substr(0, 20)) + "...");
    return false;
  }
  return true;
}

// Reads any definitions sent inside the interface, then the concrete type id, leaving p_ at the
// start of the value. Returns -1 on failure.
int32_t Decoder::ReadConcreteType() {
  int32_t id = DecodeTypeSequence(true);
  if (id < 0) return -1;
  ReadUint();  // the value's byte count; values are walked, so it is not needed
  return ok() ? id : -1;
}

// Creates and fills an object of the type registered under name, then converts it to the wanted
// base. Returns null on failure, in which case *entry is left untouched.
std::shared_ptr<void> Decoder::DecodeRegistered(std::string_view name, std::type_index base,
                                                TypeNameFn base_name, const RegistryEntry** entry) {
  const RegistryEntry* e = FindRegistered(name);
  if (e == nullptr) {
    Fail("gob: name not registered for interface: " + Quote(name));
    return nullptr;
  }
  int32_t id = ReadConcreteType();
  // Memory is charged before the object is made. Enter stands last so that a failure of the
  // earlier tests needs no matching Leave.
  if (id < 0 || !Charge(1, e->size) || !Enter()) return nullptr;
  std::shared_ptr<void> value = e->make();
  std::string_view go_type = GoTypeText(e->name);
  e->decode(*this, value.get(), id, go_type);
  Leave();
  if (!ok()) return nullptr;
  // A base of void means the caller takes the object as it is. For a real base the pointer goes
  // through the registered upcast, since a base part need not share the object's address and a
  // void pointer cannot adjust itself.
  if (base != typeid(void)) {
    UpcastFn up = FindUpcast(*e, base);
    if (up == nullptr) {
      Fail("gob: " + std::string(go_type) + " is not assignable to type " + base_name());
      return nullptr;
    }
    value = up(value);
  }
  *entry = e;
  return value;
}

namespace {
thread_local std::unique_ptr<Decoder> pooled_decoder;
thread_local bool pooled_decoder_busy = false;
}  // namespace

// Borrows this thread's pooled decoder, or creates a private one if the pooled one is in use, as
// happens when a decode starts another on the same thread. Sharing it would let the inner Reset
// destroy the outer one's cursors and tables.
DecoderLease::DecoderLease(std::string_view input) {
  if (pooled_decoder_busy) {
    own_ = std::make_unique<Decoder>();
    decoder_ = own_.get();
  } else {
    if (!pooled_decoder) pooled_decoder = std::make_unique<Decoder>();
    pooled_decoder_busy = true;
    decoder_ = pooled_decoder.get();
  }
  decoder_->Reset(input);
}

// Only the lease that holds the pooled decoder clears the flag; a nested lease ending first must
// leave it set for the outer one. The flag is per thread, so a lease has to end on the thread
// where it began.
DecoderLease::~DecoderLease() {
  if (!own_) pooled_decoder_busy = false;
}

}  // namespace kopa::gob::detail
