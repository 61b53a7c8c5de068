/*
 * Runs REST calls against a router in the same process, without a socket. Serve builds a request
 * from a Call, puts the given user straight into its context and returns what the recorder caught
 * as an Answer.
 */
#include "api/testing/harness.h"

#include "platform/http/recorder.h"
#include "platform/http/request.h"

namespace kopa::api::testing {

http::Router& MountApi(http::Router& root, ControllerApiV1& api) {
  http::Router& router = root.PathPrefix("/api").Subrouter();
  router.Use([](http::Handler next) {
    return [next](http::ResponseWriter& w, http::Request& r) {
      // Set before the handler runs, so a handler can still replace it.
      w.Header().Set("Content-Type", "application/json");
      next(w, r);
    };
  });
  api.RegisterRoutes(router);
  return router;
}

nlohmann::json Answer::json() const {
  if (body.empty()) return nullptr;
  // Malformed text gives a discarded value instead of an exception; message() then answers "",
  // since that value is no object.
  return nlohmann::json::parse(body, nullptr, false);
}

std::string Answer::message() const {
  nlohmann::json j = json();
  return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
}

Answer Serve(const http::Router& router, const Call& call) {
  http::Request r = http::NewRequest(call.method, call.target, call.body);
  if (call.chunked) r.content_length = -1;
  r.header = call.header;
  if (call.user) r.set_context(auth::ContextWithUser(r.context(), *call.user));
  http::ResponseRecorder w;
  router.ServeHTTP(w, r);
  return Answer{w.code, w.sent_header, w.body};
}

}  // namespace kopa::api::testing
