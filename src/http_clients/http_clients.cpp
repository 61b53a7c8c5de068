/*
 * Builds HTTP clients that send requests as they are, with the root user's context added, or with
 * a bearer token obtained for an API key; the latter two wrap a plain client that does the
 * sending. GetClient picks the kind from a configuration record. The process-wide getters read the
 * record saved by SetClientConfiguration and keep what their first call made, so the record must
 * be saved before that call. A client that cannot be built is logged and returned as null.
 */
#include "http_clients/http_clients.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "auth/user.h"
#include "config/config.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "platform/http/url.h"

namespace kopa::http_clients {

// Goes through the virtual Do, so a derived client's authentication applies to Get and Post alike.
Result<http::ClientResponse> BaseHttpClient::Get(std::string url) const {
  return Do(http::NewClientRequest(Context::Background(), "GET", std::move(url)));
}

Result<http::ClientResponse> BaseHttpClient::Post(std::string url, std::string contentType,
                                                  std::shared_ptr<http::Body> body, int64_t contentLength) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.header.Set("Content-Type", std::move(contentType));
  request.body = std::move(body);
  request.content_length = contentLength;
  return Do(std::move(request));
}

Result<http::ClientResponse> BaseHttpClient::Post(std::string url, std::string contentType, std::string body) const {
  // Taken before the body is moved: arguments are evaluated in no fixed order, so reading the size
  // inside the call could see an emptied string.
  const auto length = static_cast<int64_t>(body.size());
  return Post(std::move(url), std::move(contentType), std::make_shared<http::StringBody>(std::move(body)), length);
}

Result<http::ClientResponse> PlainHttpClient::Do(http::ClientRequest request) const {
  return client_->Do(std::move(request));
}

Result<http::ClientResponse> RootInUserContextHttpClient::Do(http::ClientRequest request) const {
  // The request was passed by value, so the root header and context go into this copy and not into
  // the caller's.
  auth::SetUserContextToRootRequest(request.header, &request.context, rootToken);
  return Client->Do(std::move(request));
}

std::shared_ptr<RootInUserContextHttpClient> NewRootInUserContextHttpClient(
    std::shared_ptr<const BaseHttpClient> client, std::string rootToken) {
  return std::shared_ptr<RootInUserContextHttpClient>(
      new RootInUserContextHttpClient(std::move(client), std::move(rootToken)));
}

namespace {

// Guards apiKeyConstructor, which may be registered and read on different threads.
std::mutex apiKeyConstructorMu;
NewAPIKeyClientFunc apiKeyConstructor;

// One ordinary attempt and one repeat after a 401.
constexpr int kApiKeyAttempts = 2;
// A refusal's answer is read (to reuse the connection) up to this size.
constexpr size_t kMaxRefusalBytes = 1 << 20;

// True for an empty string too, so a missing header counts as blank. The unsigned char matters
// because isspace is undefined for negative values.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// A later registration replaces the earlier one; clients that already exist keep theirs.
void RegisterNewAPIKeyClient(NewAPIKeyClientFunc fn) {
  std::lock_guard lock(apiKeyConstructorMu);
  apiKeyConstructor = std::move(fn);
}

Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(const std::string& keyId, const std::string& keyText,
                                                              std::shared_ptr<const BaseHttpClient> plain) {
  // The function is copied under the lock and called after its release, so a slow constructor
  // holds up nobody and may itself register another.
  NewAPIKeyClientFunc construct;
  {
    std::lock_guard lock(apiKeyConstructorMu);
    construct = apiKeyConstructor;
  }
  Result<std::shared_ptr<APIKeysClient>> apiKeyClient =
      construct ? construct(keyText, keyId, plain) : Result<std::shared_ptr<APIKeysClient>>(NewError(
                                                         "no API key client is available in this program"));
  if (!apiKeyClient.ok()) return gotext::Errorf("API Key Client cannot be initialized: %w", apiKeyClient.error());
  return std::shared_ptr<ApiKeyHttpClient>(new ApiKeyHttpClient(std::move(plain), std::move(*apiKeyClient)));
}

// Adds a token and sends, repeating once if the server answers 401. The body is first read into
// memory whole, so large bodies cost their full size; if that reading fails, nothing is sent.
Result<http::ClientResponse> ApiKeyHttpClient::Do(http::ClientRequest request) const {
  // A caller's own Authorization is kept and sent once, without a token fetch or a repeat on 401.
  if (!IsBlank(request.header.Get("Authorization"))) {
    klog::V(3).Info("API Key HTTP Client: outgoing request already has auth header");
    return plain_->Do(std::move(request));
  }
  // The body is kept so that the second attempt sends it whole again.
  std::string body;
  const bool hasBody = request.body != nullptr;
  if (hasBody) {
    Result<std::string> read = http::ReadAll(*request.body);
    if (!read.ok()) return read.error();
    body = std::move(*read);
  }
  const std::string base = extractTapServerUrl(request.url);
  for (int attempt = 0; attempt < kApiKeyAttempts; ++attempt) {
    klog::V(3).Info("API Key HTTP Client: fetching auth token");
    // The first argument is false on the first attempt and true on the repeat, which tells the key
    // client that the previous try was refused.
    Result<std::string> token = apiKeyClient->GetAuthToken(attempt > 0, base);
    if (!token.ok()) {
      // A failed fetch does not end the call: the request is still sent and the server decides.
      klog::Errorf("could not get API Key token. continuing without auth header. error: %s", token.error());
    } else {
      request.header.Set("Authorization", "Bearer " + *token);
    }
    // The copy shares the body pointer of request, which has already been read to its end, so each
    // attempt gets a fresh StringBody.
    http::ClientRequest sent = request;
    if (hasBody) sent.body = std::make_shared<http::StringBody>(body);
    klog::V(3).Info("API Key HTTP Client: sending modified request");
    Result<http::ClientResponse> answer = plain_->Do(std::move(sent));
    // Only a 401 leads to another attempt; transport errors and all other statuses go back to the
    // caller at once.
    if (!answer.ok() || answer->status_code != 401) return answer;
    klog::V(3).Info("API Key HTTP Client: retrying request");
    (void)http::ReadAnswer(answer->body(), kMaxRefusalBytes);
  }
  // Reached after two 401 answers: the caller gets an error, not the last answer.
  return gotext::Errorf("exceeded %d authentication retries", kApiKeyAttempts);
}

// Reduces a URL to scheme, host and port, dropping path and query. An unparsable URL gives an
// empty string. Without a port the colon is still written, so the result then ends in ":".
std::string extractTapServerUrl(std::string_view url) {
  Result<http::URL> parsed = http::ParseRequestURI(url);
  if (!parsed.ok()) return "";
  // The host keeps the brackets of an IPv6 literal, so the address stays usable.
  std::string host = parsed->host;
  std::string port;
  const size_t colon = host.rfind(':');
  // The last colon starts a port only if no ']' follows it. "tap:443" splits into "tap" and "443",
  // while a bracketed IPv6 literal without a port keeps its inner colons.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  return parsed->scheme + "://" + host + ":" + port;
}

void SetClientConfiguration(const KopaHTTPClientConfig& config) {
  // Clients already made by the getters below are not rebuilt when the record changes.
  config::GetConfigInstance().Set(std::string(kClientConfigKey), config);
}

Result<KopaHTTPClientConfig> GetClientConfiguration() {
  std::optional<KopaHTTPClientConfig> stored =
      config::GetConfigInstance().GetAs<KopaHTTPClientConfig>(kClientConfigKey);
  if (!stored) return NewError("could not get saved TLS configuration");
  return *stored;
}

std::shared_ptr<KopaHttpClient> GetClient(const KopaHTTPClientConfig& config) {
  http::ClientConfig transport;
  transport.dial_timeout = config.DialTimeout;
  transport.tls_handshake_timeout = config.TlsHandshakeTimeout;
  transport.request_timeout = config.RequestTimeout;
  // Zero keeps the usual default of two idle connections per host.
  if (config.MaxIdleConnsPerHost > 0) {
    // Capped while still 64 bits wide, so the cast to int cannot overflow.
    transport.max_idle_conns_per_host = static_cast<int>(std::min<int64_t>(config.MaxIdleConnsPerHost, 1 << 20));
  }
  // Without a TLS record the transport keeps its own default settings.
  if (config.TLSClientConfig) transport.tls = *config.TLSClientConfig;
  Result<std::shared_ptr<http::Client>> made = http::Client::New(std::move(transport));
  if (!made.ok()) {
    klog::Errorf("failed creating HTTP client: %s", made.error());
    return nullptr;
  }
  auto plain = std::make_shared<PlainHttpClient>(std::move(*made));
  std::shared_ptr<const BaseHttpClient> chosen;
  // Tested first, so root authentication wins when both flags are set.
  if (config.UseRootTokenAuthentication) {
    chosen = NewRootInUserContextHttpClient(plain, config.RootToken);
    klog::V(3).Info("New RootInUserContextHttpClient has been created");
  } else if (config.UseAPIKeyAuthentication) {
    Result<std::shared_ptr<ApiKeyHttpClient>> apiKey = NewApiKeyHttpClient(config.APIKeyId, config.APIKeyString, plain);
    // No fallback to the plain client, which would send requests without the configured
    // authentication.
    if (!apiKey.ok()) {
      klog::Errorf("failed creating API Key HTTP Client.Error: %s", apiKey.error());
      return nullptr;
    }
    chosen = std::move(*apiKey);
    klog::V(3).Info("New ApiKeyHttpClient has been created");
  } else {
    chosen = std::move(plain);
    klog::V(3).Info("New plain HTTP client has been created");
  }
  return std::make_shared<KopaHttpClient>(std::move(chosen));
}

// Makes a new client on each call, unlike the getters below, which keep theirs.
std::shared_ptr<KopaHttpClient> GetNewDefaultClient() {
  klog::V(3).Info("Creating New Default Client...\n");
  Result<KopaHTTPClientConfig> config = GetClientConfiguration();
  if (!config.ok()) {
    klog::Errorf("failed getting client configuration: %s", config.error());
    return nullptr;
  }
  return GetClient(*config);
}

namespace {

// One client made on first use and kept for the life of the process; a first
// use that makes none leaves it empty for good.
class ClientSingleton {
 public:
  std::shared_ptr<KopaHttpClient> Get(const std::function<std::shared_ptr<KopaHttpClient>()>& make) {
    // Callers that arrive during the first use wait for it to finish, so client_ can then be read
    // without a lock.
    std::call_once(once_, [&] { client_ = make(); });
    return client_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<KopaHttpClient> client_;
};

// Each holder builds its own client with its own transport, so the four do not share idle
// connections.
ClientSingleton registryClient;
ClientSingleton registryStreamingClient;
ClientSingleton logAgentClient;
ClientSingleton eventLogClient;

// GetClient of the stored record, adjusted; null when none is stored.
std::shared_ptr<KopaHttpClient> FromStoredRecord(const std::function<void(KopaHTTPClientConfig&)>& adjust = {}) {
  Result<KopaHTTPClientConfig> config = GetClientConfiguration();
  if (!config.ok()) {
    klog::Errorf("failed getting client configuration: %s", config.error());
    return nullptr;
  }
  // Changes a local copy; the stored record and the other clients stay as they are.
  if (adjust) adjust(*config);
  return GetClient(*config);
}

}  // namespace

std::shared_ptr<KopaHttpClient> GetRegistryClient() {
  return registryClient.Get([] {
    klog::V(3).Info("Creating Registry HTTP Client...\n");
    return GetNewDefaultClient();
  });
}

std::shared_ptr<KopaHttpClient> GetRegistryStreamingClient() {
  return registryStreamingClient.Get([] {
    klog::V(3).Info("Creating Registry Streaming HTTP Client...\n");
    // Only the streaming client has its request timeout set to zero; its dial and TLS handshake
    // timeouts stay as stored.
    return FromStoredRecord([](KopaHTTPClientConfig& c) { c.RequestTimeout = std::chrono::nanoseconds(0); });
  });
}

std::shared_ptr<KopaHttpClient> GetLogAgentClient() {
  return logAgentClient.Get([] {
    klog::V(3).Info("Creating Log Agent HTTP Client...\n");
    return FromStoredRecord();
  });
}

std::shared_ptr<KopaHttpClient> GetEventLogClient() {
  return eventLogClient.Get([] {
    klog::V(3).Info("Creating Event Log HTTP Client...\n");
    return FromStoredRecord();
  });
}

}  // namespace kopa::http_clients
