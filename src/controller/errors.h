// The controller's error kinds. Callers (the REST handlers above all) tell
// them apart with Error::As<T>() anywhere in a chain of wrapped errors; the
// shared values are compared with Error::Is.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kopa::controller {

// The text of a client error, the common part of the next two kinds.
class BaseClientError : public ErrorNode {
 public:
  explicit BaseClientError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*controller.BaseClientError"; }

 private:
  std::string message_;
};

// A template, instance or node the caller named does not exist.
class NotFoundError final : public BaseClientError {
 public:
  using BaseClientError::BaseClientError;
  std::string TypeName() const override { return "*controller.NotFoundError"; }
};

// An instance is not in a state that allows the operation.
class UnexpectedStateError final : public BaseClientError {
 public:
  using BaseClientError::BaseClientError;
  std::string TypeName() const override { return "*controller.UnexpectedStateError"; }
};

// "unexpected instance state %q": the stored state did not allow a start answer.
class ErrUnexpectedInstanceState final : public ErrorNode {
 public:
  explicit ErrUnexpectedInstanceState(std::string state) : state_(std::move(state)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "controller.ErrUnexpectedInstanceState"; }
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

// A group error that is its message: "No such group <id>" and the next two.
template <class Derived>
class GroupError : public ErrorNode {
 public:
  explicit GroupError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*controller." + std::string(Derived::kGoName); }

 private:
  std::string message_;
};

class NoSuchGroupError final : public GroupError<NoSuchGroupError> {
 public:
  static constexpr std::string_view kGoName = "NoSuchGroupError";
  using GroupError::GroupError;
};

class OccupiedGroupError final : public GroupError<OccupiedGroupError> {
 public:
  static constexpr std::string_view kGoName = "OccupiedGroupError";
  using GroupError::GroupError;
};

class BadFallbackError final : public GroupError<BadFallbackError> {
 public:
  static constexpr std::string_view kGoName = "BadFallbackError";
  using GroupError::GroupError;
};

// An instance of one architecture cannot be saved into a template of another.
class IncompatibleSaveImageArchitecture final : public ErrorNode {
 public:
  IncompatibleSaveImageArchitecture(std::string instanceArch, std::string templateArch)
      : InstanceArch(std::move(instanceArch)), TemplateArch(std::move(templateArch)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*controller.IncompatibleSaveImageArchitecture"; }

  std::string InstanceArch;
  std::string TemplateArch;
};

Error NewNotFoundError(std::string message);
Error NewUnexpectedStateError(std::string message);
Error NewNoSuchGroupError(const std::string& groupId);
Error NewOccupiedGroupError(const std::string& nodeId);
Error NewBadFallbackError();

// The shared error values.
const Error& ErrAlreadyTerminated();          // "instance already terminated"
const Error& ErrDistributeRequestNotFound();  // "distribute request not found"
const Error& ErrNoNodesToDistribute();        // "no nodes to distribute to"

}  // namespace kopa::controller
