// Pieces that the HTTP/1.x and HTTP/2 sides of the server share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http::detail {

using LogFn = std::function<void(std::string_view)>;

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// The current time as HTTP writes it, "Mon, 02 Jan 2006 15:04:05 GMT".
const std::string& HttpDateNow();

// The handler's side of a server's answer, whatever carries it: the status
// and header fields it sets, the length it declares, and its body bytes,
// buffered until they grow past a few KiB or are flushed; then Send passes
// them on. A write larger than the buffer is passed on after it, not copied
// into it.
class ResponseBase : public ResponseWriter, public Flusher {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Error Write(std::string_view data) override;
  bool HeaderWritten() const override { return wrote_header_; }
  void Flush() override;

 protected:
  explicit ResponseBase(const LogFn& log) : log_(log) {}
  // Passes the buffered bytes and then more on (the head first, the first
  // time); final once the handler has returned, with nothing more.
  virtual Error Send(bool final, std::string_view more) = 0;

  const LogFn& log_;
  http::Header header_;
  http::Header sent_header_;  // as they were at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  int64_t content_length_ = -1;  // declared, or -1
  int64_t written_ = 0;
  std::string buffer_;
  Error failed_;  // once set, every Write fails with it
};

// How long a request body may keep the server waiting for it: a grace, and
// then what its bytes so far earn at a minimum rate. Only the time spent
// waiting for the body counts, not the time its handler takes between reads.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  BodyPace(std::chrono::nanoseconds grace, size_t min_rate, std::chrono::nanoseconds max_wait)
      : grace_(grace), min_rate_(std::max<size_t>(min_rate, 1)), max_wait_(max_wait) {}

  // The latest a wait for more of the body that starts at now may last.
  Clock::time_point Deadline(Clock::time_point now) const;
  void Waited(Clock::duration waited) { waited_ += waited; }
  void Received(size_t bytes) { received_ += bytes; }

 private:
  std::chrono::nanoseconds grace_;
  size_t min_rate_;  // bytes per second
  std::chrono::nanoseconds max_wait_;
  std::chrono::nanoseconds waited_{0};
  size_t received_ = 0;
};

// Runs handler; false when it aborted its answer (AbortHandler, or any other
// exception, which is logged as a panic serving remote).
bool CallHandler(const Handler& handler, ResponseWriter& w, Request& r, const std::string& remote, const LogFn& log);

}  // namespace kopa::platform::http::detail
