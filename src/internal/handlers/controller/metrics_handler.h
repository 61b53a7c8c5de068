// The router middleware that times every request by method, matched route
// pattern and status into the HTTP request histogram.
#pragma once

#include "platform/http/response_writer.h"

namespace kopa::handlers::controller {

// Observes, in seconds, how long next took, on HttpApiRequestDurationHist
// with the labels method, the matched route's whole path template (a prefix
// route's prefix) and the status next sent (200 when it set none). A handler
// that throws is observed too, and its exception goes on.
platform::http::Handler MetricsHandler(platform::http::Handler next);

}  // namespace kopa::handlers::controller
