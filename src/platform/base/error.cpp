#include "platform/base/error.h"

namespace kopa {

Error ErrorNode::Unwrap() const { return Error(); }

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  for (Error e = *this; !e.ok(); e = e.Unwrap()) {
    if (e.node() == target.node()) return true;
  }
  return false;
}

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*errors.errorString"; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  if (cause.ok()) return NewError(std::move(text));
  return MakeError<WrappedError>(std::move(text), std::move(cause));
}

}  // namespace kopa
