/*
 * Checks instance metadata entry by entry and merges updates into it in place; the merge stores
 * the values it is given without validating them.
 */
#include "cent_common/metadata.h"

#include "platform/gotext/print.h"

namespace kopa::cent_common {
namespace {

bool Allowed(const gotext::JsonValue& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

}  // namespace

InstanceMetadata CreateInstanceMetadata() { return {}; }

Error ValidateMetadata(const InstanceMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!Allowed(value)) {
      return gotext::Errorf("invalid metadata value %v for key %s. Only strings, booleans and numbers allowed", value,
                            key);
    }
  }
  return Error();
}

// incoming must be a different map from metadata: erasing the current key would invalidate the
// iterator that drives the loop.
void MergeMetadata(InstanceMetadata& metadata, const InstanceMetadata& incoming) {
  for (const auto& [key, value] : incoming) {
    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
      metadata.erase(key);
    } else {
      metadata.insert_or_assign(key, value);
    }
  }
}

}  // namespace kopa::cent_common
