/*
 * Supplies the client's fixed errors and answers questions about an error: its Go type, its status
 * code and whether the server reported it. The fixed errors are built on first use and handed out
 * by reference, so callers share one value to test against. The questions about code and origin
 * search the chain for an RpcError and have a plain answer when there is none.
 */
#include "platform/etcd/errors.h"

namespace kopa::platform::etcd {

std::string RpcError::TypeName() const {
  // The server flag is tested first, so a server error keeps its type even when it also wraps a
  // context error.
  if (server_error_) return "rpctypes.EtcdError";
  if (cause_.Is(ContextDeadlineExceeded())) return "context.deadlineExceededError";
  // Go creates context.Canceled with errors.New, hence this type, while its deadline error has a
  // type of its own.
  if (cause_.Is(ContextCanceled())) return "*errors.errorString";
  return "*status.Error";
}

const Error& ErrLeaseNotFound() {
  // A local static is initialised once, even under concurrent first calls, and does not depend on
  // the order in which source files are initialised.
  static const Error err =
      MakeError<RpcError>(grpc::StatusCode::NOT_FOUND, "etcdserver: requested lease not found", true);
  return err;
}

const Error& ErrCompacted() {
  static const Error err = MakeError<RpcError>(grpc::StatusCode::OUT_OF_RANGE,
                                               "etcdserver: mvcc: required revision has been compacted", true);
  return err;
}

const Error& ErrNoSpace() {
  static const Error err = MakeError<RpcError>(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                               "etcdserver: mvcc: database space exceeded", true);
  return err;
}

// The client raises this one itself, so IsServerError is false for it although it carries a gRPC
// code.
const Error& ErrClientClosed() {
  static const Error err =
      MakeError<RpcError>(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing", false);
  return err;
}

grpc::StatusCode ErrorCode(const Error& err) {
  const RpcError* rpc = err.As<RpcError>();
  // OK also comes back for a failure that holds no RpcError, so it must not be read as success.
  return rpc ? rpc->code() : grpc::StatusCode::OK;
}

bool IsServerError(const Error& err) {
  const RpcError* rpc = err.As<RpcError>();
  return rpc && rpc->ServerError();
}

std::string GoCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A value outside the enum stays readable: 42 gives "Code(42)".
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

}  // namespace kopa::platform::etcd
