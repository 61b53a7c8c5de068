// An API key: its id (also the user name of its sessions and the id of its
// hand/shake key), its permission groups, and its validity.
#pragma once

#include "platform/base/time.h"
#include "registry/records.h"

namespace kopa::api_keys::types {

// The registry service's keys have the same form.
using APIKey = registry::APIKey;

// Past its expiration (at the exact instant it is still valid).
inline bool IsExpired(const APIKey& key, const Time& now) { return now.After(key.Expiration); }

}  // namespace kopa::api_keys::types
