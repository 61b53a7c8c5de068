/*
 * Turns a task into storable text and back, and sets up the type names this needs. Encode writes
 * the task to a typed stream and then to Base64; Decode undoes the two steps in reverse order.
 * Both call RegisterTypes first, because the stream identifies the concrete message behind the
 * Task interface by its registered name. An empty text and a null task stand for each other in
 * both directions.
 */
#include "cent_common/task_codec.h"

#include <mutex>

#include "cent_common/errors.h"
#include "cent_common/messages.h"
#include "cent_common/queue_requests.h"
#include "platform/gob/gob.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "response/response.h"

namespace kopa::cent_common {

void RegisterTypes() {
  static std::once_flag once;
  // Threads that arrive while the first call is still registering wait for it to finish, so none
  // goes on with a half-filled table.
  std::call_once(once, [] {
    // In the order of the system's registration table; the queue registers
    // its own records.
    gob::Register<response::Response>("*response.Response");
    gob::Register<std::shared_ptr<Task>>("*cent_common.Task");
    // The second type argument is the interface the concrete type is held through: Task for
    // messages, ErrorNode for errors. A new message that has to pass through Encode and Decode
    // needs its own line here.
    gob::Register<StartVmRequest, Task>("*cent_common.StartVmRequest");
    gob::Register<StartVmResponse, Task>("*cent_common.StartVmResponse");
    gob::Register<RestartVmRequest, Task>("*cent_common.RestartVmRequest");
    gob::Register<RestartVmResponse, Task>("*cent_common.RestartVmResponse");
    gob::Register<TerminateVmRequest, Task>("*cent_common.TerminateVmRequest");
    gob::Register<TerminateVmResponse, Task>("*cent_common.TerminateVmResponse");
    gob::Register<CancelPullTemplateRequest, Task>("*cent_common.CancelPullTemplateRequest");
    gob::Register<CancelPullTemplateResponse, Task>("*cent_common.CancelPullTemplateResponse");
    gob::Register<StatusUpdate, Task>("*cent_common.StatusUpdate");
    gob::Register<NodeStatusUpdate, Task>("*cent_common.NodeStatusUpdate");
    gob::Register<NodeUnregister, Task>("*cent_common.NodeUnregister");
    gob::Register<PullTemplateRequest, Task>("*cent_common.PullTemplateRequest");
    gob::Register<PullTemplateResponse, Task>("*cent_common.PullTemplateResponse");
    gob::Register<AgentError, ErrorNode>("*cent_common.AgentError");
    gob::Register<ScriptError, ErrorNode>("*cent_common.ScriptError");
    gob::Register<RequestProgressUpdate, Task>("*cent_common.RequestProgressUpdate");
    gob::Register<NodeConfigRequest, Task>("*cent_common.NodeConfigRequest");
    gob::Register<NodeConfigResponse, Task>("*cent_common.NodeConfigResponse");
    gob::Register<TemplateMissingError, ErrorNode>("*cent_common.TemplateMissingError");
    gob::Register<WrongStateError, ErrorNode>("*cent_common.WrongStateError");
    gob::Register<ReserveRequest>("*cent_common.ReserveRequest");
    gob::Register<PostRequest>("*cent_common.PostRequest");
    gob::Register<PKGInstallRequest, Task>("*cent_common.PKGInstallRequest");
    gob::Register<PKGInstallResponse, Task>("*cent_common.PKGInstallResponse");
    gob::Register<SaveImageRequest, Task>("*cent_common.SaveImageRequest");
    gob::Register<SaveImageResponse, Task>("*cent_common.SaveImageResponse");
    gob::Register<SaveImageProgress, Task>("*cent_common.SaveImageProgress");
    gob::Register<WrapperError, ErrorNode>("*cent_common.WrapperError");
    // The option types go under their full import path without a leading star, here
    // "kopa/cent_common/opts.PortForwardingOverride".
    gob::Register<opts::PortForwardingOverride>(std::string(kOptsImportPath) + ".PortForwardingOverride");
    gob::Register<opts::PortForwarding>(std::string(kOptsImportPath) + ".PortForwarding");

    // This list is longer than the set of errors named for the stream above: the HTTP, validation,
    // access and configuration errors are registered for JSON only.
    gotext::RegisterJsonError<AgentError>();
    gotext::RegisterJsonError<ScriptError>();
    gotext::RegisterJsonError<WrapperError>();
    gotext::RegisterJsonError<TemplateMissingError>();
    gotext::RegisterJsonError<HTTPNotFoundError>();
    gotext::RegisterJsonError<HTTPError>();
    gotext::RegisterJsonError<HTTPClientRequestError>();
    gotext::RegisterJsonError<WrongStateError>();
    gotext::RegisterJsonError<ValidationError>();
    gotext::RegisterJsonError<AccessDeniedError>();
    gotext::RegisterJsonError<ConfigurationError>();
  });
}

Result<std::string> Encode(const std::shared_ptr<Task>& task) {
  if (!task) return std::string();
  RegisterTypes();
  // The shared_ptr<Task> itself is passed, not the concrete message, so the stream holds an
  // interface value, which is what Decode reads back.
  auto stream = gob::Encode(task);
  if (!stream.ok()) return stream.error();
  return gotext::Base64Encode(*stream);
}

Result<std::shared_ptr<Task>> Decode(std::string_view text) {
  // Success with a null pointer: callers must test the pointer as well as ok() before using the
  // task.
  if (text.empty()) return std::shared_ptr<Task>();
  RegisterTypes();
  auto stream = gotext::Base64Decode(text);
  if (!stream.ok()) return stream.error();
  std::shared_ptr<Task> task;
  if (Error err = gob::Decode(*stream, task); !err.ok()) return err;
  return task;
}

}  // namespace kopa::cent_common
