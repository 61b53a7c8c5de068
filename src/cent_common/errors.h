// The typed errors of the shared model: the errors node agents send inside
// task messages, the registry client's HTTP errors and the controller's
// validation, access and state errors. Callers tell them apart with
// Error::As<T>() anywhere in a chain of wrapped causes.
//
// The error text of each type is its Message(); the Go field "Message" of a
// record is the C++ member Text, since Message() is the text operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/gotext/print.h"

namespace kopa::cent_common {

// A node agent's error code; 5 means the request was cancelled on the node.
using AgentErrorCode = int64_t;
inline constexpr AgentErrorCode kAgentErrorCodeCancelled = 5;

class AgentError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "AgentError";
  AgentError() = default;
  AgentError(std::string text, AgentErrorCode code) : Text(std::move(text)), Code(code) {}

  std::string Text;  // Go: Message
  AgentErrorCode Code = 0;

  std::string Message() const override { return Text; }
  std::string TypeName() const override { return "*cent_common.AgentError"; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.Text);
    v("Code", self.Code);
  }
};

class ScriptError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "ScriptError";
  ScriptError() = default;
  explicit ScriptError(AgentError agent) : Agent(std::move(agent)) {}

  AgentError Agent;  // embedded

  std::string Message() const override { return Agent.Text; }
  std::string TypeName() const override { return "*cent_common.ScriptError"; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("AgentError", self.Agent, {.embedded = true});
  }
};

// An error of a kind the agent only names, such as IOError.
class WrapperError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "WrapperError";
  WrapperError() = default;
  WrapperError(std::string text, std::string type) : Text(std::move(text)), Type(std::move(type)) {}

  std::string Text;  // Go: Message
  std::string Type;

  // "<message> (<type>)"
  std::string Message() const override;
  std::string TypeName() const override { return "*cent_common.WrapperError"; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.Text);
    v("Type", self.Type);
  }
};

class TemplateMissingError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "TemplateMissingError";
  TemplateMissingError() = default;
  explicit TemplateMissingError(std::string requested) : TemplateRequested(std::move(requested)) {}

  std::string TemplateRequested;

  // "template <id> was not found"
  std::string Message() const override;
  std::string TypeName() const override { return "*cent_common.TemplateMissingError"; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("TemplateRequested", self.TemplateRequested);
  }
};

// The common part of the message-only errors below.
struct BaseError {
  static constexpr std::string_view kGoName = "BaseError";
  std::string Text;  // Go: Message

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.Text);
  }
};

// An error that is its BaseError's message, under its own type.
template <class Derived>
class BaseErrorNode : public ErrorNode {
 public:
  BaseErrorNode() = default;
  explicit BaseErrorNode(std::string text) : Base{std::move(text)} {}

  BaseError Base;  // embedded

  std::string Message() const override { return Base.Text; }
  std::string TypeName() const override { return "*cent_common." + std::string(Derived::kGoName); }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("BaseError", self.Base, {.embedded = true});
  }
};

// The registry answered 404.
class HTTPNotFoundError final : public BaseErrorNode<HTTPNotFoundError> {
 public:
  static constexpr std::string_view kGoName = "HTTPNotFoundError";
  using BaseErrorNode::BaseErrorNode;
};

// The registry answered with a status below 400 or from 500 up.
class HTTPError final : public BaseErrorNode<HTTPError> {
 public:
  static constexpr std::string_view kGoName = "HTTPError";
  using BaseErrorNode::BaseErrorNode;
};

// The registry refused the request with a 4xx status other than 403 and 404.
class HTTPClientRequestError final : public BaseErrorNode<HTTPClientRequestError> {
 public:
  static constexpr std::string_view kGoName = "HTTPClientRequestError";
  HTTPClientRequestError() = default;
  HTTPClientRequestError(std::string text, int64_t status_code)
      : BaseErrorNode(std::move(text)), statusCode(status_code) {}

  int64_t GetStatusCode() const { return statusCode; }

 private:
  int64_t statusCode = 0;  // not carried by the stream
};

// A record or task was in a state that does not allow the operation.
class WrongStateError final : public BaseErrorNode<WrongStateError> {
 public:
  static constexpr std::string_view kGoName = "WrongStateError";
  using BaseErrorNode::BaseErrorNode;
};

// A request failed the controller's checks.
class ValidationError final : public BaseErrorNode<ValidationError> {
 public:
  static constexpr std::string_view kGoName = "ValidationError";
  using BaseErrorNode::BaseErrorNode;
};

// The registry refused the caller access.
class AccessDeniedError final : public BaseErrorNode<AccessDeniedError> {
 public:
  static constexpr std::string_view kGoName = "AccessDeniedError";
  using BaseErrorNode::BaseErrorNode;
};

// A setting the operation needs is missing.
class ConfigurationError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "ConfigurationError";
  ConfigurationError() = default;
  explicit ConfigurationError(std::string text) : Text(std::move(text)) {}

  std::string Text;  // Go: Message

  std::string Message() const override { return Text; }
  std::string TypeName() const override { return "*cent_common.ConfigurationError"; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.Text);
  }
};

// No node record under the id.
class ErrNodeNotFound final : public ErrorNode {
 public:
  explicit ErrNodeNotFound(std::string node_id) : nodeId(std::move(node_id)) {}

  // "node <id> not found"
  std::string Message() const override;
  std::string TypeName() const override { return "*cent_common.ErrNodeNotFound"; }

 private:
  std::string nodeId;
};

// The error types the typed stream carries inside task messages.
template <class... T>
struct ErrorTypeList {};
using CarriedErrorTypes =
    ErrorTypeList<AgentError, ScriptError, TemplateMissingError, WrongStateError, WrapperError>;

Error NewValidationError(std::string message);
// The message is the format filled with the arguments, as Go's Sprintf does.
template <class... A>
Error NewValidationErrorf(std::string_view format, const A&... args) {
  return NewValidationError(gotext::Sprintf(format, args...));
}
Error NewAccessDeniedError(std::string message);
Error NewHTTPNotFoundError(std::string message);
Error NewHTTPError(std::string message);
Error NewHTTPClientRequestError(std::string message, int64_t status_code);
Error NewErrorNodeNotFound(std::string node_id);

}  // namespace kopa::cent_common
