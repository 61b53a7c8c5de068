// The JSON envelope of every REST, queue and authentication reply, and the
// writers of the failure replies.
//
// The writers work on any response writer with WriteHeader(int) and
// Write(std::string_view), such as the HTTP layer's ResponseWriter. The
// content type is the routers' to set.
#pragma once

#include <concepts>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "klog/klog.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/etcd/errors.h"
#include "platform/gotext/json.h"

namespace kopa::response {

inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusFail = "FAIL";

struct Response {
  static constexpr std::string_view kGoName = "Response";
  std::string Status;   // "OK" or "FAIL"
  std::string Message;  // written also when empty
  gotext::JsonValue Body;  // null: absent (Go's nil interface{})

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
  const gotext::JsonValue& GetBody() const { return Body; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", self.Status, {.json = "status"});
    v("Message", self.Message, {.json = "message"});
    v("Body", self.Body, {.json = "body", .omitempty = true});
  }
};

const Error& ErrMissingRequiredArgument();  // "missing required argument"
const Error& ErrFailedToParseJson();        // "failed to parse json"

// "missing required argument: <argument>"
std::string MsgMissingRequiredArgument(std::string_view argument);
// "failed to parse json: <err's text>"
std::string MsgFailedToParseJson(const Error& err);

// The envelope as JSON followed by a line break; rawBody, when given, is
// the JSON text of the body.
std::string EnvelopeJson(std::string_view status, std::string_view message,
                         std::optional<std::string_view> rawBody = std::nullopt);

template <class W>
concept ReplyWriter = requires(W& w, int code, std::string_view data) {
  w.WriteHeader(code);
  w.Write(data);
};

// Writes the status code, then the envelope.
template <ReplyWriter W>
void WriteEnvelope(W& w, int code, std::string_view status, std::string_view message,
                   std::optional<std::string_view> rawBody = std::nullopt) {
  w.WriteHeader(code);
  (void)w.Write(EnvelopeJson(status, message, rawBody));
}

// 500 "Internal server error"; err's text is logged at ERROR first, as from
// the caller's line. A write the store refused for want of space is no fault
// of the server's and passes once the store is cleaned up: 503.
template <ReplyWriter W>
void InternalError(W& w, const Error& err, std::source_location loc = std::source_location::current()) {
  if (!err.ok()) klog::Error(klog::detail::FirstValue(err.Message(), loc));
  if (err.Is(platform::etcd::ErrNoSpace())) {
    return WriteEnvelope(w, 503, kStatusFail, "The store is out of space and refuses writes; try again later");
  }
  WriteEnvelope(w, 500, kStatusFail, "Internal server error");
}

// A success reply with body as its result (status 200 unless given). A body
// without a JSON form is an internal error.
template <ReplyWriter W, class T>
void Success(W& w, const T& body, int code = 200, std::source_location loc = std::source_location::current()) {
  Result<std::string> raw = gotext::MarshalJson(body);
  if (!raw.ok()) return InternalError(w, raw.error(), loc);
  WriteEnvelope(w, code, kStatusOK, "", std::string_view(*raw));
}

template <ReplyWriter W>
void ClientRequestError(W& w, int status, std::string_view message) {
  WriteEnvelope(w, status, kStatusFail, message);
}

template <ReplyWriter W>
void BadRequest(W& w, std::string_view message) {
  WriteEnvelope(w, 400, kStatusFail, message);
}

template <ReplyWriter W>
void Unauthorized(W& w) {
  WriteEnvelope(w, 401, kStatusFail, "Authentication Required");
}

// An empty message reads "Forbidden".
template <ReplyWriter W>
void Forbidden(W& w, std::string_view message) {
  WriteEnvelope(w, 403, kStatusFail, message.empty() ? std::string_view("Forbidden") : message);
}

template <ReplyWriter W>
void NotFound(W& w, std::string_view message) {
  WriteEnvelope(w, 404, kStatusFail, message);
}

}  // namespace kopa::response
