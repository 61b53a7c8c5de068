/*
 * Builds the errors that the handlers tell apart, either as shared values tested with Is or as
 * types tested with As, and words the architecture mismatch.
 */
#include "api/core.h"

#include "platform/gotext/print.h"

namespace kopa::api {

std::string IncompatibleSaveImageArchitecture::Message() const {
  return gotext::Sprintf(
      "can not perform save image due to incompatible architecture. Running instance arch is %s and target template "
      "arch is %s",
      InstanceArch, TemplateArch);
}

const Error& ErrDistributeRequestNotFound() {
  // Built once on first use, even with concurrent callers, and shared from then on.
  static const Error err = NewError("distribute request not found");
  return err;
}

const Error& ErrNoNodesToDistribute() {
  static const Error err = NewError("no nodes to distribute to");
  return err;
}

Error NewNotFoundError(std::string message) { return MakeError<NotFoundError>(std::move(message)); }

Error NewUnexpectedStateError(std::string message) { return MakeError<UnexpectedStateError>(std::move(message)); }

// Takes the bare id and not a message: "g7" gives "No such group g7".
Error NewNoSuchGroupError(std::string groupId) { return MakeError<NoSuchGroupError>("No such group " + groupId); }

}  // namespace kopa::api
