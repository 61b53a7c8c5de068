// The client of the image registry service. Every call goes through the
// registry client singleton under the caller's context, so that in root-token
// mode the controller acts toward the registry as root on behalf of the
// calling user.
//
// Two URL forms: the template and status calls append their path (and query)
// to the address text, so a base path in the address stays; the API-key,
// permission and resource calls replace the address's path, keeping its
// query. Error statuses of the latter become typed errors (toError).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/vm.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "registry/records.h"

namespace kopa::registry {

// --- templates and status ---

// GET <address>/registry/vm?id=<id>. A 403 answer gives ErrRegistryForbidden.
Result<Template> GetTemplate(const Context& ctx, std::string_view address, std::string_view templateId);

// The registry's templates: the version-2 list when the caller's api version
// is not "v1" and the registry speaks "v2", else the version-1 list (ids and
// names only). Nothing on any failure (logged).
std::optional<std::vector<cent_common::VMListItem>> GetTemplatesList(const Context& ctx, std::string_view address,
                                                                     std::string_view apiVersion,
                                                                     std::optional<std::string_view> search);
std::optional<std::vector<cent_common::VMListItem>> GetTemplatesListV2(const Context& ctx, std::string_view address,
                                                                       std::optional<std::string_view> search);

// DELETE <address>/registry/vm?id=<id>; sends a "DeleteTemplate" event on success.
Result<bool> DeleteTemplate(const Context& ctx, std::string_view address, std::string_view templateId);

// Nothing when the registry cannot tell (logged).
std::optional<RegistryStatusResponse> GetRegistryStatus(const Context& ctx, std::string_view address);
Result<RegistryDiskResponse> GetDiskInfo(const Context& ctx, std::string_view address);
Result<std::string> GetApiVersion(const Context& ctx, std::string_view address);

// Whether the registry speaks api version "v2". Probes at most once per 300 s
// while it does not; once it does, never again. One state for the process.
bool isRegistryV2(const Context& ctx, std::string_view address);

// The typed error of an answer whose status is not 200, from its envelope;
// reads the answer's body.
Error toError(platform::http::ClientResponse& answer);

// --- API keys, permission groups and resources ---

// A request body handed through unread; contentLength -1 when unknown.
struct ForwardedBody {
  std::shared_ptr<platform::http::Body> body;
  int64_t contentLength = -1;
};

// All keys when keyId is empty.
Result<std::vector<APIKey>> GetRegistryGetAPIKey(const Context& ctx, std::string_view registryAddr,
                                                 std::string_view keyId);
// Groups left out are sent as null. The result is the answer's body text.
Result<std::string> GetRegistryCreateAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view id,
                                            int64_t ttl, const std::optional<std::vector<std::string>>& groups,
                                            std::string_view publicKey);
Error GetRegistryUpdateAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view id, int64_t ttl,
                              const std::optional<std::vector<std::string>>& groups);
Error GetRegistryDeleteAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view keyId);

Result<std::vector<Permission>> GetRegistryPermissionsList(const Context& ctx, std::string_view registryAddr);
// All groups when groupName is empty.
Result<std::vector<Group>> GetRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr,
                                                       std::string_view groupName);
Error SetRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr, ForwardedBody body);
Error DeleteRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr, ForwardedBody body,
                                     std::string_view groupName);
Result<Resources> GetRegistryResources(const Context& ctx, std::string_view registryAddr, std::string_view groupName);
Error SetRegistryResources(const Context& ctx, std::string_view registryAddr, ForwardedBody body,
                           std::string_view groupName);
Result<AvailablePermissionsResponse> ListAvailablePermissions(const Context& ctx, std::string_view registryAddr);

}  // namespace kopa::registry
