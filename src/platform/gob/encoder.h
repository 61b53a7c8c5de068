// The writing half of the codec: a growable byte buffer with the stream's
// integer forms, and the per-value encoder state (type ids handed out so far,
// the definitions written, the value being written). Values themselves are
// written by the codecs in codec.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/gob/type_desc.h"

namespace kopa::gob::detail {

struct RegistryEntry;

// Writes x in the stream's unsigned form; returns the byte count (1 to 9).
inline size_t PutUintTo(uint8_t* p, uint64_t x) {
  if (x < 0x80) {
    p[0] = static_cast<uint8_t>(x);
    return 1;
  }
  size_t n = 8 - (static_cast<size_t>(std::countl_zero(x)) >> 3);
  p[0] = static_cast<uint8_t>(-static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(x >> (8 * (n - 1 - i)));
  return n + 1;
}

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}

// Floats travel as the byte-reversed bits of their float64 form.
inline uint64_t FloatBits(double f) { return __builtin_bswap64(std::bit_cast<uint64_t>(f)); }

class Buffer {
 public:
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  void Clear() { size_ = 0; }
  void Shrink(size_t new_size) { size_ = new_size; }

  void Ensure(size_t n) {
    if (cap_ - size_ < n) Grow(n);
  }
  void PutByte(uint8_t b) {
    Ensure(1);
    data_[size_++] = b;
  }
  void PutUint(uint64_t x) {
    Ensure(9);
    size_ += PutUintTo(data_.get() + size_, x);
  }
  void PutInt(int64_t i) { PutUint(ZigZag(i)); }
  void PutFloat(double f) { PutUint(FloatBits(f)); }
  void Append(const void* p, size_t n) {
    if (n == 0) return;
    Ensure(n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  // A count followed by the bytes (strings and byte slices).
  void PutBytes(std::string_view s) {
    PutUint(s.size());
    Append(s.data(), s.size());
  }
  // Skips n bytes, to be filled in later.
  size_t Skip(size_t n) {
    Ensure(n);
    size_t at = size_;
    size_ += n;
    return at;
  }

 private:
  void Grow(size_t n);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The type definitions of one top-level type, written once and reused by
// every encoder of that type.
struct TypeDefinitions {
  std::string bytes;  // definition messages
  std::vector<std::pair<const TypeDesc*, int32_t>> ids;
  int32_t next_id = 0;
  int32_t top_id = 0;

  static TypeDefinitions For(const TypeDesc* top);
};

class Encoder {
 public:
  Encoder() { Reset(); }

  void Reset();
  // Starts a value whose static types are already defined.
  void Preload(const TypeDefinitions& defs);

  Buffer& out() { return body_; }
  bool failed() const { return !error_.ok(); }
  void Fail(std::string text);

  // The wire id of t, defining it (and every type it refers to) on first use.
  int32_t DefineType(const TypeDesc* t);

  // A non-nil interface value: registered name, type id, then the
  // length-prefixed value.
  void EncodeInterface(const RegistryEntry& entry, const void* value);
  // A basic value inside an interface (a singleton of a builtin type).
  template <class WriteValue>
  void EncodeBasicInterface(std::string_view name, int32_t id, WriteValue&& write) {
    body_.PutBytes(name);
    body_.PutInt(id);
    size_t mark = BeginDelimited();
    body_.PutUint(0);  // singleton field delta
    write(body_);
    EndDelimited(mark);
  }

  // Completes the stream: definitions, then the value message.
  Error Finish(std::string& out);

 private:
  friend struct TypeDefinitions;

  size_t BeginDelimited() { return body_.Skip(9); }
  void EndDelimited(size_t mark);
  void WriteDefinition(const TypeDesc* t, int32_t id);

  Buffer body_;  // the value message, without its length
  Buffer defs_;  // complete definition messages
  Buffer scratch_;
  std::vector<std::pair<const TypeDesc*, int32_t>> sent_;
  int32_t next_id_ = 0;
  int depth_ = 0;
  Error error_;
};

// Lends the calling thread's encoder, or a fresh one when it is already in use.
class EncoderLease {
 public:
  EncoderLease();
  ~EncoderLease();
  EncoderLease(const EncoderLease&) = delete;
  EncoderLease& operator=(const EncoderLease&) = delete;
  Encoder& operator*() { return *encoder_; }
  Encoder* operator->() { return encoder_; }

 private:
  Encoder* encoder_;
  std::unique_ptr<Encoder> own_;
};

}  // namespace kopa::gob::detail
