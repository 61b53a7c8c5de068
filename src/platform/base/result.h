// Result<T>: either a value or an error, for operations that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace kopa {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {
    assert(!std::get<1>(state_).ok() && "a Result needs a value or a failed Error");
  }

  bool ok() const { return state_.index() == 0; }

  // The error, or an ok Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kopa
