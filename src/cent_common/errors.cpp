/*
 * Holds the message texts that are put together from fields, and the factories that wrap a typed
 * node in an Error. Each factory moves its string into the node, and the concrete type stays
 * findable through Error::As.
 */
#include "cent_common/errors.h"

namespace kopa::cent_common {

std::string WrapperError::Message() const { return Text + " (" + Type + ")"; }

std::string TemplateMissingError::Message() const { return "template " + TemplateRequested + " was not found"; }

std::string ErrNodeNotFound::Message() const { return "node " + nodeId + " not found"; }

Error NewValidationError(std::string message) { return MakeError<ValidationError>(std::move(message)); }
Error NewAccessDeniedError(std::string message) { return MakeError<AccessDeniedError>(std::move(message)); }
Error NewHTTPNotFoundError(std::string message) { return MakeError<HTTPNotFoundError>(std::move(message)); }
Error NewHTTPError(std::string message) { return MakeError<HTTPError>(std::move(message)); }
// The status is kept beside the text and does not appear in Message(); callers read it with
// GetStatusCode().
Error NewHTTPClientRequestError(std::string message, int64_t status_code) {
  return MakeError<HTTPClientRequestError>(std::move(message), status_code);
}
Error NewErrorNodeNotFound(std::string node_id) { return MakeError<ErrNodeNotFound>(std::move(node_id)); }

}  // namespace kopa::cent_common
