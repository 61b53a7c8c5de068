// NonNil<C>: a container that Go would hold as a non-nil slice or map.
//
// Go tells a nil slice or map (JSON null) from an empty one ([] or {}). A
// plain std::vector or std::map stands for a Go slice or map that is nil when
// empty, as a struct field that was never set is: an empty one writes null.
// Declare NonNil<std::vector<T>> or NonNil<std::map<K, V>> where the Go code
// made the value with make() or a literal, so that an empty one writes [] or
// {}. Everything else (printing, decoding, omitempty) treats both alike.
#pragma once

#include <utility>

namespace kopa::gotext {

template <class C>
struct NonNil : C {
  using C::C;
  NonNil() = default;
  NonNil(const C& c) : C(c) {}
  NonNil(C&& c) : C(std::move(c)) {}
};

}  // namespace kopa::gotext
