// Calls into the REST API in-process, as the tests of the package make them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api.h"
#include "auth/user.h"
#include "platform/http/header.h"
#include "platform/http/router.h"

namespace kopa::api::testing {

// Mounts the API's routes on a sub-router at "/api" of root, with the JSON
// content type that start-up gives every answer of that router.
http::Router& MountApi(http::Router& root, ControllerApiV1& api);

struct Answer {
  int code = 0;
  http::Header header;
  std::string body;
  // The body as JSON; null when it is none.
  nlohmann::json json() const;
  // The envelope's "message".
  std::string message() const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body = "";
  // The caller the authentication put into the request's context.
  std::optional<auth::User> user = std::nullopt;
  // Read the body as sent without a declared length.
  bool chunked = false;
  http::Header header = {};
};

Answer Serve(const http::Router& router, const Call& call);

}  // namespace kopa::api::testing
