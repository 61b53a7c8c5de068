// The reading half of the codec: the message framing, the sender's type
// definitions, the per-stream field plans that map the sender's record fields
// onto ours, skipping of values nobody wants, and the checks that keep a
// hostile stream bounded. Values themselves are read by the codecs in codec.h.
//
// Every stream carries its own definitions, and the records of one type all
// carry the same bytes: a decoder keeps what it built from the definitions
// of the last stream it read in full, and a stream that opens with the very
// same bytes starts from that instead of building it again.
//
// Errors are sticky: the first failure is kept, the cursor jumps to the end,
// and every later read returns zero, so callers only test ok() where they loop.
#pragma once

#include <bit>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/gob/type_desc.h"

namespace kopa::gob::detail {

struct RegistryEntry;

// A sender's type definition. Go's definition record has one part per kind;
// Go's encoder sets exactly one, but Go's decoder reads whichever part the
// local type asks for, so every part present is kept.
struct WireType {
  enum Part : uint8_t {
    kArray = 1,
    kSlice = 2,
    kStruct = 4,
    kMap = 8,
    kGobEncoder = 16,
    kBinaryMarshaler = 32,
    kTextMarshaler = 64,
  };
  uint8_t parts = 0;
  bool Has(Part p) const { return (parts & p) != 0; }
  bool SelfEncoded() const { return (parts & (kGobEncoder | kBinaryMarshaler | kTextMarshaler)) != 0; }

  std::string_view name;         // of the first part, as Go names the type in errors
  std::string_view struct_name;  // of the struct part
  int32_t array_elem = 0;
  int64_t array_length = 0;
  int32_t slice_elem = 0;
  int32_t map_key = 0;
  int32_t map_elem = 0;
  uint32_t first_field = 0;  // struct part: into the decoder's wire field table
  uint32_t field_count = 0;
};

struct WireField {
  std::string_view name;
  int32_t id = 0;
};

// "gob: value for ..." errors of Go carry no "gob: " prefix.
std::string OverflowText(const NameRef& name);
// Go's %q of a text.
std::string Quote(std::string_view s);

class Decoder {
 public:
  Decoder() = default;
  void Reset(std::string_view input);
  Error TakeError();

  bool ok() const { return !failed_; }
  void Fail(std::string text);

  // The type id of the stream's value, after the definitions that open the
  // stream; -1 on failure. top is the local record type the value is read
  // into (null for other types): its plans are built with the definitions.
  int32_t OpenStream(const TypeDesc* top);

  // Primitive reads from the current message.
  uint64_t ReadUint() {
    if (p_ < end_ && *p_ < 0x80) return *p_++;
    return ReadUintSlow();
  }
  int64_t ReadInt() {
    uint64_t x = ReadUint();
    return (x & 1) != 0 ? ~static_cast<int64_t>(x >> 1) : static_cast<int64_t>(x >> 1);
  }
  double ReadFloat() { return std::bit_cast<double>(__builtin_bswap64(ReadUint())); }
  // A counted string or byte slice; type_name is the local type for errors.
  std::string_view ReadCounted(std::string_view type_name);
  // An element of a string slice: n bytes, with Go's helper's error text.
  std::string_view ReadRaw(uint64_t n);
  // The bytes of a self-encoding value (time, big integer).
  std::string_view ReadGobEncoded();
  using TypeNameFn = std::string (*)();
  // Go's check of a slice's element count before it allocates the slice:
  // elements of go_size bytes each (in Go) must stay under Go's size limit.
  bool SliceCountOk(uint64_t count, size_t go_size, TypeNameFn elem_name);
  // Go refuses to start an element when the current message is used up;
  // kind names the element type in Go's text for slices of basic types.
  bool ElementAvailable(uint64_t count, const char* kind = nullptr);
  // Bytes left in the current message and the messages after it.
  size_t InputLeft() const { return MessageLeft() + static_cast<size_t>(input_end_ - next_); }
  // Where the next read happens; unchanged when a read consumed nothing.
  const uint8_t* cursor() const { return p_; }
  // Charges memory the decoded value will take against the input's budget.
  bool Charge(uint64_t count, size_t each);

  // Sender's types. A definition's address holds until the next one arrives.
  const WireType* Wire(int32_t id) const;
  std::string RemoteTypeName(int32_t id) const;
  // Go's compatibleType: can a value of wire type be read into local?
  bool Compatible(const TypeDesc* local, int32_t wire);
  // Builds the plans of every record reachable from local without an interface.
  void Prepare(const TypeDesc* local, int32_t wire);
  // The plan for reading wire records into local records; -1 on failure.
  int32_t StructPlanFor(const TypeDesc* local, int32_t wire);
  bool PlanMatchedNothing(int32_t plan) const;
  void DecodeStruct(int32_t plan, void* record);

  // Reads and drops one value of wire type id (no singleton marker).
  void SkipValue(int32_t id);
  // Reads and drops one value as it stands at the top of a message or an
  // interface: a record, or a singleton marked by a zero delta.
  void SkipTopLevel(int32_t id);

  // Interface values: the concrete type's name ("" for nil), then (when not
  // nil) its type id.
  bool ReadInterfaceName(std::string_view& name);
  int32_t ReadConcreteType();
  // Reads the value of a non-nil interface whose concrete type is the
  // registered name, for a slot of the given base type (typeid(void) takes
  // every registered type); null on failure.
  std::shared_ptr<void> DecodeRegistered(std::string_view name, std::type_index base, TypeNameFn base_name,
                                         const RegistryEntry** entry);

  // Bounds the nesting of records, containers and interfaces in a value.
  bool Enter();
  void Leave() { --depth_; }

 private:
  struct FieldPlan {
    const FieldDesc* local = nullptr;  // null: skipped
    int32_t wire_id = 0;
  };
  struct StructPlan {
    const TypeDesc* local = nullptr;
    int32_t wire_id = 0;
    uint32_t first = 0;  // into field_plans_
    uint32_t count = 0;
    uint32_t matched = 0;
  };

  // What a stream's definitions build: the sender's types and the plans for
  // reading them into ours.
  struct Tables {
    std::vector<int32_t> wire_ids;  // parallel to wire_types
    std::vector<WireType> wire_types;
    std::vector<WireField> wire_fields;
    std::vector<int32_t> skippable;  // ids checked by ValidateSkippable
    std::vector<StructPlan> plans;
    std::vector<FieldPlan> field_plans;
  };

  uint64_t ReadUintSlow();
  void FailEOF();
  bool NextMessage();
  // The next value's type id, after any type definitions (Go's
  // decodeTypeSequence); -1 on failure. Inside an interface value the
  // definitions may be flushed messages of their own in the middle of the
  // enclosing value, each followed by a count that is skipped.
  // after_definitions: definitions were read before this call.
  int32_t DecodeTypeSequence(bool in_interface, bool after_definitions = false);
  // Keeps the tables, built from the stream's first definitions_size bytes,
  // for the streams that open with the same bytes.
  void Remember(size_t definitions_size);
  void ReceiveType(int64_t id);
  template <class OnField>
  void ReadBuiltinStruct(int field_count, OnField&& on_field);
  std::string_view ReadCommonType();
  int32_t ReadTypeId(const char* field_name);
  std::string_view ReadName();
  void ValidateSkippable(int32_t id);
  void SkipStruct(const WireType& w);
  void SkipElements(int32_t elem, uint64_t count);
  void SkipMap(int32_t key, int32_t elem, uint64_t count);
  size_t MessageLeft() const { return static_cast<size_t>(end_ - p_); }

  const uint8_t* p_ = nullptr;     // cursor in the current message
  const uint8_t* end_ = nullptr;   // end of the current message
  const uint8_t* next_ = nullptr;  // start of the next message
  const uint8_t* message_start_ = nullptr;  // of the current message, at its length
  const uint8_t* input_begin_ = nullptr;
  const uint8_t* input_end_ = nullptr;
  bool failed_ = false;
  std::string error_text_;
  int depth_ = 0;
  uint64_t budget_ = 0;

  Tables tables_;
  // The definitions last remembered and their tables, whose names point into
  // remembered_definitions_; empty when none.
  std::string remembered_definitions_;
  Tables remembered_;
};

// Lends the calling thread's decoder, or a fresh one when it is already in use.
class DecoderLease {
 public:
  explicit DecoderLease(std::string_view input);
  ~DecoderLease();
  DecoderLease(const DecoderLease&) = delete;
  DecoderLease& operator=(const DecoderLease&) = delete;
  Decoder& operator*() { return *decoder_; }
  Decoder* operator->() { return decoder_; }

 private:
  Decoder* decoder_;
  std::unique_ptr<Decoder> own_;
};

}  // namespace kopa::gob::detail
