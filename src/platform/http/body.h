// Message bodies read piece by piece, so that large or slow bodies stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kopa::platform::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to size bytes into buf. 0 means the body has ended; an error
  // means it cannot be read to its end (the peer went away, bad framing).
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// "http: request body too large"; compare with err.Is(ErrBodyTooLarge()).
const Error& ErrBodyTooLarge();

// Reads body to its end. With a limit, a longer body is ErrBodyTooLarge()
// rather than an unbounded allocation.
Result<std::string> ReadAll(Body& body, size_t limit = SIZE_MAX);

// Reads an outside service's answer to its end; one longer than limit is an
// error ("answer larger than 1048576 bytes").
Result<std::string> ReadAnswer(Body& body, size_t limit);

// A body held in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// The shared empty body.
std::shared_ptr<Body> EmptyBody();

}  // namespace kopa::platform::http
