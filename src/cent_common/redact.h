// Secrets never reach a log line: a record about to be printed first has its
// VNC passwords and scripts replaced, at every depth (a password sits in the
// VM records inside start answers, status reports and node reports).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"

namespace kopa::cent_common {

inline constexpr std::string_view kRedacted = "[REDACTED]";

namespace detail {

inline bool IsSecretField(std::string_view name) { return name == "VncPassword" || name == "Script"; }

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

struct SecretRedactor {
  template <class T>
  void operator()(std::string_view name, T& field, FieldOptions = {}) {
    Redact(name, field);
  }

  template <class T>
  void Redact(std::string_view name, T& field) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (IsSecretField(name) && !field.empty()) field = kRedacted;
    } else if constexpr (IsOptional<T>::value) {
      if (field) Redact(name, *field);
    } else if constexpr (IsVector<T>::value) {
      for (auto& element : field) Redact(name, element);
    } else if constexpr (Record<T>) {
      T::Fields(field, *this);
    }
  }
};

}  // namespace detail

// Replaces every non-empty secret of record, nested records included.
template <Record T>
void RedactSecrets(T& record) {
  detail::SecretRedactor redactor;
  T::Fields(record, redactor);
}

}  // namespace kopa::cent_common
