/*
 * Implements the shared response side of the server. Header fields and body bytes gather in
 * ResponseBase, whose state is frozen by the first WriteHeader, explicit or implied by Write or
 * Flush. Bytes then pass to the derived class's Send. CallHandler turns handler exceptions into a
 * result, and BodyPace computes how long to wait for request bytes.
 */
#include "platform/http/serving.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "platform/http/status.h"

namespace kopa::platform::http::detail {

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes must be compared first, since this form of std::equal would read past the end of a
  // shorter b. The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Formatted once per second per thread.
const std::string& HttpDateNow() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm t;
    gmtime_r(&now, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached = buf;
    cached_second = now;
  }
  // The reference is to this thread's cache, so a later call on the same thread can change the
  // text under it.
  return cached;
}

namespace {

constexpr size_t kBufferBeforeSending = 4096;

const Error& ErrBodyNotAllowed() {
  static const Error err = NewError("http: request method or response status code does not allow body");
  return err;
}

const Error& ErrContentLength() {
  static const Error err = NewError("http: wrote more than the declared Content-Length");
  return err;
}

// The Content-Length a handler declared in header, or -1 when none. An
// invalid one is logged and taken out of header.
int64_t TakeDeclaredLength(Header& header, const LogFn& log) {
  std::string cl = header.Get("Content-Length");
  if (cl.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(cl.c_str(), &end, 10);
  // strtoll reports overflow only through errno, hence the reset above. The end check rejects
  // "12abc", and the first-character check rejects "+5", which strtoll accepts.
  if (errno == 0 && end == cl.c_str() + cl.size() && v >= 0 && cl[0] != '+' && cl[0] != '-') return v;
  log("http: invalid Content-Length of \"" + cl + "\"");
  header.Del("Content-Length");
  return -1;
}

}  // namespace

void ResponseBase::WriteHeader(int code) {
  if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  if (wrote_header_) {
    log_("http: superfluous response.WriteHeader call");
    return;
  }
  wrote_header_ = true;
  status_ = code;
  // A snapshot: later handler edits to header_ don't reach it, and an invalid length is removed
  // from this copy only.
  sent_header_ = header_;
  content_length_ = TakeDeclaredLength(sent_header_, log_);
}

Error ResponseBase::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
  if (!failed_.ok()) return failed_;
  // Counted before the check, so a refused write still counts. With 10 declared and 8 written, a
  // 5-byte write makes 13 and is refused whole, as is every write after it.
  written_ += static_cast<int64_t>(data.size());
  if (content_length_ != -1 && written_ > content_length_) return ErrContentLength();
  // Large writes go out from where they are, after what is buffered.
  if (data.size() > kBufferBeforeSending) return Send(false, data);
  buffer_.append(data);
  if (buffer_.size() > kBufferBeforeSending) return Send(false, {});
  return Error();
}

void ResponseBase::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_.ok()) (void)Send(false, {});
}

bool CallHandler(const Handler& handler, ResponseWriter& w, Request& r, const std::string& remote, const LogFn& log) {
  // AbortHandler is caught first and ends quietly, without a log line.
  try {
    handler(w, r);
    return true;
  } catch (const AbortHandler&) {
  } catch (const std::exception& e) {
    log("http: panic serving " + remote + ": " + e.what());
  } catch (...) {
    log("http: panic serving " + remote + ": unknown exception");
  }
  return false;
}

BodyPace::Clock::time_point BodyPace::Deadline(Clock::time_point now) const {
  // With a 5 s grace, 1000 bytes/s and 2000 bytes received, 7 s are earned; after 4 s waited, 3 s
  // remain.
  const auto earned = grace_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                                   static_cast<double>(received_) / static_cast<double>(min_rate_)));
  // Once the allowance is used up the deadline is now, not a past time.
  return now + std::clamp<std::chrono::nanoseconds>(earned - waited_, std::chrono::nanoseconds(0), max_wait_);
}

}  // namespace kopa::platform::http::detail
