// Errors of the etcd client. Texts read as Go's etcd client prints them, so the
// layers above can log them unchanged.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kopa::platform::etcd {

// A failed call to the store. Three kinds, told apart by ServerError() and by
// the wrapped cause:
//   - the caller's context ended first: the text is "context deadline exceeded"
//     or "context canceled", and the error wraps ContextDeadlineExceeded() or
//     ContextCanceled(), so err.Is(ContextDeadlineExceeded()) finds a
//     client-side deadline anywhere in a chain;
//   - the server answered with an "etcdserver: ..." status: the text is the
//     server's message ("etcdserver: request timed out", ...), ServerError()
//     is true;
//   - any other gRPC failure: "rpc error: code = Unavailable desc = ...".
class RpcError : public ErrorNode {
 public:
  RpcError(grpc::StatusCode code, std::string text, bool server_error, Error cause = {})
      : code_(code), text_(std::move(text)), server_error_(server_error), cause_(std::move(cause)) {}

  grpc::StatusCode code() const { return code_; }
  // True when the etcd server itself reported the error.
  bool ServerError() const { return server_error_; }

  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  // Go's types: rpctypes.EtcdError, context.deadlineExceededError,
  // *errors.errorString (context canceled), *status.Error.
  std::string TypeName() const override;

 private:
  grpc::StatusCode code_;
  std::string text_;
  bool server_error_;
  Error cause_;
};

// "etcdserver: requested lease not found": a lease that expired or was
// revoked. Returned by Revoke/TimeToLive of an unknown lease and by
// KeepAliveOnce when the server answers TTL 0; test with err.Is(...).
const Error& ErrLeaseNotFound();

// "etcdserver: mvcc: required revision has been compacted".
const Error& ErrCompacted();

// "etcdserver: mvcc: database space exceeded": a write refused while the
// store's space alarm is raised.
const Error& ErrNoSpace();

// "grpc: the client connection is closing": any call after Client::Close.
const Error& ErrClientClosed();

// True when err (or a cause) is the expiry of the caller's own deadline.
inline bool IsClientDeadline(const Error& err) { return err.Is(ContextDeadlineExceeded()); }

// The gRPC status code of the first RpcError in err's chain, or OK when none.
grpc::StatusCode ErrorCode(const Error& err);

// True when err holds an error that the etcd server itself reported
// (Go's rpctypes.EtcdError).
bool IsServerError(const Error& err);

// Go's name of a gRPC status code ("Unavailable", "DeadlineExceeded", ...).
std::string GoCodeName(grpc::StatusCode code);

}  // namespace kopa::platform::etcd
