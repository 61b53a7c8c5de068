// Error values in the style the controller's peers expect: a text, an optional
// wrapped cause, and typed errors that callers find anywhere in the chain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace kopa {

class Error;

// One link of an error chain. Typed errors derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text, including the texts of wrapped causes (Go's Error()).
  virtual std::string Message() const = 0;
  // The wrapped cause, or an ok Error at the end of the chain.
  virtual Error Unwrap() const;
  // Every error this one holds, searched in order by Is and As: the wrapped
  // cause, or all members of a joined error (Go's Unwrap() []error).
  virtual std::vector<Error> Causes() const;
  // The Go-style type name that "%T" prints, for example "*errors.errorString".
  virtual std::string TypeName() const = 0;
};

// An error value; the default-constructed value means success. Copies share the
// immutable node, so identity comparison (Is) works for sentinel errors.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  bool ok() const { return node_ == nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::string TypeName() const { return node_ ? node_->TypeName() : std::string("<nil>"); }
  const ErrorNode* node() const { return node_.get(); }
  Error Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

  // True when target's node is this error or any error it holds, members
  // of joined errors included (Go's errors.Is for sentinel values).
  bool Is(const Error& target) const;

  // The first error of type T in this error and those it holds, depth first,
  // or nullptr (Go's errors.As).
  template <class T>
  const T* As() const {
    return static_cast<const T*>(
        Find([](const ErrorNode& node) { return dynamic_cast<const T*>(&node) != nullptr; }));
  }

  // The first node, depth first, for which match holds, or nullptr.
  const ErrorNode* Find(const std::function<bool(const ErrorNode&)>& match) const;

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text (Go's errors.New).
Error NewError(std::string text);

// An error whose text is already formatted and which wraps cause (Go's
// fmt.Errorf with %w). With an ok cause this is the same as NewError.
Error WrapError(std::string text, Error cause);

// One error holding every failed member of errors, in order; its text is
// their texts joined by line feeds (Go's errors.Join). Ok when no member
// failed.
Error JoinErrors(const std::vector<Error>& errors);

// Builds a typed error node.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace kopa
