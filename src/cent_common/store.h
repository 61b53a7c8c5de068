// Entries of the store's streams and watch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace kopa::cent_common {

// The longest identifier that may become one element of a store key (a key
// id, group, node, instance or queue name, a setting's name). Longer ones are
// refused before any store call; one this long can go into a log line whole.
inline constexpr size_t kMaxKeyElementBytes = 256;

// Refuses an id or name a caller gives that is longer than
// kMaxKeyElementBytes: a ValidationError "invalid <kind>: longer than 256
// bytes", which holds nothing of the text.
Error CheckIdLength(std::string_view kind, std::string_view id);

// One key and its stored bytes, unchanged.
struct KVPair {
  static constexpr std::string_view kGoName = "KVPair";
  std::string Key;
  std::string Value;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Key", self.Key);
    v("Value", self.Value);
  }
};

// One change seen by a watch: "PUT" or "DELETE" of the full key.
struct DBEvent {
  static constexpr std::string_view kGoName = "DBEvent";
  std::string Type;
  std::string Key;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Type", self.Type);
    v("Key", self.Key);
  }
};

}  // namespace kopa::cent_common
