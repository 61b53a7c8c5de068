// The router middleware that times every request by method, route and
// status into the HTTP request histogram.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace kopa::handlers::controller {

// The "url" label of a request: the whole path template of the route that
// matched it, as registered (variables unexpanded, a prefix route's prefix),
// so that the series are bounded by the route table whatever paths callers
// make up. A request that reached the middleware without a route shares one
// empty label.
std::string UrlLabel(const platform::http::Request& r);

// Observes, in seconds, how long next took, on HttpApiRequestDurationHist
// with the labels method, UrlLabel(request) and the status next sent (200
// when it set none). A handler that throws is observed too, and its
// exception goes on.
platform::http::Handler MetricsHandler(platform::http::Handler next);

}  // namespace kopa::handlers::controller
