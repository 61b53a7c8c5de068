#include "platform/http/server.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gotext/duration.h"
#include "platform/http/content_type.h"
#include "platform/http/handler_pool.h"
#include "platform/http/http2.h"
#include "platform/http/openssl_errors.h"
#include "platform/http/park.h"
#include "platform/http/serving.h"
#include "platform/http/status.h"

namespace kopa::platform::http {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Unread request body the server reads and drops to keep a connection usable.
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
// A connection keeps at most this much read buffer while it waits.
constexpr size_t kKeptBufferBytes = 64 << 10;
// Limit lines of one kind come at most this often.
constexpr auto kLimitReportEvery = std::chrono::seconds(10);

std::string OpenSslError() {
  std::string text = TakeOpenSslErrors();
  return text.empty() ? std::string("unknown error") : text;
}

using detail::EqualFold;

// The items of a comma-separated header value, blanks around them trimmed,
// empty ones left out.
std::vector<std::string_view> ListItems(std::string_view v) {
  std::vector<std::string_view> items;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return items;
}

// Whether the comma-separated header value v holds token (case-insensitive).
bool HasToken(std::string_view v, std::string_view token) {
  for (std::string_view item : ListItems(v)) {
    if (EqualFold(item, token)) return true;
  }
  return false;
}

// Why a request head with these Transfer-Encoding values cannot be framed
// safely, as the status and text of the answer; status 0 when it can. Any
// doubt about where the body ends is refused (and the connection closed),
// so a body is never read as the next request.
struct FramingRefusal {
  int status = 0;
  std::string detail;
};
FramingRefusal CheckTransferEncoding(const std::vector<std::string>& values, int version, bool has_content_length) {
  if (values.empty()) return {};
  if (version < 11) return {400, "Transfer-Encoding on an HTTP/1.0 request"};
  if (has_content_length) return {400, "both Transfer-Encoding and Content-Length"};
  std::vector<std::string_view> codings;
  for (const std::string& value : values) {
    for (std::string_view coding : ListItems(value)) codings.push_back(coding);
  }
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) {
    return {400, "Transfer-Encoding does not end in chunked"};
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualFold(codings[i], "chunked")) return {400, "chunked applied more than once"};
  }
  // Only chunked is decoded here; a body in any other coding would reach the
  // handler still encoded.
  if (codings.size() > 1) return {501, "unsupported transfer encoding"};
  return {};
}

// Go's answer to a request it cannot parse; the connection closes after it.
std::string EarlyErrorResponse(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  std::string body = status;
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// A connection's byte stream as the handler's fiber sees it: every call waits
// (parked, not holding a thread) until the connection's strand has done it.
class Transport {
 public:
  virtual ~Transport() = default;
  static constexpr long kFailed = -1;
  static constexpr long kTimedOut = -2;  // nothing came by the deadline
  // Bytes read (> 0), 0 at the end of the stream, kFailed or kTimedOut.
  virtual long Read(char* buf, size_t size, SteadyClock::time_point deadline) = 0;
  // Writes the pieces one after the other, as one write where it can.
  virtual bool WriteAll(std::initializer_list<std::string_view> pieces) = 0;
  // The response's last bytes, sent by the connection once the handler has
  // returned (saving the handler a wait).
  virtual void WriteLast(std::string data) = 0;
};

// Parses a request straight into our own types. (Beast's field container
// caps a value at 64 KiB; cookies and bearer tokens may be longer.) The body
// goes into the buffer the reader offers, as Beast's buffer_body does.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  http::Header header;
  std::vector<std::string> hosts;
  std::vector<std::string> transfer_encoding;
  // Set when the head's framing is refused.
  FramingRefusal refusal;

  // Where the next body bytes go; returns how many arrived.
  void OfferBuffer(char* data, size_t size) {
    out_ = data;
    out_size_ = size;
    out_used_ = 0;
  }
  size_t used() const { return out_used_; }
  // Whether the next bytes of a chunked body are framing (a chunk line, or
  // the last chunk and its trailers) rather than chunk data.
  bool between_chunks() const { return chunked() && is_header_done() && chunk_left_ == 0; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view method_text, beast::string_view target_text,
                       int http_version, beast::error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = http_version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (header_done_) return;  // trailers are not kept
    std::string key = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    std::string text(value.data(), value.size());
    if (key == "Host") {
      hosts.push_back(std::move(text));
    } else if (key == "Transfer-Encoding") {
      transfer_encoding.push_back(std::move(text));
    } else {
      if (key == "Content-Length") has_content_length_ = true;
      header.Add(key, std::move(text));
    }
  }
  void on_header_impl(beast::error_code& ec) override {
    header_done_ = true;
    refusal = CheckTransferEncoding(transfer_encoding, version, has_content_length_);
    if (refusal.status != 0) ec = beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override { chunk_left_ = size; }
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, beast::error_code& ec) override {
    size_t n = Take(body, ec);
    chunk_left_ = remain - n;
    return n;
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), out_size_ - out_used_);
    if (n == 0) {
      ec = beast::http::error::need_buffer;
      return 0;
    }
    std::memcpy(out_ + out_used_, body.data(), n);
    out_used_ += n;
    return n;
  }

  bool header_done_ = false;
  bool has_content_length_ = false;
  std::uint64_t chunk_left_ = 0;
  char* out_ = nullptr;
  size_t out_size_ = 0;
  size_t out_used_ = 0;
};

using Parser = RequestParser;

// What the framing of a chunked body may make the server hold.
struct FramingLimits {
  // A chunk line (size and extensions), and each trailer line.
  size_t max_line = 4096;
  // The trailer section as a whole.
  size_t max_trailer = 1 << 20;
};

// The request body, read from the connection as the handler asks for it.
class ConnectionBody final : public Body {
 public:
  // ended runs once, when the body has been read to its end.
  ConnectionBody(beast::flat_buffer& buffer, Parser& parser, Transport& transport, bool expect_continue,
                 const FramingLimits& limits, detail::BodyPace pace, std::function<void()> ended)
      : buffer_(buffer),
        parser_(parser),
        transport_(transport),
        expect_continue_(expect_continue),
        limits_(limits),
        pace_(pace),
        ended_(std::move(ended)) {}

  Result<size_t> Read(char* buf, size_t size) override {
    if (failed_) return NewError("http: invalid Read on closed Body");
    if (parser_.is_done() || size == 0) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!response_started_ && !transport_.WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"})) {
        failed_ = true;
        return NewError("http: connection closed while sending 100 Continue");
      }
    }
    auto got = Parse(buf, size);
    if (timed_out_ && !response_started_) {
      // Nothing the handler answers now reaches the client.
      answered_ = true;
      (void)transport_.WriteAll({EarlyErrorResponse(408)});
    }
    return got;
  }

  // Reads and drops the rest of the body while at most limit bytes come off
  // the connection; true when the body ended.
  bool Discard(size_t limit) {
    const size_t start = wire_bytes_;
    char scratch[8192];
    while (!parser_.is_done() && wire_bytes_ - start <= limit) {
      if (!Parse(scratch, sizeof scratch).ok()) return false;
    }
    return parser_.is_done();
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  // The server answered 408 in the handler's stead.
  bool answered() const { return answered_; }
  // An Expect: 100-continue request whose body was never read to its end.
  bool continue_unfinished() const { return expect_continue_ && !parser_.is_done(); }
  // The 100 Continue was sent, or the body needs none.
  bool may_discard() const { return !expect_continue_ || continue_sent_; }
  void set_response_started() { response_started_ = true; }

 private:
  // Parses body bytes into buf, reading from the connection while the
  // parser needs more; how many arrived (0: the body has ended).
  Result<size_t> Parse(char* buf, size_t size) {
    parser_.OfferBuffer(buf, size);
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == beast::http::error::need_buffer) ec = {};
        if (!ec) {
          if (parser_.is_done() && ended_) std::exchange(ended_, nullptr)();
          if (parser_.used() > 0 || parser_.is_done()) return parser_.used();
          continue;
        }
        if (ec != beast::http::error::need_more) return Fail("http: reading request body: " + ec.message());
      }
      if (parser_.between_chunks()) {
        if (Error err = CheckFraming(); !err.ok()) return Fail(err.Message());
      }
      auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
      const auto started = SteadyClock::now();
      long n = transport_.Read(static_cast<char*>(space.data()), space.size(), pace_.Deadline(started));
      pace_.Waited(SteadyClock::now() - started);
      if (n == Transport::kTimedOut) {
        timed_out_ = true;
        return Fail("http: request body came too slowly");
      }
      if (n == 0) return Fail("unexpected EOF");
      if (n < 0) return Fail("http: reading request body: connection closed");
      buffer_.commit(static_cast<size_t>(n));
      wire_bytes_ += static_cast<size_t>(n);
      pace_.Received(static_cast<size_t>(n));
    }
  }

  // Between chunks the buffer holds an unfinished chunk line, or the last
  // chunk and unfinished trailers: each line and the trailers are bounded,
  // since the parser waits for their ends with all of it buffered.
  Error CheckFraming() const {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t line_start = pending.rfind('\n');
    size_t line = line_start == std::string_view::npos ? pending.size() : pending.size() - line_start - 1;
    if (line > limits_.max_line) return NewError("http: chunk or trailer line too long");
    if (pending.size() > limits_.max_trailer) return NewError("http: trailers too large");
    return Error();
  }

  Error Fail(const std::string& why) {
    failed_ = true;
    return NewError(why);
  }

  beast::flat_buffer& buffer_;
  Parser& parser_;
  Transport& transport_;
  bool expect_continue_;
  const FramingLimits& limits_;
  detail::BodyPace pace_;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  bool answered_ = false;
  size_t wire_bytes_ = 0;  // read off the connection for the body
  std::function<void()> ended_;
};

// The handler's response on a server connection: buffered until it grows or
// is flushed, then chunked; sent with a Content-Length when the handler ends
// before that.
class ServerResponse final : public detail::ResponseBase {
 public:
  ServerResponse(Transport& transport, const Request& request, ConnectionBody* body, bool keep_alives,
                 const std::function<void(std::string_view)>& log)
      : ResponseBase(log), transport_(transport), request_(request), body_(body), keep_alives_(keep_alives) {
    is_head_ = request.method == "HEAD";
    wants_close_ = HasToken(request.header.Get("Connection"), "close");
    wants10_keep_alive_ = !request.ProtoAtLeast(1, 1) && HasToken(request.header.Get("Connection"), "keep-alive");
  }

  // Completes the response once the handler has returned.
  void Finish() {
    handler_done_ = true;
    if (!wrote_header_) WriteHeader(200);
    if (failed_.ok()) (void)Send(true, {});
    if (!is_head_ && content_length_ != -1 && BodyAllowedForStatus(status_) && content_length_ != written_) {
      // The declared length was not met; the client cannot find the next response.
      close_after_ = true;
    }
  }

  // Whether the connection can carry another request.
  bool reusable() const { return failed_.ok() && !close_after_ && (body_ == nullptr || body_->done()); }

 private:
  Error Send(bool final, std::string_view more) override {
    if (body_ != nullptr && body_->answered()) {
      failed_ = NewError("http: request body timed out; the answer was 408");
      close_after_ = true;
      return failed_;
    }
    std::string out;
    if (!head_sent_) {
      // The head is judged from the body's first bytes (its type sniffed
      // from up to 512 of them): they go with the buffered ones.
      constexpr size_t kSniffBytes = 512;
      const size_t sniff = std::min(more.size(), kSniffBytes - std::min(kSniffBytes, buffer_.size()));
      buffer_.append(more.substr(0, sniff));
      more.remove_prefix(sniff);
      out = FormatHead(buffer_);
      head_sent_ = true;
      if (body_ != nullptr) body_->set_response_started();
    }
    const bool body_allowed = !is_head_ && BodyAllowedForStatus(status_);
    if (!body_allowed) more = {};
    std::string_view chunk_end;
    if (buffer_.size() + more.size() > 0 && body_allowed) {
      if (chunking_) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", buffer_.size() + more.size());
        out += size;
        chunk_end = "\r\n";
      }
      out += buffer_;
    }
    buffer_.clear();
    // more is written from where it is, between out and the chunk's end.
    if (more.empty()) out += std::exchange(chunk_end, {});
    if (final) {
      if (chunking_) out += "0\r\n\r\n";
      transport_.WriteLast(std::move(out));
    } else if ((!out.empty() || !more.empty()) && !transport_.WriteAll({out, more, chunk_end})) {
      failed_ = NewError("http: connection to " + request_.remote_addr + " closed");
      close_after_ = true;
    }
    return failed_;
  }

  // The status line and header fields, with the framing decided the way Go's
  // server decides it.
  std::string FormatHead(std::string_view first_body) {
    http::Header h = sent_header_;
    const std::string te = h.Get("Transfer-Encoding");
    const bool has_te = !te.empty();
    if (handler_done_ && !has_te && BodyAllowedForStatus(status_) && h.Get("Content-Length").empty() &&
        (!is_head_ || !first_body.empty())) {
      content_length_ = static_cast<int64_t>(first_body.size());
      h.Set("Content-Length", std::to_string(first_body.size()));
    }
    bool has_cl = content_length_ != -1;
    if (wants10_keep_alive_ && (is_head_ || has_cl || !BodyAllowedForStatus(status_))) {
      if (!h.Has("Connection")) h.Set("Connection", "keep-alive");
    } else if (!request_.ProtoAtLeast(1, 1) || wants_close_) {
      close_after_ = true;
    }
    if (h.Get("Connection") == "close" || !keep_alives_) close_after_ = true;
    if (body_ != nullptr && body_->continue_unfinished()) close_after_ = true;

    if (request_.content_length != 0 && !close_after_ && body_ != nullptr && !body_->done()) {
      if (body_->failed() || !body_->may_discard()) {
        close_after_ = true;
      } else {
        // Read and drop what the handler left, up to a bound of bytes off
        // the connection, so the next request can be parsed; a larger
        // remainder closes the connection.
        if (!body_->Discard(kMaxPostHandlerReadBytes)) {
          close_after_ = true;
          h.Del("Connection");
          h.Set("Connection", "close");
        }
      }
    }

    if (BodyAllowedForStatus(status_)) {
      if (!h.Has("Content-Type") && h.Get("Content-Encoding").empty() && !has_te && !first_body.empty()) {
        h.Set("Content-Type", std::string(DetectContentType(first_body)));
      }
    } else {
      if (status_ == 304) h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    }
    if (!h.Has("Date")) h.Set("Date", detail::HttpDateNow());
    if (has_cl && has_te && te != "identity") {
      log_("http: WriteHeader called with both Transfer-Encoding of \"" + te + "\" and a Content-Length of " +
           std::to_string(content_length_));
      h.Del("Content-Length");
      has_cl = false;
    }
    if (is_head_ || !BodyAllowedForStatus(status_) || status_ == 204 || has_cl) {
      h.Del("Transfer-Encoding");
    } else if (request_.ProtoAtLeast(1, 1)) {
      if (te == "identity") {
        close_after_ = true;
        h.Del("Transfer-Encoding");
      } else {
        chunking_ = true;
        h.Set("Transfer-Encoding", "chunked");
      }
    } else {
      close_after_ = true;
      h.Del("Transfer-Encoding");
    }
    if (chunking_) h.Del("Content-Length");
    if (close_after_ && (!keep_alives_ || !HasToken(h.Get("Connection"), "close"))) {
      h.Del("Connection");
      if (request_.ProtoAtLeast(1, 1)) h.Set("Connection", "close");
    }

    std::string out = request_.ProtoAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
    std::string_view text = StatusText(status_);
    if (text.empty()) {
      char buf[48];
      snprintf(buf, sizeof buf, "%03d status code %d", status_, status_);
      out += buf;
    } else {
      out += std::to_string(status_);
      out += ' ';
      out += text;
    }
    out += "\r\n";
    for (const auto& [key, values] : h) {
      if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return IsTokenByte(c); })) {
        continue;  // a name that would break the framing is dropped, as Go does
      }
      for (const auto& value : values) {
        std::string v = value;
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        size_t first = v.find_first_not_of(" \t");
        size_t last = v.find_last_not_of(" \t");
        out += key;
        out += ": ";
        if (first != std::string::npos) out.append(v, first, last - first + 1);
        out += "\r\n";
      }
    }
    out += "\r\n";
    return out;
  }

  Transport& transport_;
  const Request& request_;
  ConnectionBody* body_;
  const bool keep_alives_;
  bool is_head_ = false;
  bool wants_close_ = false;
  bool wants10_keep_alive_ = false;

  bool head_sent_ = false;
  bool handler_done_ = false;
  bool chunking_ = false;
  bool close_after_ = false;
};

int TlsVersionNumber(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10: return TLS1_VERSION;
    case TlsVersion::kTls11: return TLS1_1_VERSION;
    case TlsVersion::kTls12: return TLS1_2_VERSION;
    case TlsVersion::kTls13: return TLS1_3_VERSION;
    case TlsVersion::kDefault: return 0;
  }
  return 0;
}

std::string DerOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

}  // namespace
// ---------------------------------------------------------------------------

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  std::function<Error(const std::vector<std::string>&)> verify_peer;
  ~TlsContext() { SSL_CTX_free(ctx); }

  // After OpenSSL verified a presented chain, hands it to verify_peer. A
  // refusal is kept in the connection's slot (the SSL's app data) for the log.
  static int VerifyChain(X509_STORE_CTX* store_ctx, void* arg) {
    int ok = X509_verify_cert(store_ctx);
    if (ok <= 0) return ok;
    auto* self = static_cast<TlsContext*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    std::vector<std::string> chain = {DerOf(leaf)};
    if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store_ctx)) {
      for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* c = sk_X509_value(untrusted, i);
        if (X509_cmp(c, leaf) != 0) chain.push_back(DerOf(c));
      }
    }
    Error err;
    try {
      err = self->verify_peer(chain);
    } catch (const std::exception& e) {
      err = NewError(e.what());
    }
    if (err.ok()) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (auto* slot = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr) *slot = err.Message();
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
};

namespace {

Result<std::unique_ptr<TlsContext>> BuildTlsContext(const ServerTlsConfig& cfg) {
  ERR_clear_error();
  auto tls = std::make_unique<TlsContext>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr) return NewError("tls: " + OpenSslError());
  SSL_CTX* ctx = tls->ctx;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | (cfg.prefer_server_ciphers ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert_file.c_str()) != 1) {
    return NewError("tls: loading certificate " + cfg.cert_file + ": " + OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return NewError("tls: loading private key " + cfg.key_file + ": " + OpenSslError());
  }
  if (int v = TlsVersionNumber(cfg.min_version); v != 0 && SSL_CTX_set_min_proto_version(ctx, v) != 1) {
    return NewError("tls: setting the minimum version: " + OpenSslError());
  }
  if (int v = TlsVersionNumber(cfg.max_version); v != 0 && SSL_CTX_set_max_proto_version(ctx, v) != 1) {
    return NewError("tls: setting the maximum version: " + OpenSslError());
  }
  if (!cfg.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, cfg.cipher_list.c_str()) != 1) {
    return NewError("tls: no usable cipher in \"" + cfg.cipher_list + "\": " + OpenSslError());
  }
  if (!cfg.tls13_ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, cfg.tls13_ciphersuites.c_str()) != 1) {
    return NewError("tls: no usable TLS 1.3 suite in \"" + cfg.tls13_ciphersuites + "\": " + OpenSslError());
  }
  static constexpr unsigned char kSessionContext[] = "kopa-http";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (cfg.client_auth != ClientAuth::kNone) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (cfg.client_ca_system_roots && X509_STORE_set_default_paths(store) != 1) {
      return NewError("tls: loading the system roots: " + OpenSslError());
    }
    if (cfg.client_ca_partial_chain) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& file : cfg.client_ca_files) {
      if (X509_STORE_load_file(store, file.c_str()) != 1 || SSL_add_file_cert_subjects_to_stack(names, file.c_str()) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return NewError("tls: loading client CA file " + file + ": " + OpenSslError());
      }
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    int mode = SSL_VERIFY_PEER;
    if (cfg.client_auth == ClientAuth::kRequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (cfg.verify_peer) {
      tls->verify_peer = cfg.verify_peer;
      SSL_CTX_set_cert_verify_callback(ctx, &TlsContext::VerifyChain, tls.get());
    }
  }
  return tls;
}

std::shared_ptr<const TlsState> CaptureTlsState(SSL* ssl) {
  auto state = std::make_shared<TlsState>();
  state->version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) state->cipher = SSL_CIPHER_get_name(cipher);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) state->server_name = name;
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    state->peer_certificates.push_back(DerOf(leaf));
    // On the server side the chain holds the certificates after the leaf.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (X509_cmp(c, leaf) != 0) state->peer_certificates.push_back(DerOf(c));
      }
    }
  }
  return state;
}

}  // namespace
// ---------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)), framing_limits{.max_trailer = config.max_header_bytes} {}

  void Log(std::string_view line) const {
    if (config.error_log) {
      config.error_log(line);
    } else {
      fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  enum class Limit { kConnections, kShed, kFiles, kHandlers, kHeadTimeout, kCount };
  // A line about a limit, unless one of its kind went out less than ten
  // seconds ago.
  void ReportLimit(Limit kind, const std::string& line) {
    {
      std::lock_guard lock(mu);
      auto now = SteadyClock::now();
      auto& last = last_limit_report[static_cast<size_t>(kind)];
      if (last != SteadyClock::time_point{} && now - last < kLimitReportEvery) return;
      last = now;
    }
    if (config.limit_log) {
      config.limit_log(line);
    } else {
      fprintf(stderr, "%s\n", line.c_str());
    }
  }
  void HeadTimedOut() {
    uint64_t count;
    {
      std::lock_guard lock(mu);
      count = ++head_timeouts;
    }
    ReportLimit(Limit::kHeadTimeout, "http: " + std::to_string(count) +
                                         " connections closed so far that sent no request head within " +
                                         gotext::FormatDuration(config.header_timeout));
  }

  bool stopping() {
    std::lock_guard lock(mu);
    return stopping_;
  }

  // The acceptor's side, on its strand: accepts while there is room; when
  // full, waits for a client and then makes room for it.
  void DoAccept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void MakeRoom();
  // Resumes accepting if it waits for room.
  void ResumeAccepting();
  // From the connections, on any thread.
  void ConnectionEnded(uint64_t id, bool shed);
  void ShedDeclined();
  void ConnectionWaits();
  void Shutdown();

  ServerConfig config;
  FramingLimits framing_limits;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;
  std::unique_ptr<TlsContext> tls;
  std::optional<net::ssl::context> ssl;
  // Runs ioc: the I/O and the handlers.
  std::unique_ptr<HandlerPool> pool;
  std::optional<net::steady_timer> accept_retry;
  int accept_backoff_ms = 0;
  bool accept_pending = false;  // an accept, or a wait for a client, is under way (acceptor strand)

  struct Connection;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t next_connection_id = 1;
  // Accepting waits for room: for a connection to end, or for one that is
  // being shed.
  bool accept_paused = false;
  size_t sheds_in_flight = 0;
  // Room was wanted and no connection waited for a request: the next that
  // does can be shed.
  std::atomic<bool> starved{false};
  bool serving = false;
  bool stopping_ = false;
  bool shut_down = false;
  Error listen_error;
  uint64_t head_timeouts = 0;
  SteadyClock::time_point last_limit_report[static_cast<size_t>(Limit::kCount)]{};
};

namespace {

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// What every connection shares, whatever its stream: the cancellation of the
// running request, and its place in the server's books.
struct Server::Impl::Connection {
  Connection(Impl& server, uint64_t id, std::string remote) : server(server), id(id), remote(std::move(remote)) {}
  virtual ~Connection() { server.ConnectionEnded(id, shed); }
  // On the connection's strand.
  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual net::any_io_executor executor() = 0;

  // Whether the connection waits for the first byte of a request (a new
  // one, TLS handshake included, or a kept-alive one), and since when; on
  // the connection's strand.
  void Waiting(bool waiting) {
    waiting_since.store(waiting ? SteadyClock::now().time_since_epoch().count() : 0, std::memory_order_relaxed);
    if (waiting) server.ConnectionWaits();
  }
  // Closes the connection to make room for a new client, unless a request
  // has begun meanwhile; on the connection's strand.
  void Shed() {
    if (waiting_since.load(std::memory_order_relaxed) == 0) return server.ShedDeclined();
    shed = true;
    Close();
  }

  // Makes cancel the way to end the running request's context; when the peer
  // is already gone it runs at once.
  void BeginRequest(std::function<void()> cancel) {
    std::unique_lock lock(mu);
    if (peer_gone) {
      lock.unlock();
      cancel();
      return;
    }
    cancel_request = std::move(cancel);
  }
  void EndRequest() {
    std::lock_guard lock(mu);
    cancel_request = nullptr;
  }
  void PeerGone() {
    std::unique_lock lock(mu);
    peer_gone = true;
    auto cancel = std::move(cancel_request);
    cancel_request = nullptr;
    lock.unlock();
    if (cancel) cancel();
  }

  Impl& server;
  const uint64_t id;
  const std::string remote;
  std::mutex mu;
  std::function<void()> cancel_request;
  bool peer_gone = false;
  std::atomic<SteadyClock::rep> waiting_since{0};  // 0: not waiting
  bool shed = false;
};

namespace {

using Connection = Server::Impl::Connection;

// One connection over Stream (a TCP socket, or TLS over one). Reading request
// heads, waiting for the next request, timing both out and closing run in the
// connection's strand; each request's handler runs on a fiber, whose reads
// and writes the strand performs for it. Both run on the pool's threads.
template <class Stream>
class StreamConnection final : public Connection,
                               public Transport,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  StreamConnection(Server::Impl& server, uint64_t id, std::string remote, Stream stream)
      : Connection(server, id, std::move(remote)), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  net::any_io_executor executor() override { return stream_.get_executor(); }

  void Start() override {
    beast::error_code ignored;
    socket().non_blocking(true, ignored);
    accepted_ = SteadyClock::now();
    if constexpr (kTls) {
      SetDeadline(std::min(server.config.tls_handshake_timeout, server.config.header_timeout));
      Waiting(true);
      SSL_set_app_data(stream_.native_handle(), &refusal_);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) { self->OnHandshake(ec); });
    } else {
      SetDeadline(server.config.header_timeout);
      ReadHead();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    PeerGone();
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // --- Transport, called on the handler's fiber ---
  long Read(char* buf, size_t size, SteadyClock::time_point deadline) override {
    auto [ec, n] =
        Await(deadline, [this, buf, size](auto done) { stream_.async_read_some(net::buffer(buf, size), done); });
    if (!ec) return static_cast<long>(n);
    if (ec == net::error::eof) return 0;
    return timed_out_ ? kTimedOut : kFailed;
  }
  bool WriteAll(std::initializer_list<std::string_view> pieces) override {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (std::string_view piece : pieces) {
      if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
    }
    auto [ec, n] = Await(SteadyClock::now() + server.config.idle_timeout,
                         [this, &buffers](auto done) { net::async_write(stream_, buffers, done); });
    return !ec;
  }
  void WriteLast(std::string data) override { last_ += data; }

 private:
  enum class Next { kKeepAlive, kLinger, kClose };

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // --- deadlines: one timer, for whatever the connection waits for now ---
  // Moving the deadline later (most moves) only notes it: the timer, armed
  // for the earlier time, finds the new one when it fires and waits again.
  // Only a deadline earlier than the armed time re-arms the timer.
  void SetDeadline(std::chrono::nanoseconds timeout) { SetDeadlineAt(SteadyClock::now() + timeout); }
  void SetDeadlineAt(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    if (timer_armed_ && timer_.expiry() <= deadline_) return;
    ArmTimer();
  }
  void CancelDeadline() { deadline_ = SteadyClock::time_point::max(); }

  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = this->shared_from_this(), generation = ++timer_generation_](const beast::error_code& ec) {
      if (generation != self->timer_generation_) return;  // re-armed meanwhile
      self->timer_armed_ = false;
      if (ec || self->closed_ || self->deadline_ == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() < self->deadline_) return self->ArmTimer();
      self->timed_out_ = true;
      beast::error_code ignored;
      self->socket().cancel(ignored);
    });
  }

  void OnHandshake(const beast::error_code& ec) {
    if constexpr (kTls) {
      SSL_set_app_data(stream_.native_handle(), nullptr);
      if (ec) {
        if (timed_out_) {
          server.HeadTimedOut();
        } else if (!server.stopping()) {
          // A client that hung up without a word leaves no OpenSSL error.
          std::string why = !refusal_.empty()                                                     ? refusal_
                            : ec == net::error::eof || ec == net::ssl::error::stream_truncated ? "EOF"
                                                                                                : ec.message();
          server.Log("http: TLS handshake error from " + remote + ": " + why);
        }
        return Close();
      }
      tls_state_ = CaptureTlsState(stream_.native_handle());
      if (detail::NegotiatedHttp2(stream_.native_handle())) {
        CancelDeadline();
        detail::Http2Host host{server.config,
                               *server.pool,
                               [&s = server] { return s.stopping(); },
                               [&s = server](std::string_view line) { s.Log(line); },
                               [this] { Close(); },
                               [this](bool waiting) { Waiting(waiting); }};
        return detail::ServeHttp2(std::move(host), stream_, this->shared_from_this(), remote, tls_state_);
      }
      // The first request's head time runs from the connection's start.
      SetDeadlineAt(accepted_ + server.config.header_timeout);
    }
    ReadHead();
  }

  // --- request heads ---
  void ReadHead() {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(server.config.max_header_bytes, UINT32_MAX)));
    // Beast 1.74 compares a fixed Content-Length with an empty limit as
    // "too large"; the largest limit means none.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_started_ = buffer_.size() > 0;
    Waiting(!head_started_);
    // The first request's time runs from the connection's start.
    if (!first_request_) SetDeadline(head_started_ ? server.config.header_timeout : server.config.idle_timeout);
    ParseHead();
  }

  void ParseHead() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != beast::http::error::need_more) return HeadFailed(ec);
      if (parser_->is_header_done()) {
        CancelDeadline();
        return Dispatch();
      }
    }
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_ = beast::flat_buffer();
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                            [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
                              self->OnHeadRead(ec, n);
                            });
  }

  void OnHeadRead(const beast::error_code& ec, size_t n) {
    if (ec) {
      if (timed_out_ && (head_started_ || first_request_)) server.HeadTimedOut();
      return Close();
    }
    buffer_.commit(n);
    const bool started = !head_started_;
    head_started_ = true;
    if (started) Waiting(false);
    ParseHead();
    // The head's time runs from its first byte: set only when the read that
    // brought that byte did not bring the whole head.
    if (started && !first_request_ && phase_ == Phase::kHead && !closed_) SetDeadline(server.config.header_timeout);
  }

  void HeadFailed(const beast::error_code& ec) {
    CancelDeadline();
    const FramingRefusal& refusal = parser_->refusal;
    if (refusal.status != 0) {
      last_ = EarlyErrorResponse(refusal.status, refusal.detail);
    } else {
      last_ = EarlyErrorResponse(ec == beast::http::error::header_limit ? 431 : 400);
    }
    Finish(Next::kLinger);
  }

  // --- the request, on a fiber ---
  void Dispatch() {
    phase_ = Phase::kHandler;
    head_received_ = SteadyClock::now();
    if (parser_->is_done()) WatchForHangUp();
    auto self = this->shared_from_this();
    if (!server.pool->Start([self] { self->RunHandler(); })) {
      last_ = EarlyErrorResponse(503);
      Finish(Next::kLinger);
    }
  }

  void RunHandler() {
    Next next = ServeRequest();
    // Deferred: the strand's work follows on this thread once the fiber ends.
    net::defer(stream_.get_executor(), [self = this->shared_from_this(), next] {
      self->first_request_ = false;
      self->Finish(next);
    });
  }

  // The request that parser_ holds the head of, from building it to the
  // handler's end; what the connection does next.
  Next ServeRequest() {
    RequestParser& parser = *parser_;
    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.proto_major = parser.version / 10;
    req.proto_minor = parser.version % 10;
    req.header = std::move(parser.header);
    req.transfer_encoding = std::move(parser.transfer_encoding);
    const std::vector<std::string>& hosts = parser.hosts;
    std::string bad_request;
    if (req.ProtoAtLeast(1, 1) && hosts.empty() && req.method != "CONNECT") {
      bad_request = "missing required Host header";
    } else if (hosts.size() > 1) {
      bad_request = "too many Host headers";
    }
    if (!bad_request.empty()) {
      last_ = EarlyErrorResponse(400, bad_request);
      return Next::kLinger;
    }
    std::string raw_url = req.target;
    if (req.method == "CONNECT" && !raw_url.starts_with("/")) raw_url = "http://" + raw_url;
    auto url = ParseRequestURI(raw_url);
    if (!url.ok()) {
      last_ = EarlyErrorResponse(400);
      return Next::kLinger;
    }
    req.url = std::move(url).value();
    req.host = !req.url.host.empty() ? req.url.host : (hosts.empty() ? std::string() : hosts.front());
    req.remote_addr = remote;
    req.received = head_received_;
    req.tls = tls_state_;
    if (parser.chunked()) {
      req.content_length = -1;
    } else if (auto cl = parser.content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    }

    const std::string expect = req.header.Get("Expect");
    const bool expect_continue = EqualFold(expect, "100-continue") && req.ProtoAtLeast(1, 1) && req.content_length != 0;
    std::unique_ptr<ConnectionBody> body;
    if (!parser.is_done()) {
      body = std::make_unique<ConnectionBody>(
          buffer_, parser, *this, expect_continue, server.framing_limits,
          detail::BodyPace(server.config.body_grace, server.config.min_body_rate, server.config.idle_timeout), [this] {
            net::defer(stream_.get_executor(), [self = this->shared_from_this()] { self->WatchForHangUp(); });
          });
      // The request does not own its body stream; the connection does.
      req.set_body(std::shared_ptr<Body>(std::shared_ptr<Body>(), body.get()));
    }

    auto [ctx, cancel] = Context::Background().WithCancel();
    req.set_context(ctx);
    const bool stopping = server.stopping();
    auto log = [this](std::string_view line) { server.Log(line); };
    std::function<void(std::string_view)> log_fn = log;
    ServerResponse response(*this, req, body.get(), !stopping, log_fn);
    if (!expect.empty() && !expect_continue) {
      response.Header().Set("Connection", "close");
      response.WriteHeader(417);
      response.Finish();
      return Next::kLinger;
    }

    BeginRequest(cancel);
    const bool aborted = !detail::CallHandler(server.config.handler, response, req, remote, log_fn);
    EndRequest();
    cancel();
    if (aborted) return Next::kClose;
    response.Finish();
    if (stopping) return Next::kClose;
    return response.reusable() ? Next::kKeepAlive : Next::kLinger;
  }

  // Runs on the strand what start() begins there, parking the calling fiber
  // until it completes; one still under way at the deadline fails.
  template <class Initiate>
  std::pair<beast::error_code, size_t> Await(SteadyClock::time_point deadline, Initiate start) {
    struct Outcome {
      beast::error_code ec;
      size_t n = 0;
    };
    ParkingSpot spot;
    auto outcome = std::make_shared<Outcome>();
    net::defer(stream_.get_executor(), [self = this->shared_from_this(), start = std::move(start), outcome,
                                        waker = spot.waker(), deadline]() mutable {
      if (self->closed_) {
        outcome->ec = net::error::operation_aborted;
        return waker.Wake();
      }
      self->SetDeadlineAt(deadline);
      start([self, outcome, waker](const beast::error_code& ec, size_t n) {
        self->CancelDeadline();
        outcome->ec = ec;
        outcome->n = n;
        waker.Wake();
      });
    });
    spot.ParkBriefly();
    return {outcome->ec, outcome->n};
  }

  // Once the handler will read no more, a read of the next bytes learns when
  // the client hangs up (ending the request's context) and keeps what it
  // brings for the next request. A client that has sent its next request
  // already is not watched.
  void WatchForHangUp() {
    if (closed_ || watching_ || buffer_.size() > 0) return;
    watching_ = true;
    if constexpr (!kTls) {
      // Nothing can be there yet: wait for the socket before reading it,
      // sparing a read that would find it empty.
      socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const beast::error_code& ec) {
        if (ec) return self->OnWatchRead(ec, 0);
        beast::error_code read;
        size_t n = self->socket().read_some(self->buffer_.prepare(beast::read_size(self->buffer_, 65536)), read);
        if (!read && n == 0) read = net::error::eof;
        if (read == net::error::would_block) {
          self->watching_ = false;
          return self->WatchForHangUp();
        }
        self->OnWatchRead(read, n);
      });
    } else {
      stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                              [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
                                self->OnWatchRead(ec, n);
                              });
    }
  }

  void OnWatchRead(const beast::error_code& ec, size_t n) {
    watching_ = false;
    if (ec) {
      // While the request is still handled or answered, Continue closes.
      hung_up_ = true;
      PeerGone();
      if (phase_ == Phase::kWaiting) Close();
      return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::kWaiting && !closed_) ReadHead();
  }

  // --- after the handler ---
  // Sends what is left of the answer, then goes on as next says.
  void Finish(Next next) {
    if (closed_) return;
    phase_ = Phase::kAnswering;
    if constexpr (!kTls) {
      // Most answers fit the socket's buffer: written at once, they need no
      // completion to be scheduled (on another thread, as asio would).
      beast::error_code ec;
      size_t sent = last_.empty() ? 0 : socket().write_some(net::buffer(last_), ec);
      if (ec && ec != net::error::would_block) return Close();
      last_.erase(0, sent);
    }
    if (last_.empty()) return Continue(next);
    SetDeadline(server.config.idle_timeout);
    net::async_write(stream_, net::buffer(last_), [self = this->shared_from_this(), next](const beast::error_code& ec, size_t) {
      self->CancelDeadline();
      self->last_.clear();
      if (ec) return self->Close();
      self->Continue(next);
    });
  }

  void Continue(Next next) {
    if (next == Next::kClose || hung_up_ || server.stopping()) return Close();
    if (next == Next::kLinger) return Linger();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_ = beast::flat_buffer();
    // A read of the next bytes is under way already: it goes on as the wait
    // for the next request.
    if (watching_) {
      phase_ = Phase::kWaiting;
      Waiting(true);
      return SetDeadline(server.config.idle_timeout);
    }
    ReadHead();
  }

  // Closes the sending side first and lets the client read the answer before
  // the socket goes, so unread input does not turn into a reset.
  void Linger() {
    phase_ = Phase::kLingering;
    SetDeadline(kLinger);
    if constexpr (kTls) {
      // Our close_notify only: the client's is not waited for.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
        beast::error_code ignored;
        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->Drain();
      });
    } else {
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }
  void Drain() {
    buffer_.clear();
    socket().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  Stream stream_;
  net::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;

  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<const TlsState> tls_state_;
  std::string refusal_;  // why the TLS hook refused the client's chain
  // What the connection does now: reads a request head, runs the handler,
  // sends the rest of the answer, waits (on the hang-up read) for the next
  // request, or lingers before closing.
  enum class Phase { kHead, kHandler, kAnswering, kWaiting, kLingering };
  Phase phase_ = Phase::kHead;
  bool first_request_ = true;
  bool head_started_ = false;
  SteadyClock::time_point accepted_;
  SteadyClock::time_point head_received_;  // of the request being served
  bool watching_ = false;  // a read for the hang-up is under way
  bool hung_up_ = false;
  std::string last_;  // the answer's last bytes, sent by Finish
};

}  // namespace

void Server::Impl::DoAccept() {
  if (accept_pending) return;
  bool full;
  {
    std::lock_guard lock(mu);
    if (stopping_) return;
    accept_paused = false;
    full = connections.size() >= config.max_connections;
  }
  accept_pending = true;
  if (full) {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const beast::error_code& ec) {
      accept_pending = false;
      if (!ec) MakeRoom();
    });
    return;
  }
  acceptor->async_accept(net::make_strand(ioc), [this](const beast::error_code& ec, tcp::socket socket) {
    accept_pending = false;
    OnAccept(ec, std::move(socket));
  });
}

// A client waits at a full listener: the connections that have waited
// longest for a request are closed for it (a few at once, so that a flood
// of silent connections costs one look at all of them now and then).
void Server::Impl::MakeRoom() {
  std::vector<std::shared_ptr<Connection>> shed;
  size_t open;
  {
    std::lock_guard lock(mu);
    if (stopping_) return;
    open = connections.size();
    if (open >= config.max_connections) {
      accept_paused = true;
      // Those being closed make the room, or give the word that they won't.
      if (sheds_in_flight > 0) return;
      std::vector<std::pair<SteadyClock::rep, std::shared_ptr<Connection>>> waiting;
      for (auto& [id, weak] : connections) {
        auto conn = weak.lock();
        if (!conn) continue;
        if (auto since = conn->waiting_since.load(std::memory_order_relaxed); since != 0) {
          waiting.emplace_back(since, std::move(conn));
        }
      }
      const size_t count = std::min(waiting.size(), std::max<size_t>(1, config.max_connections / 64));
      std::nth_element(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(count), waiting.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < count; ++i) shed.push_back(std::move(waiting[i].second));
      sheds_in_flight = shed.size();
      starved = shed.empty();
    }
  }
  if (open < config.max_connections) return DoAccept();
  if (shed.empty()) {
    return ReportLimit(Limit::kConnections, "http: " + std::to_string(config.max_connections) +
                                                " connections are open, as many as allowed, and none waits for a "
                                                "request; new clients wait");
  }
  ReportLimit(Limit::kShed, "http: " + std::to_string(config.max_connections) +
                                " connections are open, as many as allowed; closing the " +
                                std::to_string(shed.size()) +
                                " that waited longest for a request to make room for new clients");
  for (auto& conn : shed) net::post(conn->executor(), [conn] { conn->Shed(); });
}

void Server::Impl::ResumeAccepting() {
  {
    std::lock_guard lock(mu);
    if (!accept_paused || stopping_) return;
    accept_paused = false;
  }
  net::post(acceptor->get_executor(), [this] { DoAccept(); });
}

void Server::Impl::ShedDeclined() {
  {
    std::lock_guard lock(mu);
    --sheds_in_flight;
  }
  ResumeAccepting();
}

void Server::Impl::ConnectionWaits() {
  if (starved.load(std::memory_order_relaxed) && starved.exchange(false)) ResumeAccepting();
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec) {
    if (stopping() || ec == net::error::operation_aborted) return;
    const int e = ec.value();
    if (ec.category() == net::error::get_system_category() &&
        (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO)) {
      return DoAccept();
    }
    if (ec.category() == net::error::get_system_category() &&
        (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
      accept_backoff_ms = accept_backoff_ms == 0 ? 5 : std::min(accept_backoff_ms * 2, 1000);
      ReportLimit(Limit::kFiles, "http: Accept error: accept: " + ec.message() + "; retrying in " +
                                     std::to_string(accept_backoff_ms) + "ms");
      accept_retry->expires_after(std::chrono::milliseconds(accept_backoff_ms));
      accept_retry->async_wait([this](const beast::error_code& wait) {
        if (!wait) DoAccept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      listen_error = NewError("http: accept: " + ec.message());
    }
    cv.notify_all();
    return;
  }
  accept_backoff_ms = 0;
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    uint64_t id = next_connection_id++;
    if (ssl) {
      conn = std::make_shared<StreamConnection<net::ssl::stream<tcp::socket>>>(
          *this, id, FormatEndpoint(peer), net::ssl::stream<tcp::socket>(std::move(socket), *ssl));
    } else {
      conn = std::make_shared<StreamConnection<tcp::socket>>(*this, id, FormatEndpoint(peer), std::move(socket));
    }
    connections[id] = conn;
  }
  net::defer(conn->executor(), [conn] { conn->Start(); });
  DoAccept();
}

void Server::Impl::ConnectionEnded(uint64_t id, bool shed) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    connections.erase(id);
    if (shed) --sheds_in_flight;
    if (accept_paused && !stopping_ && connections.size() < config.max_connections) {
      accept_paused = false;
      resume = true;
    }
  }
  cv.notify_all();
  if (resume) net::post(acceptor->get_executor(), [this] { DoAccept(); });
}

size_t FileLimit() {
  static const size_t limit = [] {
    // As many as the system allows, as Go does.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return std::numeric_limits<size_t>::max();
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<size_t>::max() : static_cast<size_t>(files.rlim_cur);
  }();
  return limit;
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

Error Server::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return NewError("http: server already listening");
  if (!s.config.handler) return NewError("http: server has no handler");
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    // A peer that resets a TLS connection would otherwise raise SIGPIPE
    // inside OpenSSL's writes and end the process.
    signal(SIGPIPE, SIG_IGN);
    (void)FileLimit();
    // Handlers hop between the pool's threads, so a heap per thread (glibc
    // makes up to eight per core) buys no locality and keeps what each has
    // freed: a few heaps serve. Bodies are a server's largest and
    // shortest-lived blocks: from 128 KiB up a block is mapped on its own
    // and goes back to the system when it is freed (a fixed threshold also
    // stops glibc from raising it after each large block).
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });

  if (s.config.tls) {
    auto tls = BuildTlsContext(*s.config.tls);
    if (!tls.ok()) return tls.error();
    s.tls = std::move(tls).value();
    // Idle connections keep no buffers of their own.
    SSL_CTX_set_mode(s.tls->ctx, SSL_MODE_RELEASE_BUFFERS);
    detail::SelectProtocols(s.tls->ctx, s.config.http2 && Http2Refusal(*s.config.tls).ok());
    s.ssl.emplace(std::exchange(s.tls->ctx, nullptr));
  }

  const std::string& address = s.config.address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return NewError("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return NewError("listen tcp " + address + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NewError("listen tcp " + address + ": " + strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6 && host.empty()) {
    int off = 0;  // ":port" serves IPv4 clients too
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::string why = strerror(errno);
    close(fd);
    return NewError("listen tcp " + address + ": bind: " + why);
  }
  beast::error_code ec;
  s.acceptor.emplace(net::make_strand(s.ioc));
  s.acceptor->assign(found->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    s.acceptor.reset();
    return NewError("listen tcp " + address + ": " + ec.message());
  }
  s.port = s.acceptor->local_endpoint(ec).port();
  s.accept_retry.emplace(s.acceptor->get_executor());
  return Error();
}

Error Server::ListenAndServe() {
  if (Error err = Listen(); !err.ok()) return err;
  return Serve();
}

Error Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  // Stop may come before Serve has begun.
  if (s.stopping_) return Error();
  if (!s.acceptor) return NewError("http: Serve called before Listen");
  if (s.serving) return NewError("http: server already serving");
  s.serving = true;
  // Started under the lock, so that a Stop sees all of it or none.
  s.pool = std::make_unique<HandlerPool>(
      s.ioc, HandlerPool::Options{
                 .threads = s.config.handler_threads,
                 .stack_size = s.config.handler_stack_size,
                 .report = [&s](std::string_view line) { s.ReportLimit(Impl::Limit::kHandlers, std::string(line)); },
             });
  net::post(s.acceptor->get_executor(), [&s] { s.DoAccept(); });

  s.cv.wait(lock, [&] { return s.shut_down || !s.listen_error.ok(); });
  const bool failed = !s.shut_down;
  lock.unlock();
  // The listener failed: serving ends as on Stop.
  if (failed) s.Shutdown();
  lock.lock();
  s.serving = false;
  s.cv.notify_all();
  return s.listen_error;
}

void Server::Impl::Shutdown() {
  std::vector<std::shared_ptr<Connection>> open;
  bool running;
  {
    std::unique_lock lock(mu);
    if (stopping_) {
      cv.wait(lock, [&] { return shut_down; });
      return;
    }
    stopping_ = true;
    for (auto& [id, weak] : connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
    running = pool != nullptr;
  }
  if (running) {
    net::post(acceptor->get_executor(), [this] {
      beast::error_code ignored;
      acceptor->close(ignored);
      accept_retry->cancel();
    });
    for (auto& conn : open) net::post(conn->executor(), [conn] { conn->Close(); });
    open.clear();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return connections.empty(); });
    }
    pool.reset();
  }
  // A stopped server refuses new connections instead of leaving them in the
  // listener's backlog.
  beast::error_code ignored;
  acceptor->close(ignored);
  std::lock_guard lock(mu);
  shut_down = true;
  cv.notify_all();
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.acceptor) return;
  s.Shutdown();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.serving; });
}

}  // namespace kopa::platform::http
