/*
 * Turns REST calls on API keys into calls on the key manager. Each handler sets the headers, reads
 * its input, logs a bounded form of it and checks the id before the manager is called. Create and
 * update also turn the ttl into nanoseconds and refuse groups the caller does not hold; the caller
 * is read from the request context, so whatever is mounted in front has to put it there. The
 * handlers keep nothing between calls and share only the manager.
 */
#include "api/apikey/apikey.h"

#include <algorithm>
#include <limits>

#include "auth/authorization/group/group.h"
#include "auth/user.h"
#include "internal/handlers/json_body.h"
#include "internal/handlers/options.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/gotext/nonnil.h"
#include "platform/gotext/print.h"
#include "response/response.h"

namespace kopa::api {
namespace {

// The lifetime as a duration; nothing when seconds do not fit in one.
std::optional<std::chrono::nanoseconds> Lifetime(int64_t seconds) {
  // The largest whole number of seconds whose nanoseconds fit in int64_t is 9223372036; 9223372037
  // is refused. The check comes before the conversion because that multiplication would overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// The first of groups that a caller other than the super user does not
// belong to (compared in lower case, as permission checks read groups).
std::optional<std::string> GroupNotHeld(const std::shared_ptr<const auth::User>& caller,
                                        const std::vector<std::string>& groups) {
  // A null caller goes on to the loop, where it holds nothing, so the first requested group is
  // returned.
  if (caller && caller->IsSuperUser()) return std::nullopt;
  for (const std::string& group : groups) {
    // With own groups "keymakers" and "Ops", a request for "ops" and "admins" gets past "ops" and
    // returns "admins", spelled as the request spelled it.
    bool held = caller && std::any_of(caller->Groups.begin(), caller->Groups.end(), [&](const std::string& own) {
                  return auth::group::LowerName(own) == auth::group::LowerName(group);
                });
    if (!held) return group;
  }
  return std::nullopt;
}

// 400 with the text of a refusal meant for the caller, 500 otherwise.
void Fail(http::ResponseWriter& w, const Error& err, Error logged) {
  // The type of err picks the answer: a UserError, such as the one for an id already taken, sends
  // its own text. Otherwise the caller sees a fixed message, and the details wrapped into logged
  // go to InternalError.
  if (const auto* refusal = err.As<api_keys::UserError>()) return response::BadRequest(w, refusal->Message());
  response::InternalError(w, logged);
}

// Handlers call this first so that refusals carry the headers too. A create answer can hold a
// private key, which no cache may keep.
void SetHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
}

}  // namespace

// Uses the rule of the session types, so that ids accepted here and key ids accepted there cannot
// drift apart.
bool validateInputString(std::string_view id) { return auth::sessions::types::IsValidKeyId(id); }

void apiKeyV1::RegisterRoutes(http::Router& router) const {
  const std::string path = "/" + version + "/apikey";
  // Each route holds its own copy of this object, and with it a share of the manager, so the
  // apiKeyV1 may be a temporary that dies once the routes are set.
  auto bind = [self = *this](void (apiKeyV1::*method)(http::ResponseWriter&, http::Request&) const) {
    return [self, method](http::ResponseWriter& w, http::Request& r) { (self.*method)(w, r); };
  };
  router.Path(path).Methods({"POST"}).Name("create_api_key").SetHandler(bind(&apiKeyV1::handleCreateAPIKey));
  router.Path(path).Methods({"PUT"}).Name("update_api_key").SetHandler(bind(&apiKeyV1::handleUpdateAPIKey));
  router.Path(path).Methods({"GET"}).Name("get_api_key").SetHandler(bind(&apiKeyV1::handleGetAPIKey));
  router.Path(path).Methods({"DELETE"}).Name("delete_api_key").SetHandler(bind(&apiKeyV1::handleDeleteAPIKey));
  router.Path(path).Methods({"OPTIONS"}).SetHandler(handlers::NewOptionsHandler({"GET", "POST", "PUT", "DELETE"}));
}

void apiKeyV1::handleCreateAPIKey(http::ResponseWriter& w, http::Request& r) const {
  SetHeaders(w);
  createAPIKeyRequest req;
  // A body past the limit fails here with 413 and malformed JSON with 400, before the manager is
  // called.
  if (Error err = handlers::DecodeJsonBody(r, req, handlers::kMaxStoredJsonBodyBytes); !err.ok()) {
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  klog::V(4).Infof("handleCreateAPIKey: Input: %s", klog::BoundedRecord(req));
  if (!validateInputString(req.Id)) return response::BadRequest(w, "invalid ID: " + klog::Bounded(req.Id));
  // An absent ttl leaves the field at its default 0, so both forms are refused. Update has no such
  // check and passes 0 on.
  if (req.Ttl == 0) return response::BadRequest(w, "missing TTL");
  std::optional<std::chrono::nanoseconds> ttl = Lifetime(req.Ttl);
  if (!ttl) return response::BadRequest(w, "invalid TTL");
  // Without this a caller could make a key with more rights than their own and log in with it.
  if (auto group = GroupNotHeld(auth::UserFromContext(r.context()), req.Groups)) {
    return response::Forbidden(w, gotext::Sprintf("cannot give group %q to an api key", *group));
  }
  if (!req.PublicKey.empty()) {
    auto der = gotext::Base64Decode(req.PublicKey);
    if (!der.ok())
      return response::BadRequest(w, gotext::Sprintf("failed decoding base64 public key input: %v", der.error()));
    auto key = platform::crypto::ParsePKIXPublicKey(*der);
    if (!key.ok()) return response::BadRequest(w, gotext::Sprintf("failed decoding public key input: %v", key.error()));
    // A key that parses but is of another kind, such as EC, comes back as a null pointer and not
    // as an error, so this test must come before the dereferences below.
    if (!*key) return response::BadRequest(w, "public key not in RSA");
    // Parsing alone lets through a 1024-bit modulus or an exponent of 3; they are refused here.
    if (Error weak = platform::crypto::CheckRsaPublicKey(**key); !weak.ok()) {
      return response::BadRequest(w, "public key not accepted: " + weak.Message());
    }
    if (Error err = manager->CreateAPIKeyWithPublicKey(req.Id, req.Groups, *ttl, **key); !err.ok()) {
      return Fail(w, err,
                  gotext::Errorf("failed to create api with public key for %s: %w", klog::BoundedRecord(req), err));
    }
    // The caller already has the private half, so this answer carries no body.
    return response::WriteEnvelope(w, 200, response::kStatusOK, "");
  }
  auto key = manager->CreateAPIKey(req.Id, req.Groups, *ttl);
  if (!key.ok()) {
    return Fail(w, key.error(),
                gotext::Errorf("failed to create api key for %s: %w", klog::BoundedRecord(req), key.error()));
  }
  // The body is the PKCS #1 DER in Base64, the very text that NewAPIKeyClient takes to log in.
  auto der = platform::crypto::MarshalPKCS1PrivateKey(*key);
  if (!der.ok()) return response::InternalError(w, der.error());
  response::Success(w, gotext::Base64Encode(*der));
}

void apiKeyV1::handleUpdateAPIKey(http::ResponseWriter& w, http::Request& r) const {
  SetHeaders(w);
  updateAPIKeyRequest req;
  if (Error err = handlers::DecodeJsonBody(r, req, handlers::kMaxStoredJsonBodyBytes); !err.ok()) {
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  klog::V(4).Infof("handleUpdateAPIKey: Input: %s", klog::BoundedRecord(req));
  if (!validateInputString(req.Id)) return response::BadRequest(w, "invalid ID: " + klog::Bounded(req.Id));
  std::optional<std::chrono::nanoseconds> ttl = Lifetime(req.Ttl);
  if (!ttl) return response::BadRequest(w, "invalid TTL");
  // The same rule as for create, or an update could raise a key past its editor's own groups.
  if (auto group = GroupNotHeld(auth::UserFromContext(r.context()), req.Groups)) {
    return response::Forbidden(w, gotext::Sprintf("cannot give group %q to an api key", *group));
  }
  // The groups given replace the key's old ones. An error here answers 500, for an unknown id too.
  if (Error err = manager->UpdateAPIKey(req.Id, req.Groups, *ttl); !err.ok()) {
    return response::InternalError(
        w, gotext::Errorf("failed to update api key for %s: %w", klog::BoundedRecord(req), err));
  }
  response::WriteEnvelope(w, 200, response::kStatusOK, "");
}

void apiKeyV1::handleGetAPIKey(http::ResponseWriter& w, http::Request& r) const {
  SetHeaders(w);
  const std::string id = r.Query().Get("id");
  klog::V(4).Info("handleGetAPIKey: Id: ", klog::Bounded(id));
  // An absent id reads as empty and lists all keys, so only a given id is checked.
  if (!id.empty() && !validateInputString(id)) return response::BadRequest(w, "invalid ID: " + klog::Bounded(id));
  auto keys = manager->GetAPIKeys(id, r.context());
  if (!keys.ok()) {
    return response::InternalError(w, gotext::Errorf("handleGetAPIKey: failed retrieving api keys: %s", keys.error()));
  }
  // An unknown id is no error: it finds nothing, and NonNil makes the body [] rather than null.
  response::Success(w, gotext::NonNil<std::vector<api_keys::types::APIKey>>(std::move(*keys)));
}

void apiKeyV1::handleDeleteAPIKey(http::ResponseWriter& w, http::Request& r) const {
  SetHeaders(w);
  deleteAPIKeyRequest req;
  // The body holds only an id, so the decoder's default limit stands, and a body error answers 400
  // whatever its kind.
  if (Error err = handlers::DecodeJsonBody(r, req); !err.ok())
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  klog::V(4).Infof("handleDeleteAPIKey: Input: %s", klog::BoundedRecord(req));
  if (!validateInputString(req.Id)) return response::BadRequest(w, "invalid ID: " + klog::Bounded(req.Id));
  if (Error err = manager->DeleteAPIKey(req.Id); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("handleDeleteAPIKey: failed deleting api key: %s", err));
  }
  response::WriteEnvelope(w, 200, response::kStatusOK, "");
}

}  // namespace kopa::api
