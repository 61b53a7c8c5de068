// Secrets never reach a log line: a record about to be printed first has its
// VNC passwords, VNC connection strings (they carry the password) and
// scripts replaced, at every depth (a password sits in the VM records inside
// start answers, status reports and node reports).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fields.h"

namespace kopa::cent_common {

inline constexpr std::string_view kRedacted = "[REDACTED]";

namespace detail {

inline bool IsSecretField(std::string_view name) {
  return name == "VncPassword" || name == "VncConnectionString" || name == "Script";
}

struct SecretRedactor {
  template <class T>
  void operator()(std::string_view name, T& field, FieldOptions = {}) {
    Redact(name, field);
  }

  void Redact(std::string_view name, std::string& text) {
    if (IsSecretField(name) && !text.empty()) text = kRedacted;
  }
  template <class T>
  void Redact(std::string_view name, std::optional<T>& field) {
    if (field) Redact(name, *field);
  }
  template <class T>
  void Redact(std::string_view name, std::vector<T>& list) {
    for (T& element : list) Redact(name, element);
  }
  template <Record T>
  void Redact(std::string_view, T& record) {
    T::Fields(record, *this);
  }
  // Numbers, times, errors, maps: nothing to hide.
  template <class T>
  void Redact(std::string_view, T&) {}
};

}  // namespace detail

// Replaces every non-empty secret of record, nested records included.
template <Record T>
void RedactSecrets(T& record) {
  detail::SecretRedactor redactor;
  T::Fields(record, redactor);
}

}  // namespace kopa::cent_common
