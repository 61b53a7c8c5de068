/*
 * Builds the controller's error texts and values. The New functions put a message into its own
 * error type, so that a caller can pick it out by type however deeply it is wrapped, while the Err
 * functions each hand out one shared value to compare against.
 */
#include "controller/errors.h"

#include "platform/gotext/print.h"

namespace kopa::controller {

// %q puts the state in double quotes and escapes it, so a stray space or an odd character stays
// visible.
std::string ErrUnexpectedInstanceState::Message() const {
  return gotext::Sprintf("unexpected instance state %q", state_);
}

std::string IncompatibleSaveImageArchitecture::Message() const {
  return gotext::Sprintf(
      "can not perform save image due to incompatible architecture. Running instance arch is %s and target template "
      "arch is %s",
      InstanceArch, TemplateArch);
}

Error NewNotFoundError(std::string message) { return MakeError<NotFoundError>(std::move(message)); }
Error NewUnexpectedStateError(std::string message) { return MakeError<UnexpectedStateError>(std::move(message)); }
Error NewNoSuchGroupError(const std::string& groupId) { return MakeError<NoSuchGroupError>("No such group " + groupId); }
Error NewOccupiedGroupError(const std::string& nodeId) {
  return MakeError<OccupiedGroupError>("This group is attached to an active node " + nodeId);
}
Error NewBadFallbackError() { return MakeError<BadFallbackError>("Can't fallback to the same group"); }

const Error& ErrAlreadyTerminated() {
  // Built on the first call and kept, so all callers compare with the same object.
  static const Error err = NewError("instance already terminated");
  return err;
}

const Error& ErrDistributeRequestNotFound() {
  static const Error err = NewError("distribute request not found");
  return err;
}

const Error& ErrNoNodesToDistribute() {
  static const Error err = NewError("no nodes to distribute to");
  return err;
}

}  // namespace kopa::controller
