// The open hand and shake routes.
#include "cent_common/handshake.h"
#include "internal/handlers/json_body.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"
#include "response/response.h"
#include "tap/tap.h"

namespace kopa::tap {
namespace {

namespace http = platform::http;

// 400 with the text of a refusal meant for the caller, 500 otherwise.
void Fail(http::ResponseWriter& w, const Error& err, Error logged) {
  // Refusals such as "key expired" or "token does not exist" come from Manager as a UserError, and
  // their text goes to the caller unchanged. For any other error only the wrapped form in logged
  // is passed on.
  if (const auto* refusal = err.As<UserError>()) return response::BadRequest(w, refusal->Message());
  response::InternalError(w, logged);
}

}  // namespace

void APIV1::RegisterRoutes(http::Router& router) const {
  // Each handler captures a copy of this object, so the routes keep working after the registering
  // APIV1 is gone. The copies still share one Manager through the shared_ptr, and so one set of
  // hand counts.
  router.Path("/" + version + "/hand")
      .Methods({"POST"})
      .Name("tap_hand")
      .SetHandler([self = *this](http::ResponseWriter& w, http::Request& r) { self.handleHand(w, r); });
  router.Path("/" + version + "/shake")
      .Methods({"POST"})
      .Name("tap_shake")
      .SetHandler([self = *this](http::ResponseWriter& w, http::Request& r) { self.handleShake(w, r); });
}

void APIV1::handleHand(http::ResponseWriter& w, http::Request& r) const {
  cent_common::HandReqPayload payload;
  if (Error err = handlers::DecodeJsonBody(r, payload); !err.ok())
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  if (klog::V(4).Enabled()) klog::Info("TAP hand: Incoming request body: ", klog::Bounded(gotext::Sprint(payload)));
  // The id becomes a segment of store keys such as "tap/token/<id>/<digest>", so an id like "a/b"
  // has to be refused before the manager builds a key from it.
  if (!auth::sessions::types::IsValidKeyId(payload.Id)) {
    return response::BadRequest(w, gotext::Sprintf("invalid ID: %s", klog::Bounded(payload.Id)));
  }
  auto token = manager->GetToken(payload.Id, http::ClientAddress(r, proxies));
  if (!token.ok()) {
    return Fail(w, token.error(), gotext::Errorf("TAP hand: failed to get token for %+v: %w", payload, token.error()));
  }
  w.WriteHeader(200);
  (void)w.Write(*token);
}

void APIV1::handleShake(http::ResponseWriter& w, http::Request& r) const {
  cent_common::ShakeReqPayload payload;
  if (Error err = handlers::DecodeJsonBody(r, payload); !err.ok())
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  if (!auth::sessions::types::IsValidKeyId(payload.Id)) {
    return response::BadRequest(w, gotext::Sprintf("invalid ID: %s", klog::Bounded(payload.Id)));
  }
  auto data = manager->GetUserData(payload.Id, payload.Secret);
  if (!data.ok()) {
    return Fail(w, data.error(),
                gotext::Errorf("TAP shake: failed to get user data for %s: %w", payload.Id, data.error()));
  }
  auto answer = gotext::EncodeJson(cent_common::ShakeResp{.Id = payload.Id, .Data = std::move(*data)});
  // The challenge was consumed by GetUserData above, so a client that gets a 500 here cannot
  // repeat the shake and has to begin with a new hand.
  if (!answer.ok()) return response::InternalError(w, answer.error());
  w.WriteHeader(200);
  (void)w.Write(*answer);
}

}  // namespace kopa::tap
