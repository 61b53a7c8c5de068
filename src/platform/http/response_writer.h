// The handler side of a response (Go's http.ResponseWriter) and the small
// helpers Go's net/http offers on top of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace kopa::platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send. Changes after WriteHeader are not sent
  // (trailers are not supported).
  virtual http::Header& Header() = 0;
  // Sends the status line and header fields. Only the first call counts; a
  // later one is reported to the server's log and ignored. Codes outside
  // 100..999 are a programming fault (std::invalid_argument).
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, first calling WriteHeader(200) if nothing was written.
  // Fails when the status forbids a body, when more than a declared
  // Content-Length is written, or when the client has gone away.
  virtual Error Write(std::string_view data) = 0;
  // True once the status is fixed (WriteHeader called, or implied by a Write
  // or Flush): from then on another status can no longer be sent.
  virtual bool HeaderWritten() const = 0;
};

// Implemented by writers that can push buffered data to the client at once.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

// Flushes w when it can flush; returns whether it could.
bool Flush(ResponseWriter& w);

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to abort its response (Go's http.ErrAbortHandler): the
// server closes the connection without logging.
struct AbortHandler {};

// Go's http.Error: a plain-text answer of text and a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// Go's http.NotFound: 404 "404 page not found\n".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect: a relative target is made absolute against the request
// path and cleaned; GET gets a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code);

// Go's html.EscapeString as net/http uses it: & < > " '.
std::string HtmlEscape(std::string_view s);

}  // namespace kopa::platform::http
