// What the image registry service answers: templates, status and disk
// records, its API keys, permission groups and resources, and the error of a
// refused request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "registry/registry_logic/vm_version.h"
#include "registry/response/response.h"

namespace kopa::registry {

// The body GetTemplate returns. HasTag and HasVersionNumber scan Versions from the start, and with
// an empty list both are false.
struct Template {
  static constexpr std::string_view kGoName = "Template";
  std::string Id;
  std::string Name;
  // A null entry stands for a version the service left out.
  std::vector<std::optional<registry_logic::VmVersion>> Versions;
  int64_t Size = 0;
  std::string Arch;
  int64_t LastPull = 0;
  int64_t LastPush = 0;

  // Some version's tag is exactly tag.
  bool HasTag(std::string_view tag) const;
  // Entries with a null version or a negative number never match, whatever number is asked for.
  bool HasVersionNumber(uint64_t number) const;

  // Hands each member to the visitor with its JSON key. Self is deduced, so one list serves const
  // records being encoded and mutable ones being decoded; a member left out here would take no
  // part in either. The other structs here follow the same pattern.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Name", self.Name, {.json = "name"});
    v("Versions", self.Versions, {.json = "versions"});
    v("Size", self.Size, {.json = "size"});
    v("Arch", self.Arch, {.json = "arch"});
    // The key is the service's spelling and need not follow the member's name; renaming the member
    // must leave it as it is.
    v("LastPull", self.LastPull, {.json = "last_pull"});
    v("LastPush", self.LastPush, {.json = "last_push"});
  }
};

// Status here is part of the answer's body. It is separate from the envelope's status, which
// GetRegistryStatus checks before it returns this record.
struct RegistryStatusResponse {
  static constexpr std::string_view kGoName = "RegistryStatusResponse";
  std::string Status;
  std::string Version;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", self.Status, {.json = "status"});
    v("Version", self.Version, {.json = "version"});
  }
};

// GetDiskInfo returns both figures as decoded, without comparing them or converting a unit.
struct RegistryDiskResponse {
  static constexpr std::string_view kGoName = "RegistryDiskResponse";
  uint64_t Total = 0;
  uint64_t Free = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Total", self.Total, {.json = "total"});
    v("Free", self.Free, {.json = "free"});
  }
};

// The registry refused the request (HTTP 403); the text is "registry
// forbidden: " followed by the registry's message.
class ErrRegistryForbidden final : public ErrorNode {
 public:
  // Takes the finished text and adds no prefix; build the error through NewErrRegistryForbidden,
  // which does.
  explicit ErrRegistryForbidden(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }
  // Spelled the way Go prints a pointer type.
  std::string TypeName() const override { return "*registry.ErrRegistryForbidden"; }

 private:
  std::string msg;
};

// Used where an HTTP 403 is turned into an error, so callers can tell a refusal by its type
// instead of its text.
Error NewErrRegistryForbidden(std::string_view message);

// --- the registry's API keys, permission groups and resources ---

struct APIKey {
  static constexpr std::string_view kGoName = "APIKey";
  std::string Id{};
  // Groups are carried as plain strings, not as Group records.
  std::vector<std::string> Groups{};
  Time Expiration{};
  Time Created{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Groups", self.Groups, {.json = "groups"});
    v("Expiration", self.Expiration, {.json = "expiration"});
    v("Created", self.Created, {.json = "created"});
  }
};

// In the list answer each permission is an object with a name; Group and Resource carry theirs as
// bare strings.
struct Permission {
  static constexpr std::string_view kGoName = "Permission";
  std::string Name;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
  }
};

struct Group {
  static constexpr std::string_view kGoName = "Group";
  std::string Name{};
  std::vector<std::string> Permissions{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
    v("Permissions", self.Permissions, {.json = "permissions"});
  }
};

// IdType and Type are free text here; no set of allowed values is enforced when the record is
// read.
struct Resource {
  static constexpr std::string_view kGoName = "Resource";
  std::string Id{};
  std::string IdType{};
  std::string Type{};
  std::vector<std::string> Permissions{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("IdType", self.IdType, {.json = "id_type"});
    v("Type", self.Type, {.json = "type"});
    v("Permissions", self.Permissions, {.json = "permissions"});
  }
};

using Resources = std::vector<Resource>;

// The value half of ResourcePermissions::Permissions; the permission's key is held by the map, not
// here.
struct PermissionDescription {
  static constexpr std::string_view kGoName = "PermissionDescription";
  std::string Label;
  std::string Description;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Label", self.Label, {.json = "label"});
    v("Description", self.Description, {.json = "description"});
  }
};

// The permissions that apply to one kind of resource.
struct ResourcePermissions {
  static constexpr std::string_view kGoName = "ResourcePermissions";
  std::string ResourceType;
  // Iterates in key order, not in the order the service wrote, and holds one description per key.
  std::map<std::string, PermissionDescription> Permissions;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ResourceType", self.ResourceType, {.json = "resource_type"});
    v("Permissions", self.Permissions, {.json = "permissions"});
  }
};

using AvailablePermissionsResponse = std::vector<ResourcePermissions>;

// The envelopes of those answers.
using GetApiKeysResponse = response::Response<std::vector<APIKey>>;
using CreateApiKeysResponse = response::Response<std::string>;
using GetPermsResponse = response::Response<std::vector<Permission>>;
using GetPermGroupsResponse = response::Response<std::vector<Group>>;
using GetResourcesResponse = response::Response<Resources>;
using GetResourceActionsResponse = response::Response<AvailablePermissionsResponse>;

}  // namespace kopa::registry
