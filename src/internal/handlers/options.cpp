/*
 * Joins the allowed methods into one header value when the handler is made; the handler captures
 * that string, so the caller's vector need not outlive the call and requests build nothing anew.
 */
#include "internal/handlers/options.h"

namespace kopa::handlers {

namespace http = platform::http;

http::Handler NewOptionsHandler(const std::vector<std::string>& methods) {
  std::string allowed = "OPTIONS";
  for (const std::string& method : methods) allowed += ", " + method;
  return [allowed](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Access-Control-Allow-Methods", allowed);
    w.Header().Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    w.Header().Set("Access-Control-Request-Headers", "origin, content-type");
    w.WriteHeader(200);
  };
}

}  // namespace kopa::handlers
