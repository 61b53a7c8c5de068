/*
 * Talks to the image registry over HTTP and turns its JSON envelopes into templates, lists, status
 * and disk records. Each call builds a URL from the address, takes it through BuildRequest, Send
 * and DecodeEnvelope, and then judges the envelope's status, in some calls together with the HTTP
 * one. Some calls report failure as an error, others as nullopt. The template list may first ask
 * isRegistryV2, whose cached answer is shared by the process under one lock, to choose between the
 * two list formats.
 */
#include "registry/registry.h"

#include <atomic>
#include <mutex>

#include "cent_common/errors.h"
#include "eventLog/eventLog.h"
#include "http_clients/http_clients.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/base/clock.h"
#include "platform/gotext/print.h"
#include "platform/http/url.h"
#include "registry/internal.h"
#include "registry/testing.h"

namespace kopa::registry {

using gotext::Errorf;
using gotext::Sprintf;

bool Template::HasTag(std::string_view tag) const {
  for (const auto& v : Versions) {
    if (v && v->Tag == tag) return true;
  }
  return false;
}

bool Template::HasVersionNumber(uint64_t number) const {
  for (const auto& v : Versions) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615 and match that
    // number.
    if (v && v->Number >= 0 && static_cast<uint64_t>(v->Number) == number) return true;
  }
  return false;
}

Error NewErrRegistryForbidden(std::string_view message) {
  return MakeError<ErrRegistryForbidden>("registry forbidden: " + std::string(message));
}

namespace detail {

namespace {
std::atomic<size_t> maxAnswerBytes{kMaxAnswerBytes};
}  // namespace

// Relaxed is enough, as the number is used alone and orders no other data.
size_t MaxAnswerBytes() { return maxAnswerBytes.load(std::memory_order_relaxed); }

Result<http::ClientRequest> BuildRequest(const Context& ctx, std::string method, std::string url,
                                         ForwardedBody body) {
  // The parse is only a check; the request keeps the URL text as given.
  if (Result<http::URL> parsed = http::ParseRequestURI(url); !parsed.ok()) return parsed.error();
  http::ClientRequest request;
  request.context = ctx;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body.body);
  request.content_length = body.contentLength;
  return request;
}

Result<Answer> Send(http::ClientRequest request) {
  std::shared_ptr<http_clients::KopaHttpClient> client = http_clients::GetRegistryClient();
  if (!client) return NewError("the registry HTTP client is not available");
  Result<http::ClientResponse> response = client->Do(std::move(request));
  if (!response.ok()) return response.error();
  // A failed body read stays inside Answer, so the caller still gets the status code.
  return Answer{response->status_code, http::ReadAnswer(response->body(), MaxAnswerBytes())};
}

// Turns an answer the caller has already judged a failure into an error. Each case needs the
// registry's message, so a body that cannot be read or decoded wins over the status: a 404 with
// plain text gives the decode error, not a not-found error.
Error ToError(const Answer& answer) {
  if (!answer.body.ok()) return Errorf("failed to read registry response body: %w", answer.body.error());
  response::Response<gotext::JsonValue> envelope;
  if (Error err = gotext::DecodeJson(*answer.body, envelope); !err.ok()) {
    return Errorf("failed to decode registry response %q: %s", klog::Bounded(*answer.body), err);
  }
  const std::string& message = envelope.GetMessage();
  // These two come first because they also lie in the 4xx range. After them 302 or 500 gives
  // NewHTTPError, which is not passed the code, and 409 gives a client request error that is.
  if (answer.status == 404) return cent_common::NewHTTPNotFoundError(message);
  if (answer.status == 403) return NewErrRegistryForbidden(message);
  if (answer.status < 400 || answer.status >= 500) return cent_common::NewHTTPError(message);
  return cent_common::NewHTTPClientRequestError(message, answer.status);
}

Error BuildFailed(const Error& cause) { return Errorf("failed to build registry request: %w", cause); }

}  // namespace detail

using detail::Answer;
using detail::BuildRequest;
using detail::DecodeEnvelope;
using detail::Send;

// For a response not yet read. Reading uses up the body, so the caller cannot read it afterwards.
Error toError(platform::http::ClientResponse& answer) {
  return detail::ToError(
      Answer{answer.status_code, platform::http::ReadAnswer(answer.body(), detail::MaxAnswerBytes())});
}

using platform::http::QueryEscape;

Result<Template> GetTemplate(const Context& ctx, std::string_view address, std::string_view templateId) {
  // Escaping keeps the id a single value: "a&b" becomes "a%26b" instead of starting a second
  // parameter.
  const std::string url = std::string(address) + "/registry/vm?id=" + QueryEscape(templateId);
  // The id comes from a request, and the registry's answer may quote it.
  const std::string shownId = klog::Bounded(templateId);
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "GET", url);
  if (!request.ok()) {
    klog::Errorf("failed to build registry request: %s", klog::Bounded(request.error().Message()));
    return request.error();
  }
  Result<Answer> answer = Send(std::move(*request));
  if (!answer.ok()) {
    klog::Errorf("GetTemplate %s returned with error %s\n", shownId, klog::Bounded(answer.error().Message()));
    return answer.error();
  }
  response::Response<Template> envelope;
  // Decoding comes before the 403 check, so a refusal without a valid envelope is reported as a
  // decode failure.
  if (!DecodeEnvelope(*answer, envelope).ok()) {
    return NewError(Sprintf("GetTemplate %s Failed to decode registry response %s", shownId, klog::Bounded(url)));
  }
  const std::string message = klog::Bounded(envelope.GetMessage());
  if (answer->status == 403) return NewErrRegistryForbidden(message);
  // No HTTP status other than 403 is looked at; the envelope's own status decides.
  if (envelope.GetStatus() == response::kStatusOK) {
    klog::V(2).Infof("GetTemplate: id %s name %s\n", envelope.Body.Id, envelope.Body.Name);
    return std::move(envelope.Body);
  }
  klog::Errorf("GetTemplate %s got response %s: %s", shownId, envelope.GetStatus(), message);
  return NewError(Sprintf("registry returned error response: %s: %s", envelope.GetStatus(), message));
}

namespace {

// Sends a list request and decodes its envelope; nothing after logging a
// failure. name prefixes the log lines.
template <class T>
std::optional<response::Response<T>> FetchList(const Context& ctx, const std::string& url, std::string_view name) {
  // The HTTP status is left aside, and the envelope is returned even if its status is not OK, so
  // the caller must check it.
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "GET", url);
  if (!request.ok()) {
    klog::Errorf("failed to build registry request: %s", request.error());
    return std::nullopt;
  }
  Result<Answer> answer = Send(std::move(*request));
  if (!answer.ok()) {
    klog::Errorf("%s %s returned with error %s\n", name, url, answer.error());
    return std::nullopt;
  }
  response::Response<T> envelope;
  if (!DecodeEnvelope(*answer, envelope).ok()) {
    klog::Errorf("%s: Failed to decode registry response %s\n", name, url);
    return std::nullopt;
  }
  return envelope;
}

}  // namespace

std::optional<std::vector<cent_common::VMListItem>> GetTemplatesList(const Context& ctx, std::string_view address,
                                                                     std::string_view apiVersion,
                                                                     std::optional<std::string_view> search) {
  // Any version but "v1", an empty one included, asks the registry; "v1" skips the probe. A failed
  // probe counts as not v2, and the older list is read. The search text goes only to the v2
  // request.
  if (apiVersion != "v1" && isRegistryV2(ctx, address)) return GetTemplatesListV2(ctx, address, search);
  // Each element names one template: {"<id>": "<name>"}.
  using Entries = std::vector<std::map<std::string, std::string>>;
  std::optional<response::Response<Entries>> envelope =
      FetchList<Entries>(ctx, std::string(address) + "/registry/vm", "GetTemplatesList");
  if (!envelope) return std::nullopt;
  if (envelope->GetStatus() != response::kStatusOK) {
    klog::Errorf("GetTemplatesList: got response %s\n", envelope->GetStatus());
    return std::nullopt;
  }
  klog::V(2).Infof("GetTemplatesList: got %d entries\n", envelope->Body.size());
  std::vector<cent_common::VMListItem> items;
  items.reserve(envelope->Body.size());
  for (const auto& entry : envelope->Body) {
    cent_common::VMListItem item;
    // An empty object still yields a blank item, so the result has as many items as the answer.
    // With several pairs only the one with the smallest key is taken, as the map is sorted.
    if (!entry.empty()) {
      item.Id = entry.begin()->first;
      item.Name = entry.begin()->second;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::vector<cent_common::VMListItem>> GetTemplatesListV2(const Context& ctx, std::string_view address,
                                                                       std::optional<std::string_view> search) {
  std::string url = std::string(address) + "/registry/v2/vm";
  // An engaged but empty search is still sent, as "?search=".
  if (search) url += "?search=" + QueryEscape(*search);
  using Items = std::optional<std::vector<cent_common::VMListItem>>;
  std::optional<response::Response<Items>> envelope = FetchList<Items>(ctx, url, "GetTemplatesListV2");
  if (!envelope) return std::nullopt;
  if (envelope->GetStatus() != response::kStatusOK) {
    klog::Errorf("GetTemplatesListV2: got response %s. Error msg: %s\n", envelope->GetStatus(),
                 envelope->GetMessage());
    return std::nullopt;
  }
  klog::V(2).Infof("GetTemplatesListV2: got %d entries\n", envelope->Body ? envelope->Body->size() : 0);
  // A body without a list returns nullopt, the same value as a failure; an empty list returns an
  // empty vector.
  return std::move(envelope->Body);
}

Result<bool> DeleteTemplate(const Context& ctx, std::string_view address, std::string_view templateId) {
  const std::string url = std::string(address) + "/registry/vm?id=" + QueryEscape(templateId);
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "DELETE", url);
  // A request that cannot be built is folded into the answer, so one message covers both ways of
  // getting none.
  Result<Answer> answer = request.ok() ? Send(std::move(*request)) : Result<Answer>(request.error());
  if (!answer.ok()) return Errorf("DeleteTemplate %s returned with error %w", url, answer.error());
  // The HTTP status is judged first here, so a 404 or 403 with a readable envelope reaches the
  // caller as its own kind of error.
  if (answer->status != 200) return detail::ToError(*answer);
  response::Response<gotext::JsonValue> envelope;
  if (Error err = DecodeEnvelope(*answer, envelope); !err.ok()) {
    return Errorf("DeleteTemplate: Failed to decode registry response %s. error: %w", url, err);
  }
  if (envelope.GetStatus() != response::kStatusOK) {
    return NewError(Sprintf("DeleteTemplate: status %s, msg: %s", envelope.GetStatus(), envelope.GetMessage()));
  }
  // Sent only after the registry has confirmed the deletion.
  eventLog::Send({{"name", "DeleteTemplate"}, {"type", "apiAction"}, {"template_id", std::string(templateId)}});
  return true;
}

std::optional<RegistryStatusResponse> GetRegistryStatus(const Context& ctx, std::string_view address) {
  const std::string url = std::string(address) + "/registry/status";
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "GET", url);
  if (!request.ok()) {
    klog::Errorf("failed to build registry request: %s", request.error());
    return std::nullopt;
  }
  Result<Answer> answer = Send(std::move(*request));
  if (!answer.ok()) return std::nullopt;
  response::Response<RegistryStatusResponse> envelope;
  if (!DecodeEnvelope(*answer, envelope).ok()) {
    klog::Errorf("GetRegistryStatus: Failed to decode registry response %s\n", url);
    return std::nullopt;
  }
  if (envelope.GetStatus() != response::kStatusOK) {
    klog::Errorf("GetRegistryStatus: got response %s\n", envelope.GetStatus());
    return std::nullopt;
  }
  return std::move(envelope.Body);
}

Result<RegistryDiskResponse> GetDiskInfo(const Context& ctx, std::string_view address) {
  const std::string url = std::string(address) + "/registry/disk";
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "GET", url);
  if (!request.ok()) return detail::BuildFailed(request.error());
  Result<Answer> answer = Send(std::move(*request));
  if (!answer.ok()) return Errorf("RegistryDiskInfo %s returned with error %w", url, answer.error());
  response::Response<RegistryDiskResponse> envelope;
  if (Error err = DecodeEnvelope(*answer, envelope); !err.ok()) {
    return Errorf("RegistryDiskInfo: Failed to decode registry response %s. error: %w", url, err);
  }
  if (envelope.GetStatus() != response::kStatusOK) {
    return NewError(Sprintf("RegistryDiskInfo: status %s, msg: %s", envelope.GetStatus(), envelope.GetMessage()));
  }
  return std::move(envelope.Body);
}

Result<std::string> GetApiVersion(const Context& ctx, std::string_view address) {
  const std::string url = std::string(address) + "/registry/apiVersion";
  Result<platform::http::ClientRequest> request = BuildRequest(ctx, "GET", url);
  if (!request.ok()) return detail::BuildFailed(request.error());
  Result<Answer> answer = Send(std::move(*request));
  if (!answer.ok()) return Errorf("GetRegistryApiVersion %s returned with error %w", url, answer.error());
  response::Response<std::map<std::string, std::string>> envelope;
  if (Error err = DecodeEnvelope(*answer, envelope); !err.ok()) {
    return Errorf("GetRegistryApiVersion: Failed to decode registry response %s. error: %w", url, err);
  }
  if (envelope.GetStatus() != response::kStatusOK) {
    return NewError(
        Sprintf("GetRegistryApiVersion: status %s, error: %s", envelope.GetStatus(), envelope.GetMessage()));
  }
  // Looked up with find so that a missing key becomes an error; an empty version string is
  // returned as it is.
  auto version = envelope.Body.find("version");
  if (version == envelope.Body.end()) {
    return NewError(
        Sprintf("GetRegistryApiVersion: response body does not contain 'version' key. Body: %s", envelope.Body));
  }
  return version->second;
}

namespace {

// What the api-version probe learnt, for the whole process.
std::mutex lock;
// Once true it stays so until ResetApiVersionProbe, whatever address is asked about.
bool isApiV2 = false;
// Unix seconds of the last probe that succeeded; zero lies far enough back that a first call on
// the system clock probes.
int64_t lastApiVerCheck = 0;
// Null selects the system clock. The pointer is not owned, so a clock set here must outlive its
// use.
Clock* probeClock = nullptr;

constexpr int64_t kApiVersionRecheckSeconds = 300;

}  // namespace

bool isRegistryV2(const Context& ctx, std::string_view address) {
  // Held across the probe, so that concurrent callers wait for its answer.
  std::lock_guard guard(lock);
  if (isApiV2) return true;
  const int64_t now = (probeClock != nullptr ? *probeClock : SystemClock()).Now().Unix();
  // A negative answer holds for 300 seconds inclusive: after a probe at 1000, calls up to 1300
  // return false from memory and one at 1301 probes again.
  if (now - lastApiVerCheck > kApiVersionRecheckSeconds) {
    Result<std::string> version = GetApiVersion(ctx, address);
    // The check time is left as it was, so the next call probes again at once instead of waiting
    // out the interval.
    if (!version.ok()) {
      klog::Errorf("failed getting registry api version: %s", version.error());
      return false;
    }
    lastApiVerCheck = now;
    isApiV2 = *version == "v2";
  }
  return isApiV2;
}

namespace testing {

// Takes the probe's lock, so it waits for a probe in progress.
void ResetApiVersionProbe(Clock* clock) {
  std::lock_guard guard(lock);
  isApiV2 = false;
  lastApiVerCheck = 0;
  probeClock = clock;
}

// Zero restores the default, 64 << 20 = 67108864 bytes.
void SetMaxAnswerBytes(size_t bytes) { detail::maxAnswerBytes = bytes == 0 ? detail::kMaxAnswerBytes : bytes; }

}  // namespace testing

}  // namespace kopa::registry
