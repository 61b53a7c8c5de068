/*
 * Reads whole bodies into memory under a limit and supplies the in-memory and empty bodies.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace kopa::platform::http {

const Error& ErrBodyTooLarge() {
  static const Error err = NewError("http: request body too large");
  return err;
}

Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Tested before the append, so out never grows past limit; a body of exactly limit bytes still
    // passes.
    if (out.size() + *n > limit) return ErrBodyTooLarge();
    out.append(buf, *n);
  }
}

Result<std::string> ReadAnswer(Body& body, size_t limit) {
  auto text = ReadAll(body, limit);
  // Only the size error is reworded; other read errors pass through.
  if (!text.ok() && text.error().Is(ErrBodyTooLarge())) {
    return NewError("answer larger than " + std::to_string(limit) + " bytes");
  }
  return text;
}

Result<size_t> StringBody::Read(char* buf, size_t size) {
  // Once all is read n is 0, which is the end mark Body::Read promises.
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buf, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

namespace {

class NoBody final : public Body {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

std::shared_ptr<Body> EmptyBody() {
  // One object serves all callers, as NoBody has no state.
  static const auto empty = std::make_shared<NoBody>();
  return empty;
}

}  // namespace kopa::platform::http
