#include "platform/gob/encoder.h"

#include <algorithm>

#include "platform/gob/registry.h"

namespace kopa::gob::detail {
namespace {

constexpr int32_t kFirstAssignedId = kFirstUserId + 1;  // Go's first user type gets 65
// Interface values nest only through registered records; a deeper value is a
// cycle of shared pointers.
constexpr int kMaxInterfaceDepth = 100;

// Field numbers of Go's wireType record and its parts.
enum WireTypeField : uint64_t { kArrayT = 1, kSliceT, kStructT, kMapT, kGobEncoderT };

}  // namespace

void Buffer::Grow(size_t n) {
  size_t cap = std::max<size_t>({cap_ * 2, size_ + n, 256});
  auto grown = std::make_unique<uint8_t[]>(cap);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  cap_ = cap;
}

TypeDefinitions TypeDefinitions::For(const TypeDesc* top) {
  Encoder enc;
  TypeDefinitions defs;
  defs.top_id = enc.DefineType(top);
  defs.bytes = std::string(enc.defs_.view());
  defs.ids = enc.sent_;
  defs.next_id = enc.next_id_;
  return defs;
}

void Encoder::Reset() {
  body_.Clear();
  defs_.Clear();
  sent_.clear();
  next_id_ = kFirstAssignedId;
  depth_ = 0;
  error_ = Error();
}

void Encoder::Preload(const TypeDefinitions& defs) {
  defs_.Append(defs.bytes.data(), defs.bytes.size());
  sent_.assign(defs.ids.begin(), defs.ids.end());
  next_id_ = defs.next_id;
}

void Encoder::Fail(std::string text) {
  if (error_.ok()) error_ = NewError(std::move(text));
}

int32_t Encoder::DefineType(const TypeDesc* t) {
  if (int32_t builtin = t->BuiltinId(); builtin != 0) return builtin;
  for (const auto& [desc, id] : sent_) {
    if (desc == t) return id;
  }
  int32_t id = next_id_++;
  sent_.emplace_back(t, id);
  // The types this one refers to get their ids (and definitions) first; the
  // receiver resolves ids only when a value arrives, so any order works.
  switch (t->kind) {
    case Kind::kArray:
    case Kind::kSlice:
      DefineType(t->elem);
      break;
    case Kind::kMap:
      DefineType(t->key);
      DefineType(t->elem);
      break;
    case Kind::kStruct:
      for (const FieldDesc& f : t->fields) DefineType(f.type);
      break;
    default:
      break;
  }
  WriteDefinition(t, id);
  return id;
}

// One definition message: -id, then a wireType record holding the one part
// that describes t. Zero-valued fields are left out, as Go does.
void Encoder::WriteDefinition(const TypeDesc* t, int32_t id) {
  Buffer& m = scratch_;
  m.Clear();
  m.PutInt(-static_cast<int64_t>(id));
  auto common = [&] {
    m.PutUint(1);  // CommonType, field 0 of every part
    if (!t->name.empty()) {
      m.PutUint(1);
      m.PutBytes(t->name);
      m.PutUint(1);
    } else {
      m.PutUint(2);
    }
    m.PutInt(id);
    m.PutUint(0);
  };
  auto id_of = [&](const TypeDesc* d) {
    for (const auto& [desc, known] : sent_) {
      if (desc == d) return known;
    }
    return d->BuiltinId();
  };
  switch (t->kind) {
    case Kind::kArray:
      m.PutUint(kArrayT);
      common();
      m.PutUint(1);
      m.PutInt(id_of(t->elem));
      if (t->length != 0) {
        m.PutUint(1);
        m.PutInt(t->length);
      }
      m.PutUint(0);
      break;
    case Kind::kSlice:
      m.PutUint(kSliceT);
      common();
      m.PutUint(1);
      m.PutInt(id_of(t->elem));
      m.PutUint(0);
      break;
    case Kind::kMap:
      m.PutUint(kMapT);
      common();
      m.PutUint(1);
      m.PutInt(id_of(t->key));
      m.PutUint(1);
      m.PutInt(id_of(t->elem));
      m.PutUint(0);
      break;
    case Kind::kStruct:
      m.PutUint(kStructT);
      common();
      if (!t->fields.empty()) {
        m.PutUint(1);
        m.PutUint(t->fields.size());
        for (const FieldDesc& f : t->fields) {
          m.PutUint(1);
          m.PutBytes(f.name);
          m.PutUint(1);
          m.PutInt(id_of(f.type));
          m.PutUint(0);
        }
      }
      m.PutUint(0);
      break;
    case Kind::kGobEncoder:
      m.PutUint(kGobEncoderT);
      common();
      m.PutUint(0);
      break;
    default:
      return;  // basic kinds are never defined
  }
  m.PutUint(0);  // end of wireType
  defs_.PutUint(m.size());
  defs_.Append(m.data(), m.size());
}

void Encoder::EncodeInterface(const RegistryEntry& entry, const void* value) {
  if (++depth_ > kMaxInterfaceDepth) {
    Fail("gob: interface values nested too deeply (a reference cycle?)");
    --depth_;
    return;
  }
  body_.PutBytes(entry.name);
  body_.PutInt(DefineType(entry.desc));
  size_t mark = BeginDelimited();
  if (entry.desc->kind != Kind::kStruct) body_.PutUint(0);  // singleton field delta
  entry.encode(*this, value);
  EndDelimited(mark);
  --depth_;
}

// Replaces the 9 bytes reserved at mark by the length of what follows them.
void Encoder::EndDelimited(size_t mark) {
  size_t length = body_.size() - mark - 9;
  uint8_t count[9];
  size_t n = PutUintTo(count, length);
  uint8_t* at = body_.data() + mark;
  std::memmove(at + n, at + 9, length);
  std::memcpy(at, count, n);
  body_.Shrink(body_.size() - (9 - n));
}

Error Encoder::Finish(std::string& out) {
  if (!error_.ok()) return error_;
  uint8_t count[9];
  size_t n = PutUintTo(count, body_.size());
  out.clear();
  out.reserve(defs_.size() + n + body_.size());
  out.append(defs_.view());
  out.append(reinterpret_cast<const char*>(count), n);
  out.append(body_.view());
  return Error();
}

namespace {
thread_local std::unique_ptr<Encoder> pooled_encoder;
thread_local bool pooled_encoder_busy = false;
}  // namespace

EncoderLease::EncoderLease() {
  if (pooled_encoder_busy) {
    own_ = std::make_unique<Encoder>();
    encoder_ = own_.get();
    return;
  }
  if (!pooled_encoder) pooled_encoder = std::make_unique<Encoder>();
  pooled_encoder_busy = true;
  encoder_ = pooled_encoder.get();
  encoder_->Reset();
}

EncoderLease::~EncoderLease() {
  if (!own_) pooled_encoder_busy = false;
}

}  // namespace kopa::gob::detail
