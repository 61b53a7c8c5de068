// The outbound HTTP clients of the controller: one shared settings record kept
// in the settings store, clients built from it with their own connection
// pools, the decorators that authenticate toward the registry service (as
// root on behalf of the calling user, or with an API key), and the four
// process-wide client singletons.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/client.h"

namespace kopa::http_clients {

namespace http = platform::http;

// The settings-store key of the shared record.
inline constexpr std::string_view kClientConfigKey = "http_clients/default_client_conf";

struct KopaHTTPClientConfig {
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds TlsHandshakeTimeout{0};
  // The whole request, answer body included; zero means no limit.
  std::chrono::nanoseconds RequestTimeout{0};
  // Trust roots, client certificate and verification for https; null means
  // the platform defaults.
  std::shared_ptr<const http::ClientTlsConfig> TLSClientConfig;
  int64_t MaxIdleConnsPerHost = 0;
  bool UseAPIKeyAuthentication = false;
  std::string APIKeyId;
  // Standard Base64 of the key's PKCS#1 DER form.
  std::string APIKeyString;
  bool UseRootTokenAuthentication = false;
  std::string RootToken;
  // Carried along; no client retries on its own.
  int64_t NumRetries = 0;
};

// What every outbound caller uses. Get and Post build their request under an
// empty context, so they never name a calling user.
class BaseHttpClient {
 public:
  virtual ~BaseHttpClient() = default;
  virtual Result<http::ClientResponse> Do(http::ClientRequest request) const = 0;
  Result<http::ClientResponse> Get(std::string url) const;
  // contentLength -1 sends the body chunked.
  Result<http::ClientResponse> Post(std::string url, std::string contentType, std::shared_ptr<http::Body> body,
                                    int64_t contentLength) const;
  // Post of an in-memory body.
  Result<http::ClientResponse> Post(std::string url, std::string contentType, std::string body) const;
};

// The platform client over a connection pool of its own.
class PlainHttpClient final : public BaseHttpClient {
 public:
  explicit PlainHttpClient(std::shared_ptr<const http::Client> client) : client_(std::move(client)) {}
  Result<http::ClientResponse> Do(http::ClientRequest request) const override;

 private:
  std::shared_ptr<const http::Client> client_;
};

// Logs in as root with the root token and, when the request's context holds
// a user other than the super user, names that user and its groups in
// X-Auth-User and X-Auth-Group.
class RootInUserContextHttpClient final : public BaseHttpClient {
 public:
  Result<http::ClientResponse> Do(http::ClientRequest request) const override;

 private:
  friend std::shared_ptr<RootInUserContextHttpClient> NewRootInUserContextHttpClient(
      std::shared_ptr<const BaseHttpClient> client, std::string rootToken);
  RootInUserContextHttpClient(std::shared_ptr<const BaseHttpClient> client, std::string rootToken)
      : Client(std::move(client)), rootToken(std::move(rootToken)) {}

  std::shared_ptr<const BaseHttpClient> Client;
  std::string rootToken;
};

std::shared_ptr<RootInUserContextHttpClient> NewRootInUserContextHttpClient(
    std::shared_ptr<const BaseHttpClient> client, std::string rootToken);

// The API-key client of the hand/shake protocol, which the api_keys package
// provides: it logs in with the key through the plain client and keeps the
// session token.
class APIKeysClient {
 public:
  virtual ~APIKeysClient() = default;
  // The cached session token; logs in first when none is cached or force is
  // set. baseAddress is the hand/shake server, "scheme://host:port".
  virtual Result<std::string> GetAuthToken(bool force, const std::string& baseAddress) = 0;
};

// Builds an APIKeysClient from the key text (Base64 of PKCS#1 DER), the key id
// and the plain client its logins go through.
using NewAPIKeyClientFunc = std::function<Result<std::shared_ptr<APIKeysClient>>(
    const std::string& privateKey, const std::string& keyId, std::shared_ptr<const BaseHttpClient> plain)>;

// Installed by the api_keys package; until then API-key clients cannot be made.
void RegisterNewAPIKeyClient(NewAPIKeyClientFunc fn);

// Presents "Bearer <session token>" and logs in again once after a 401.
class ApiKeyHttpClient final : public BaseHttpClient {
 public:
  Result<http::ClientResponse> Do(http::ClientRequest request) const override;

 private:
  friend Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(const std::string& keyId,
                                                                       const std::string& keyText,
                                                                       std::shared_ptr<const BaseHttpClient> plain);
  ApiKeyHttpClient(std::shared_ptr<const BaseHttpClient> plain, std::shared_ptr<APIKeysClient> apiKeyClient)
      : plain_(std::move(plain)), apiKeyClient(std::move(apiKeyClient)) {}

  std::shared_ptr<const BaseHttpClient> plain_;
  std::shared_ptr<APIKeysClient> apiKeyClient;
};

// Fails with "API Key Client cannot be initialized: %w".
Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(const std::string& keyId, const std::string& keyText,
                                                              std::shared_ptr<const BaseHttpClient> plain);

// "scheme://host:port" of url; the port is empty when the URL names none.
std::string extractTapServerUrl(std::string_view url);

// What the factory hands out: the plain client or one decorator around it.
class KopaHttpClient final : public BaseHttpClient {
 public:
  explicit KopaHttpClient(std::shared_ptr<const BaseHttpClient> client) : client_(std::move(client)) {}
  Result<http::ClientResponse> Do(http::ClientRequest request) const override {
    return client_->Do(std::move(request));
  }

 private:
  std::shared_ptr<const BaseHttpClient> client_;
};

// Stores a copy of the record in the settings store.
void SetClientConfiguration(const KopaHTTPClientConfig& config);
// The stored record, or "could not get saved TLS configuration".
Result<KopaHTTPClientConfig> GetClientConfiguration();

// A new client with a pool of its own; null when it cannot be made (logged).
std::shared_ptr<KopaHttpClient> GetClient(const KopaHTTPClientConfig& config);
// GetClient of the stored record; null when none is stored (logged).
std::shared_ptr<KopaHttpClient> GetNewDefaultClient();

// The process-wide clients, made from the stored record on first use. A
// getter whose first use finds no record hands out null for good.
std::shared_ptr<KopaHttpClient> GetRegistryClient();
// Without an overall request limit, for long transfers.
std::shared_ptr<KopaHttpClient> GetRegistryStreamingClient();
std::shared_ptr<KopaHttpClient> GetLogAgentClient();
std::shared_ptr<KopaHttpClient> GetEventLogClient();

}  // namespace kopa::http_clients
