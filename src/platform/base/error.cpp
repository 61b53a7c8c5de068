/*
 * Treats errors as trees: Is and As both rest on Find, which tests a node and then walks what its
 * Causes() returns. A node with a single cause overrides only Unwrap, as the default Causes turns
 * that into a list, while a joined node overrides Causes and leaves Unwrap ok. Nodes are shared,
 * so copying an error or a list of causes copies pointers, not texts.
 */
#include "platform/base/error.h"

namespace kopa {

Error ErrorNode::Unwrap() const { return Error(); }

std::vector<Error> ErrorNode::Causes() const {
  Error cause = Unwrap();
  if (cause.ok()) return {};
  return {cause};
}

bool Error::Is(const Error& target) const {
  // An ok target has no node to search for, so it matches only an ok error.
  if (target.ok()) return ok();
  return Find([&](const ErrorNode& node) { return &node == target.node(); }) != nullptr;
}

const ErrorNode* Error::Find(const std::function<bool(const ErrorNode&)>& match) const {
  if (ok()) return nullptr;
  if (match(*node_)) return node_.get();
  // The list is a temporary, but the pointer found in it stays valid because the nodes here keep
  // their causes as members. A node type must not create causes on the fly in Unwrap or Causes.
  for (const Error& cause : node_->Causes()) {
    if (const ErrorNode* found = cause.Find(match)) return found;
  }
  return nullptr;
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

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Message() const override {
    std::string text;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) text += '\n';
      text += members_[i].Message();
    }
    return text;
  }
  std::vector<Error> Causes() const override { return members_; }
  std::string TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> members_;
};

}  // namespace

Error JoinErrors(const std::vector<Error>& errors) {
  // Ok members are left out, so the joined text gets no empty lines.
  std::vector<Error> failed;
  for (const Error& e : errors) {
    if (!e.ok()) failed.push_back(e);
  }
  if (failed.empty()) return Error();
  return MakeError<JoinedError>(std::move(failed));
}

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  if (cause.ok()) return NewError(std::move(text));
  return MakeError<WrappedError>(std::move(text), std::move(cause));
}

}  // namespace kopa
