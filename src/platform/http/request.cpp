/*
 * Builds requests that are usable without a server: a new one already has an empty body, so body()
 * can be dereferenced at once, and NewRequest fills in what a connection would have supplied.
 */
#include "platform/http/request.h"

#include <stdexcept>

namespace kopa::platform::http {

Request::Request() : body_(EmptyBody()), context_(Context::Background()) {}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  auto url = ParseRequestURI(target);
  if (!url.ok()) throw std::invalid_argument("NewRequest: " + url.error().Message());
  r.method = std::move(method);
  r.url = std::move(url).value();
  r.target = std::move(target);
  r.host = r.url.host.empty() ? "example.com" : r.url.host;
  r.remote_addr = "192.0.2.1:1234";
  // The size is read before body is moved from below. Only this member is set; no Content-Length
  // field is added to header.
  r.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) r.set_body(std::make_shared<StringBody>(std::move(body)));
  return r;
}

}  // namespace kopa::platform::http
