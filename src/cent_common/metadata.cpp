#include "cent_common/metadata.h"

#include "platform/gotext/print.h"

namespace kopa::cent_common {
namespace {

bool Allowed(const gob::Any& v) {
  switch (v.kind()) {
    case gob::Any::Kind::kBool:
    case gob::Any::Kind::kInt:
    case gob::Any::Kind::kUint:
    case gob::Any::Kind::kFloat:
    case gob::Any::Kind::kString:
      return true;
    default:
      return false;
  }
}

// Go's %v of a value that is not allowed.
std::string DefaultText(const gob::Any& v) {
  switch (v.kind()) {
    case gob::Any::Kind::kNil:
      return "<nil>";
    case gob::Any::Kind::kBytes:
      return gotext::Sprint(v.AsBytes());
    default:
      return "{" + std::string(v.TypeName()) + "}";
  }
}

}  // namespace

InstanceMetadata CreateInstanceMetadata() { return {}; }

Error ValidateMetadata(const InstanceMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!Allowed(value)) {
      return gotext::Errorf("invalid metadata value %v for key %s. Only strings, booleans and numbers allowed",
                            DefaultText(value), key);
    }
  }
  return Error();
}

void MergeMetadata(InstanceMetadata& metadata, const InstanceMetadata& incoming) {
  for (const auto& [key, value] : incoming) {
    if (value.kind() == gob::Any::Kind::kString && value.AsString().empty()) {
      metadata.erase(key);
    } else {
      metadata.insert_or_assign(key, value);
    }
  }
}

}  // namespace kopa::cent_common
