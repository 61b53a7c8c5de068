// The registry's API keys, permission groups and resources: each call
// replaces the address's path with its own, checks the HTTP status and reads
// the envelope with its typed body.
#include <functional>

#include "platform/gotext/print.h"
#include "platform/http/url.h"
#include "registry/internal.h"
#include "registry/registry.h"

namespace kopa::registry {

using gotext::Errorf;
using gotext::Sprintf;
namespace http = platform::http;

namespace {

// The body of API-key creation and update; only creation sends "publicKey".
struct input {
  static constexpr std::string_view kGoName = "input";
  std::string Id;
  int64_t Ttl = 0;
  // No omitempty here, so the key goes into the body even when no list is given; GroupList keeps
  // "no list" apart from an empty one.
  std::optional<gotext::NonNil<std::vector<std::string>>> Groups;
  // The update leaves this unset and omitempty then drops the key; creation fills it.
  std::optional<std::string> PublicKey;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Ttl", self.Ttl, {.json = "ttl"});
    v("Groups", self.Groups, {.json = "groups"});
    v("PublicKey", self.PublicKey, {.json = "publicKey", .omitempty = true});
  }
};

// The address with its path replaced by escapedPath (its own path dropped)
// and the query's pairs set into its own query.
Result<std::string> PathReplacedUrl(std::string_view registryAddr, std::string_view escapedPath,
                                    const http::Values& query) {
  // Parsing validates the address and supplies scheme and query; the authority is copied from the
  // original text below.
  Result<http::URL> parsed = http::ParseRequestURI(registryAddr);
  if (!parsed.ok()) return parsed.error();
  std::string url = parsed->scheme + ":";
  std::string_view rest = registryAddr.substr(parsed->scheme.size() + 1);
  // For rest = "//u@h/base?x=1" the search starts at index 2, past the two slashes, and stops at
  // 5, so "//u@h" is kept and "/base?x=1" dropped. If neither "/" nor "?" follows, the whole rest
  // is the authority.
  if (rest.starts_with("//")) {
    // The authority as written, user information included.
    url += rest.substr(0, rest.find_first_of("/?", 2));
  }
  // Appended as it stands, so the caller must pass a path that starts with "/" and is already
  // escaped.
  url += escapedPath;
  // With nothing to add, the address's own query is kept byte for byte; only a merge decodes and
  // encodes it again.
  std::string rawQuery = parsed->raw_query;
  if (!query.empty()) {
    http::Values merged = parsed->Query();
    // Set replaces a key the address already has: "a=1&id=x" with id k1 becomes "a=1&id=k1". Only
    // the first value of a key is used, and front() needs a non-empty list; IdQuery sets exactly
    // one value.
    for (const auto& [key, values] : query.map()) merged.Set(key, values.front());
    rawQuery = merged.Encode();
  }
  if (!rawQuery.empty()) url += "?" + rawQuery;
  return url;
}

// A query of "id" = value, or none for an empty value.
http::Values IdQuery(std::string_view value) {
  http::Values q;
  if (!value.empty()) q.Set("id", std::string(value));
  return q;
}

using FailureText = std::function<std::string(const std::string& message)>;

// Runs one call from URL to typed body. A result comes back only when the HTTP status is 200 and
// the envelope's status is OK. An earlier failure returns at once, and the failure callback words
// only the last case, an envelope that decodes but reports another status.
template <class T>
Result<T> PathCall(const Context& ctx, std::string_view registryAddr, std::string method, std::string_view escapedPath,
                   const http::Values& query, ForwardedBody body, const FailureText& failure) {
  Result<std::string> url = PathReplacedUrl(registryAddr, escapedPath, query);
  if (!url.ok()) return url.error();
  // The URL is copied, not moved, because the send error below still quotes it.
  Result<http::ClientRequest> request = detail::BuildRequest(ctx, std::move(method), *url, std::move(body));
  if (!request.ok()) return detail::BuildFailed(request.error());
  Result<detail::Answer> answer = detail::Send(std::move(*request));
  if (!answer.ok()) return Errorf("failed sending request to registry. URL: %s, error: %w", *url, answer.error());
  // Checked before decoding into T, since a refusal need not carry a T; any other code, 201 or 204
  // included, counts as an error.
  if (answer->status != 200) return detail::ToError(*answer);
  response::Response<T> envelope;
  if (Error err = detail::DecodeEnvelope(*answer, envelope); !err.ok()) {
    return Errorf("failed to decode registry response: %w", err);
  }
  if (envelope.GetStatus() != response::kStatusOK) return NewError(failure(envelope.GetMessage()));
  return std::move(envelope.Body);
}

// A call whose envelope carries nothing to read.
Error PathCallWithoutResult(const Context& ctx, std::string_view registryAddr, std::string method,
                            std::string_view escapedPath, const http::Values& query, ForwardedBody body,
                            const FailureText& failure) {
  // JsonValue stands for a body of no fixed shape, so these calls do not depend on what it holds;
  // the value is dropped and only the error, ok on success, is kept.
  return PathCall<gotext::JsonValue>(ctx, registryAddr, std::move(method), escapedPath, query, std::move(body),
                                     failure)
      .error();
}

Result<ForwardedBody> JsonBody(const input& in) {
  Result<std::string> text = gotext::EncodeJson(in);
  if (!text.ok()) return Errorf("failed converting input to json: %w", text.error());
  // Read before the move below, which leaves text without a size to rely on.
  const auto length = static_cast<int64_t>(text->size());
  return ForwardedBody{std::make_shared<http::StringBody>(std::move(*text)), length};
}

std::optional<gotext::NonNil<std::vector<std::string>>> GroupList(
    const std::optional<std::vector<std::string>>& groups) {
  // Tells "no list" from "a list with no names": nullopt stays nullopt, while an empty vector
  // becomes an engaged, empty list.
  if (!groups) return std::nullopt;
  return gotext::NonNil<std::vector<std::string>>(*groups);
}

// Each path starts with "/" because PathReplacedUrl puts it straight after the authority.
constexpr std::string_view kApiKeyPath = "/v1/apikey";
constexpr std::string_view kPermissionPath = "/admin/v1/api/permission";
constexpr std::string_view kPermissionGroupPath = "/admin/v1/api/permission/group";
constexpr std::string_view kAvailablePermissionsPath = "/admin/v1/api/permission/resources/permissions";

// The group name is one path segment, so "/" and "?" stay part of it.
std::string ResourcesPath(std::string_view groupName) {
  // For the name "a/b" this gives "/admin/v1/api/permission/group/a%2Fb/resources"; unescaped, the
  // slash would split the name into two segments.
  return std::string(kPermissionGroupPath) + "/" + http::PathEscape(groupName) + "/resources";
}

}  // namespace

// An empty keyId adds no query, so the request goes out without naming a key.
Result<std::vector<APIKey>> GetRegistryGetAPIKey(const Context& ctx, std::string_view registryAddr,
                                                 std::string_view keyId) {
  return PathCall<std::vector<APIKey>>(ctx, registryAddr, "GET", kApiKeyPath, IdQuery(keyId), {},
                                       [](const std::string& m) {
                                         return Sprintf("failed getting registry api keys info. message: %s", m);
                                       });
}

Result<std::string> GetRegistryCreateAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view id,
                                            int64_t ttl, const std::optional<std::vector<std::string>>& groups,
                                            std::string_view publicKey) {
  Result<ForwardedBody> body =
      JsonBody(input{std::string(id), ttl, GroupList(groups), std::string(publicKey)});
  if (!body.ok()) return body.error();
  return PathCall<std::string>(ctx, registryAddr, "POST", kApiKeyPath, {}, std::move(*body),
                               [&](const std::string& m) {
                                 return Sprintf("failed creating registry api key %s. message: %s", id, m);
                               });
}

Error GetRegistryUpdateAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view id, int64_t ttl,
                              const std::optional<std::vector<std::string>>& groups) {
  // An update carries no public key: nullopt keeps the field out of the JSON.
  Result<ForwardedBody> body = JsonBody(input{std::string(id), ttl, GroupList(groups), std::nullopt});
  if (!body.ok()) return body.error();
  return PathCallWithoutResult(ctx, registryAddr, "PUT", kApiKeyPath, {}, std::move(*body),
                               [&](const std::string& m) {
                                 return Sprintf("failed updating registry api key %s. message: %s", id, m);
                               });
}

Error GetRegistryDeleteAPIKey(const Context& ctx, std::string_view registryAddr, std::string_view keyId) {
  // The id travels in a JSON body such as {"id":"k1"}, not in the query as it does for GET.
  Result<std::string> text = gotext::MarshalJson(std::map<std::string, std::string>{{"id", std::string(keyId)}});
  if (!text.ok()) return text.error();
  // Must be taken first: a braced list is evaluated left to right, so the move below runs before
  // its second element is read.
  const auto length = static_cast<int64_t>(text->size());
  return PathCallWithoutResult(ctx, registryAddr, "DELETE", kApiKeyPath, {},
                               {std::make_shared<http::StringBody>(std::move(*text)), length},
                               [&](const std::string& m) {
                                 return Sprintf("failed deleting registry api key %s. message: %s", keyId, m);
                               });
}

Result<std::vector<Permission>> GetRegistryPermissionsList(const Context& ctx, std::string_view registryAddr) {
  return PathCall<std::vector<Permission>>(
      ctx, registryAddr, "GET", kPermissionPath, {}, {},
      [](const std::string& m) { return Sprintf("failed getting registry permissions list. message: %s", m); });
}

Result<std::vector<Group>> GetRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr,
                                                       std::string_view groupName) {
  return PathCall<std::vector<Group>>(
      ctx, registryAddr, "GET", kPermissionGroupPath, IdQuery(groupName), {},
      [](const std::string& m) { return Sprintf("failed getting registry permission groups info. message: %s", m); });
}

namespace {

std::string SettingGroupFailed(const std::string& m) {
  return Sprintf("failed setting registry permission group. message: %s", m);
}

}  // namespace

// This layer hands on the caller's body and its length without decoding them.
Error SetRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr, ForwardedBody body) {
  return PathCallWithoutResult(ctx, registryAddr, "POST", kPermissionGroupPath, {}, std::move(body),
                               SettingGroupFailed);
}

// The group is named in the query while the caller's body is forwarded as well; an empty name
// leaves the address's query unchanged.
Error DeleteRegistryPermissionGroups(const Context& ctx, std::string_view registryAddr, ForwardedBody body,
                                     std::string_view groupName) {
  return PathCallWithoutResult(ctx, registryAddr, "DELETE", kPermissionGroupPath, IdQuery(groupName),
                               std::move(body), SettingGroupFailed);
}

// The group is a path segment here, not an id in the query as in the group calls above.
Result<Resources> GetRegistryResources(const Context& ctx, std::string_view registryAddr, std::string_view groupName) {
  return PathCall<Resources>(ctx, registryAddr, "GET", ResourcesPath(groupName), {}, {}, [](const std::string& m) {
    return Sprintf("failed to get registry permission group resources. message: %s", m);
  });
}

// Posts to the same path that GetRegistryResources reads; only the method and the body tell the
// two requests apart.
Error SetRegistryResources(const Context& ctx, std::string_view registryAddr, ForwardedBody body,
                           std::string_view groupName) {
  return PathCallWithoutResult(ctx, registryAddr, "POST", ResourcesPath(groupName), {}, std::move(body),
                               [](const std::string& m) {
                                 return Sprintf("failed to set registry permission group resources. message: %s", m);
                               });
}

Result<AvailablePermissionsResponse> ListAvailablePermissions(const Context& ctx, std::string_view registryAddr) {
  return PathCall<AvailablePermissionsResponse>(
      ctx, registryAddr, "GET", kAvailablePermissionsPath, {}, {},
      [](const std::string& m) { return Sprintf("failed to get registry template action details. message: %s", m); });
}

}  // namespace kopa::registry
