/*
 * Holds the two shared argument errors, the messages built on them, and the JSON text of a reply
 * envelope, which the writers in the header send as it stands.
 */
#include "response/response.h"

namespace kopa::response {

const Error& ErrMissingRequiredArgument() {
  static const Error err = NewError("missing required argument");
  return err;
}

const Error& ErrFailedToParseJson() {
  static const Error err = NewError("failed to parse json");
  return err;
}

std::string MsgMissingRequiredArgument(std::string_view argument) {
  return gotext::Sprintf("%s: %s", ErrMissingRequiredArgument(), argument);
}

std::string MsgFailedToParseJson(const Error& err) {
  return gotext::Sprintf("%s: %s", ErrFailedToParseJson(), err);
}

std::string EnvelopeJson(std::string_view status, std::string_view message, std::optional<std::string_view> rawBody) {
  std::string out = "{\"status\":";
  gotext::detail::AppendJsonString(out, status);
  out += ",\"message\":";
  gotext::detail::AppendJsonString(out, message);
  // The body goes in unchanged, so it must already be JSON text; nullopt leaves the key out, while
  // an empty message is still written.
  if (rawBody) {
    out += ",\"body\":";
    out += *rawBody;
  }
  out += "}\n";
  return out;
}

}  // namespace kopa::response
