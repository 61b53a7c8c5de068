// Records declare their fields once; the typed binary stream and JSON are both
// driven from that one declaration.
//
// A record is a struct with a static member template
//
//   template <class Self, class Visitor>
//   static void Fields(Self& self, Visitor& v) {
//     v("InstanceID", self.InstanceID, {.json = "instance_id", .omitempty = true});
//     v("VmInfo", self.VmInfo, {.json = "vminfo"});
//   }
//
// called with Self = T for decoding and Self = const T for encoding, and a
// static member kGoName naming its Go type ("Instance"). The first argument
// is the Go field name, which the typed stream matches exactly (case included).
#pragma once

#include <string_view>
#include <type_traits>

namespace kopa {

// How one field appears in JSON, as a Go struct tag would say it.
struct FieldOptions {
  std::string_view json = {};  // the key; empty means the Go field name
  bool omitempty = false;      // `json:",omitempty"`
  bool json_skip = false;      // `json:"-"`
  bool json_string = false;    // `json:",string"`: a number or bool written as a JSON string
  // An anonymous (embedded) field: JSON lifts its fields into the parent, the
  // typed stream carries it as one field named after its type.
  bool embedded = false;
};

namespace detail {
struct FieldProbe {
  template <class T>
  void operator()(std::string_view, T&, FieldOptions = {}) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& t, const T& ct, detail::FieldProbe& probe) {
  { T::kGoName } -> std::convertible_to<std::string_view>;
  T::Fields(t, probe);
  T::Fields(ct, probe);
};

}  // namespace kopa
