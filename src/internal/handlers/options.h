// The answer to CORS preflight requests (method OPTIONS), shared by every
// router that registers preflight routes.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response_writer.h"

namespace kopa::handlers {

// Answers every request with 200, no body, and the headers
// "Access-Control-Allow-Methods" ("OPTIONS" and methods, in that order,
// joined by ", "), "Access-Control-Allow-Headers" and
// "Access-Control-Request-Headers".
platform::http::Handler NewOptionsHandler(const std::vector<std::string>& methods);

}  // namespace kopa::handlers
