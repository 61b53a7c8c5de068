// The typed binary stream that the store and the node agents speak: Go's
// encoding/gob wire format, read and written from the same record
// declarations as JSON (platform/base/fields.h).
//
// Encoding a value writes one self-contained stream (a fresh encoder per
// value): the definitions of every type it needs, then one message with the
// value. Decoding reads the first value of a stream into a target and accepts
// every layout Go writes, including definitions flushed in the middle of a
// value when an interface needs them.
//
// Records and fields
//   A record declares kGoName and Fields(self, v); only declared fields
//   travel, matched by Go field name, case included. A field holding its zero
//   value is left out, except nested records and arrays, which Go always
//   sends. An embedded record is declared as one field named after its type;
//   it may be a member or a (non-virtual) base class, passed with Self's
//   const-ness:
//     v("HasRequestId", self.Common, {.embedded = true});
//   The C++ type of a field decides its Go kind (table in codec.h).
//   std::optional<T> is a Go pointer: absent is nil, and a pointer to a zero
//   basic value arrives absent, as in Go. gotext::NonNil<std::map> is a map
//   Go made: sent even when empty. Record types must not contain themselves.
//
// Interface values
//   A field of a Go interface type is one of:
//     std::shared_ptr<B>  for a polymorphic base B (the Task family): null is
//                         nil, else a registered type derived from B. B may
//                         name its Go type for error texts:
//                           static constexpr std::string_view kGoInterfaceName = "cent_common.Task";
//     kopa::Error         for Go's error: ok is nil, else an error node of a
//                         type registered with base kopa::ErrorNode;
//     gob::Any            for interface{}: nil, a basic value under Go's own
//                         names ("float64", "string", "bool", "int",
//                         "uint8", "[]uint8", ...), or any registered type.
//   Concrete types are registered once, at start-up, under the names the
//   peers use, with every base a decoded value may be stored as:
//     gob::Register<StartVmRequest, Task>("*cent_common.StartVmRequest");
//     gob::Register<AgentError, ErrorNode>("*cent_common.AgentError");
//     gob::Register<opts::PortForwarding>("<import path>/opts.PortForwarding");
//   Go names a type registered through a pointer "*<package>.<Type>" and one
//   registered as a value "<import path>.<Type>"; the C++ side takes the name
//   as given. A decoded type not registered with the slot's base fails as in
//   Go ("gob: *cent_common.AgentError is not assignable to type ...").
//   A std::shared_ptr<B> at the top is written as an interface value, which
//   is how queue tasks travel: gob::Encode(std::shared_ptr<Task>(request)).
//
// Hostile input: counts are checked against the input left, decoded values
// against a memory budget of 64 MiB plus 64 bytes per input byte, nesting
// against a depth of 100, definitions against a count of 1024, and duplicate
// or unknown type ids are refused. Errors carry Go's texts where Go has one.
//
// Where this decoder parts from Go's on purpose: it walks an unwanted
// interface value instead of skipping its byte count (which Go gets wrong
// when definitions were flushed inside the value); it refuses the limits
// above, times whose nanoseconds lie outside [0, 1e9), and references to the
// ids of gob's own definition records (16 to 24); a decoded time keeps its
// fixed offset where Go may substitute its local zone. Complex numbers and
// Go's registered slices of basic types inside interfaces are not supported.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/gob/any.h"
#include "platform/gob/big_int.h"
#include "platform/gob/codec.h"
#include "platform/gob/registry.h"

namespace kopa::gob {

// Encodes value as one self-contained stream into out (replacing its content).
template <class T>
Error EncodeTo(std::string& out, const T& value) {
  if constexpr (detail::kIsOptional<T>) {
    if (!value) return NewError("gob: cannot encode nil pointer of type " + detail::Codec<T>::GoName());
    return EncodeTo(out, *value);
  } else {
    using C = detail::Codec<T>;
    static const detail::TypeDefinitions definitions = detail::TypeDefinitions::For(C::Desc());
    detail::EncoderLease enc;
    enc->Preload(definitions);
    enc->out().PutInt(definitions.top_id);
    if constexpr (!C::kIsStruct) enc->out().PutUint(0);  // a non-record value is a singleton
    C::Encode(*enc, value);
    return enc->Finish(out);
  }
}

template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  if (Error err = EncodeTo(out, value); !err.ok()) return err;
  return out;
}

// Decodes the first value of data into target. Fields missing from the stream
// keep target's values; on failure target may be partly filled.
template <class T>
Error Decode(std::string_view data, T& target) {
  const detail::TypeDesc* record = nullptr;
  if constexpr (detail::Codec<T>::kIsStruct) record = detail::Codec<T>::Desc();
  detail::DecoderLease d(data);
  int32_t id = d->OpenStream(record);
  if (id >= 0) detail::DecodeValue(*d, target, id);
  return d->TakeError();
}

// Reads the first value of data and discards it.
Error Skip(std::string_view data);

// Binds name to T for interface values, in both directions. Bases are the
// polymorphic classes (std::shared_ptr<Base> fields, kopa::ErrorNode for
// kopa::Error fields) a decoded T may be stored as. Registering the same pair
// again adds bases; a conflicting pair throws std::logic_error.
template <class T, class... Bases>
void Register(std::string_view name) {
  static_assert((std::is_base_of_v<Bases, T> && ...), "a registered type must derive from its bases");
  static_assert(std::is_default_constructible_v<T>, "a registered type must be default-constructible");
  detail::RegistryEntry e;
  e.name = std::string(name);
  e.type = typeid(T);
  e.desc = detail::Codec<T>::Desc();
  e.size = sizeof(T);
  e.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  e.encode = [](detail::Encoder& enc, const void* value) {
    detail::Codec<T>::Encode(enc, *static_cast<const T*>(value));
  };
  e.decode = [](detail::Decoder& d, void* value, int32_t wire, std::string_view go_type) {
    detail::DecodeValue(d, *static_cast<T*>(value), wire, go_type);
  };
  e.equal = [](const void* a, const void* b) {
    if constexpr (std::equality_comparable<T>) {
      return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    } else {
      return a == b;
    }
  };
  (e.bases.emplace_back(typeid(Bases), &detail::Upcast<T, Bases>), ...);
  detail::AddRegistration(std::move(e));
}

}  // namespace kopa::gob
