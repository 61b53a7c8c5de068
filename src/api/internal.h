// Helpers the handler files of the package share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "auth/user.h"
#include "internal/handlers/json_body.h"
#include "klog/bounded.h"
#include "platform/gotext/json.h"
#include "response/response.h"

namespace kopa::api::detail {

inline constexpr std::string_view kGroupsDisabled = "node groups feature is not enabled";

// The first value of the query parameter, "" when missing.
inline std::string queryValue(const http::Request& r, std::string_view key) { return r.Query().Get(key); }

inline std::shared_ptr<const auth::User> caller(const http::Request& r) { return auth::UserFromContext(r.context()); }

inline void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// 200 {"status":"OK","message":""}.
inline void ok(http::ResponseWriter& w) { response::WriteEnvelope(w, 200, response::kStatusOK, ""); }

// 200 with body as the envelope's body.
template <class T>
void success(http::ResponseWriter& w, const T& body, std::source_location loc = std::source_location::current()) {
  response::Success(w, body, 200, loc);
}

// A large answer made in pieces of about 64 KiB rather than one string: it
// grows without being copied, and the server's own buffering holds one piece
// at a time when it goes out.
class Pieces {
 public:
  void Append(std::string_view text);
  // Writes every piece in turn; stops when the client has gone.
  void WriteTo(http::ResponseWriter& w) const;

 private:
  std::vector<std::string> pieces_;
};

// The start of a success envelope whose body the caller appends, and its end.
inline constexpr std::string_view kEnvelopeHead = R"({"status":"OK","message":"","body":)";
inline constexpr std::string_view kEnvelopeTail = "}\n";

// The record as a log line shows it: Go's %+v form with scripts and
// passwords hidden, cut to the bound of request text.
template <class T>
std::string logged(T record) {
  constexpr std::string_view hidden = "[REDACTED]";
  if constexpr (requires { record.Script; }) {
    if (record.Script) record.Script = std::string(hidden);
  }
  if constexpr (requires { record.VncPassword; }) {
    if (record.VncPassword) record.VncPassword = std::string(hidden);
  }
  return klog::BoundedRecord(record);
}

}  // namespace kopa::api::detail
