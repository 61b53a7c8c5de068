// The request steps every registry call shares.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/gotext/json.h"
#include "platform/http/client.h"
#include "registry/registry.h"

namespace kopa::registry::detail {

namespace http = platform::http;

// Answers are read whole into memory up to this size (tests may set another
// through testing::SetMaxAnswerBytes); the file and log proxies stream theirs
// instead.
inline constexpr size_t kMaxAnswerBytes = 64 << 20;
size_t MaxAnswerBytes();

// An answer with its body read to the end (or the error that ended reading).
struct Answer {
  int status = 0;
  Result<std::string> body = std::string();
};

// The request, or why it cannot be built (the URL does not parse).
Result<http::ClientRequest> BuildRequest(const Context& ctx, std::string method, std::string url,
                                         ForwardedBody body = {});
// Sends with the registry client and reads the answer to its end; an error
// means no answer arrived.
Result<Answer> Send(http::ClientRequest request);

Error ToError(const Answer& answer);

// Decodes the answer's body as an envelope; a body that could not be read
// counts as undecodable.
template <class T>
Error DecodeEnvelope(const Answer& answer, response::Response<T>& out) {
  if (!answer.body.ok()) return answer.body.error();
  return gotext::DecodeJson(*answer.body, out);
}

// "failed to build registry request: %w"
Error BuildFailed(const Error& cause);

}  // namespace kopa::registry::detail
