// The registry of types that travel inside interface values: each registered
// name is bound to one C++ type in both directions, as the peers' streams
// name them (for example "*cent_common.StartVmRequest").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/gob/type_desc.h"

namespace kopa::gob::detail {

using UpcastFn = std::shared_ptr<void> (*)(const std::shared_ptr<void>& value);

struct RegistryEntry {
  std::string name;
  std::type_index type = typeid(void);
  const TypeDesc* desc = nullptr;
  size_t size = 0;  // sizeof the type, charged against the decoder's budget
  std::shared_ptr<void> (*make)() = nullptr;
  // Writes the value (a record's fields, or the bare value of other types).
  void (*encode)(Encoder& e, const void* value) = nullptr;
  // Reads a value of the sender's type wire_id into value, checking
  // compatibility; go_type names the type in error texts.
  void (*decode)(Decoder& d, void* value, int32_t wire_id, std::string_view go_type) = nullptr;
  bool (*equal)(const void* a, const void* b) = nullptr;
  // The polymorphic bases a decoded value can be handed out as; each
  // converts a pointer to the registered type into a pointer to that base.
  // Read through FindUpcast: registering the pair again may add bases.
  std::vector<std::pair<std::type_index, UpcastFn>> bases;
};

// Adds an entry. Registering the same name and type again only adds bases;
// a name bound to another type, or a type bound to another name, is a
// programming fault and throws std::logic_error.
void AddRegistration(RegistryEntry entry);

const RegistryEntry* FindRegistered(std::string_view name);
const RegistryEntry* FindRegistered(std::type_index type);
// How a value of entry's type becomes a base, or null when it cannot.
UpcastFn FindUpcast(const RegistryEntry& entry, std::type_index base);

// The Go-like name of a C++ type for error texts.
std::string DescribeType(std::type_index type);

// Go's text of a registered type: its name without the import path
// ("*cent_common.AgentError", "opts.PortForwarding").
std::string_view GoTypeText(std::string_view registered_name);

}  // namespace kopa::gob::detail

namespace kopa::gob {

// Registered names in registration order.
std::vector<std::string> RegisteredNames();

}  // namespace kopa::gob
