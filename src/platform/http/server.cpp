#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/http/content_type.h"
#include "platform/http/openssl_errors.h"
#include "platform/http/status.h"

namespace kopa::platform::http {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

constexpr size_t kBufferBeforeChunking = 4096;
// Unread request body the server reads and drops to keep a connection usable.
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
constexpr int kLingerMillis = 500;

std::string OpenSslError() {
  std::string text = TakeOpenSslErrors();
  return text.empty() ? std::string("unknown error") : text;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the comma-separated header value v holds token (case-insensitive).
bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// The current time as HTTP writes it, "Mon, 02 Jan 2006 15:04:05 GMT",
// formatted once per second per thread.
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
  return cached;
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a6->sin6_port));
    }
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    port = ntohs(a6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

// A connection's byte stream: plain TCP or TLS over it.
class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() = default;
  // Bytes read (> 0), 0 at the end of the stream, -1 on failure.
  virtual long Read(char* buf, size_t size) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
  // Tells the peer that nothing more will be sent.
  virtual void CloseWrite() = 0;
  int fd() const { return fd_; }

 protected:
  int fd_;
};

class PlainTransport final : public Transport {
 public:
  using Transport::Transport;
  long Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, SSL* ssl) : Transport(fd), ssl_(ssl) {}
  ~TlsTransport() override { SSL_free(ssl_); }
  long Read(char* buf, size_t size) override {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, size, &n) == 1) return static_cast<long>(n);
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    // A clean close_notify, or a peer that simply closed the socket.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    return -1;
  }
  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }
  void CloseWrite() override {
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  SSL* ssl_;
};

// Beast's synchronous read stream over a Transport.
class ReadStream {
 public:
  explicit ReadStream(Transport& transport) : transport_(transport) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      long n = transport_.Read(static_cast<char*>(b.data()), b.size());
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      ec = n == 0 ? beast::error_code(net::error::eof) : beast::error_code(net::error::connection_reset);
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Transport& transport_;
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

  // Where the next body bytes go; returns how many arrived.
  void OfferBuffer(char* data, size_t size) {
    out_ = data;
    out_size_ = size;
    out_used_ = 0;
  }
  size_t used() const { return out_used_; }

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
      header.Add(key, std::move(text));
    }
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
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
  char* out_ = nullptr;
  size_t out_size_ = 0;
  size_t out_used_ = 0;
};

using Parser = RequestParser;

// The request body, read from the connection as the handler asks for it.
class ConnectionBody final : public Body {
 public:
  ConnectionBody(ReadStream& stream, beast::flat_buffer& buffer, Parser& parser, Transport& transport,
                 bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), transport_(transport), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* buf, size_t size) override {
    if (failed_) return NewError("http: invalid Read on closed Body");
    if (parser_.is_done() || size == 0) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!response_started_ && !transport_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        failed_ = true;
        return NewError("http: connection closed while sending 100 Continue");
      }
    }
    for (;;) {
      parser_.OfferBuffer(buf, size);
      beast::error_code ec;
      beast::http::read_some(stream_, buffer_, parser_, ec);
      if (ec == beast::http::error::need_buffer) ec = {};
      size_t got = parser_.used();
      if (ec) {
        failed_ = true;
        if (ec == net::error::eof || ec == beast::http::error::partial_message) return NewError("unexpected EOF");
        return NewError("http: reading request body: " + ec.message());
      }
      if (got > 0) return got;
      if (parser_.is_done()) return size_t{0};
    }
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  // An Expect: 100-continue request whose body was never read to its end.
  bool continue_unfinished() const { return expect_continue_ && !parser_.is_done(); }
  // The 100 Continue was sent, or the body needs none.
  bool may_discard() const { return !expect_continue_ || continue_sent_; }
  void set_response_started() { response_started_ = true; }

 private:
  ReadStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Transport& transport_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool failed_ = false;
};

const Error& ErrBodyNotAllowed() {
  static const Error err = NewError("http: request method or response status code does not allow body");
  return err;
}

const Error& ErrContentLength() {
  static const Error err = NewError("http: wrote more than the declared Content-Length");
  return err;
}

// The handler's response on a server connection: buffered until it grows or
// is flushed, then chunked; sent with a Content-Length when the handler ends
// before that.
class ServerResponse final : public ResponseWriter, public Flusher {
 public:
  ServerResponse(Transport& transport, const Request& request, ConnectionBody* body, bool keep_alives,
                 const std::function<void(std::string_view)>& log)
      : transport_(transport), request_(request), body_(body), keep_alives_(keep_alives), log_(log) {
    is_head_ = request.method == "HEAD";
    wants_close_ = HasToken(request.header.Get("Connection"), "close");
    wants10_keep_alive_ = !request.ProtoAtLeast(1, 1) && HasToken(request.header.Get("Connection"), "keep-alive");
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
    if (wrote_header_) {
      log_("http: superfluous response.WriteHeader call");
      return;
    }
    wrote_header_ = true;
    status_ = code;
    sent_header_ = header_;
    if (std::string cl = sent_header_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (errno == 0 && end == cl.c_str() + cl.size() && v >= 0 && cl[0] != '+' && cl[0] != '-') {
        content_length_ = v;
      } else {
        log_("http: invalid Content-Length of \"" + cl + "\"");
        sent_header_.Del("Content-Length");
      }
    }
  }

  Error Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
    if (!failed_.ok()) return failed_;
    written_ += static_cast<int64_t>(data.size());
    if (content_length_ != -1 && written_ > content_length_) return ErrContentLength();
    buffer_.append(data);
    if (buffer_.size() > kBufferBeforeChunking) return Send(false);
    return Error();
  }

  bool HeaderWritten() const override { return wrote_header_; }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_.ok()) (void)Send(false);
  }

  // Completes the response once the handler has returned.
  void Finish() {
    handler_done_ = true;
    if (!wrote_header_) WriteHeader(200);
    if (failed_.ok()) (void)Send(true);
    if (!is_head_ && content_length_ != -1 && BodyAllowedForStatus(status_) && content_length_ != written_) {
      // The declared length was not met; the client cannot find the next response.
      close_after_ = true;
    }
  }

  // Whether the connection can carry another request.
  bool reusable() const { return failed_.ok() && !close_after_ && (body_ == nullptr || body_->done()); }

 private:
  Error Send(bool final) {
    std::string out;
    if (!head_sent_) {
      out = FormatHead(buffer_);
      head_sent_ = true;
      if (body_ != nullptr) body_->set_response_started();
    }
    const bool body_allowed = !is_head_ && BodyAllowedForStatus(status_);
    if (!buffer_.empty() && body_allowed) {
      if (chunking_) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
        out += size;
        out += buffer_;
        out += "\r\n";
      } else {
        out += buffer_;
      }
    }
    buffer_.clear();
    if (final && chunking_) out += "0\r\n\r\n";
    if (!out.empty() && !transport_.WriteAll(out)) {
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
        // Read and drop what the handler left, up to a bound, so the next
        // request can be parsed; a larger remainder closes the connection.
        char scratch[8192];
        size_t dropped = 0;
        while (!body_->done() && dropped <= kMaxPostHandlerReadBytes) {
          auto n = body_->Read(scratch, sizeof scratch);
          if (!n.ok()) break;
          dropped += *n;
        }
        if (!body_->done()) {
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
    if (!h.Has("Date")) h.Set("Date", HttpDateNow());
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
  const std::function<void(std::string_view)>& log_;
  bool is_head_ = false;
  bool wants_close_ = false;
  bool wants10_keep_alive_ = false;

  http::Header header_;
  http::Header sent_header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool handler_done_ = false;
  bool chunking_ = false;
  bool close_after_ = false;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  std::string buffer_;
  Error failed_;
};

// Go's answer to a request it cannot parse; the connection closes after it.
std::string EarlyErrorResponse(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  std::string body = status;
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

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

struct Server::TlsContext {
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

Result<std::unique_ptr<Server::TlsContext>> BuildTlsContext(const ServerTlsConfig& cfg) {
  ERR_clear_error();
  auto tls = std::make_unique<Server::TlsContext>();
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
      SSL_CTX_set_cert_verify_callback(ctx, &Server::TlsContext::VerifyChain, tls.get());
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

struct Server::Connection {
  Connection(uint64_t id, int fd, std::string remote) : id(id), fd(fd), remote(std::move(remote)) {}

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

  const uint64_t id;
  const int fd;
  const std::string remote;
  std::mutex mu;
  std::function<void()> cancel_request;
  bool peer_gone = false;
};

// Watches every open connection for the peer's hang-up, so that a handler
// waiting on its context (a long poll) learns that the client left.
class Server::Watcher {
 public:
  explicit Watcher(Server* server) : server_(server) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("http: cannot create the connection watcher");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(epoll_fd_);
    close(wake_fd_);
  }
  void Add(uint64_t id, int fd) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Remove(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

 private:
  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        std::shared_ptr<Connection> conn;
        {
          std::lock_guard lock(server_->mu_);
          auto it = server_->connections_.find(events[i].data.u64);
          if (it != server_->connections_.end()) conn = it->second;
        }
        if (conn) conn->PeerGone();
      }
    }
  }

  Server* server_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void Server::Log(std::string_view line) const {
  if (config_.error_log) {
    config_.error_log(line);
  } else {
    fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Error Server::Listen() {
  if (listen_fd_ >= 0) return NewError("http: server already listening");
  if (!config_.handler) return NewError("http: server has no handler");
  // A peer that resets a TLS connection would otherwise raise SIGPIPE inside
  // OpenSSL's writes and end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

  if (config_.tls) {
    auto tls = BuildTlsContext(*config_.tls);
    if (!tls.ok()) return tls.error();
    tls_ = std::move(tls).value();
  }

  size_t colon = config_.address.rfind(':');
  if (colon == std::string::npos) return NewError("listen tcp " + config_.address + ": missing port in address");
  std::string host = config_.address.substr(0, colon);
  std::string port = config_.address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return NewError("listen tcp " + config_.address + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NewError("listen tcp " + config_.address + ": " + strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6 && host.empty()) {
    int off = 0;  // ":port" serves IPv4 clients too
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::string why = strerror(errno);
    close(fd);
    return NewError("listen tcp " + config_.address + ": bind: " + why);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  watcher_ = std::make_unique<Watcher>(this);
  return Error();
}

Error Server::ListenAndServe() {
  if (Error err = Listen(); !err.ok()) return err;
  return Serve();
}

bool Server::AcquireSlot() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || slots_used_ < config_.max_connections; });
  if (stopping_) return false;
  ++slots_used_;
  return true;
}

void Server::ReleaseSlot() {
  std::lock_guard lock(mu_);
  --slots_used_;
  cv_.notify_all();
}

namespace {

struct ThreadStart {
  std::function<void()> run;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->run();
  return nullptr;
}

}  // namespace

Error Server::Serve() {
  {
    std::lock_guard lock(mu_);
    // Stop may come before Serve has begun; it has closed the listener then.
    if (stopping_) return Error();
    if (listen_fd_ < 0) return NewError("http: Serve called before Listen");
    serving_ = true;
  }
  struct ServingGuard {
    Server* s;
    ~ServingGuard() {
      std::lock_guard lock(s->mu_);
      s->serving_ = false;
      s->cv_.notify_all();
    }
  } serving_guard{this};

  int backoff_ms = 0;
  for (;;) {
    if (!AcquireSlot()) return Error();
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      ReleaseSlot();
      if (errno == EINTR) continue;
      return NewError(std::string("http: accept: ") + strerror(errno));
    }
    if (fds[1].revents != 0) {
      ReleaseSlot();
      return Error();
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      ReleaseSlot();
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        Log(std::string("http: Accept error: accept: ") + strerror(e) + "; retrying in " + std::to_string(backoff_ms) +
            "ms");
        pollfd stop = {stop_fd_, POLLIN, 0};
        poll(&stop, 1, backoff_ms);
        continue;
      }
      return NewError(std::string("http: accept: ") + strerror(e));
    }
    backoff_ms = 0;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_shared<Connection>(next_connection_id_++, fd, FormatAddress(addr));
    {
      std::lock_guard lock(mu_);
      connections_[conn->id] = conn;
      ++threads_;
    }
    watcher_->Add(conn->id, fd);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, std::max<size_t>(PTHREAD_STACK_MIN, config_.thread_stack_size));
    auto* start = new ThreadStart{[this, conn] { RunConnection(conn); }};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      Log(std::string("http: cannot start a connection thread: ") + strerror(rc));
      ConnectionEnded(conn);
    }
  }
}

void Server::ConnectionEnded(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(mu_);
    connections_.erase(conn->id);
  }
  watcher_->Remove(conn->fd);
  close(conn->fd);
  std::lock_guard lock(mu_);
  --threads_;
  --slots_used_;
  cv_.notify_all();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    cv_.notify_all();
  }
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, conn] : connections_) {
      open.push_back(conn);
      ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  for (auto& conn : open) conn->PeerGone();
  open.clear();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return threads_ == 0 && !serving_; });
  // A stopped server refuses new connections instead of leaving them in the
  // listener's backlog.
  close(listen_fd_);
  listen_fd_ = -1;
  lock.unlock();
  watcher_.reset();
}

void Server::RunConnection(std::shared_ptr<Connection> conn) {
  struct EndGuard {
    Server* s;
    const std::shared_ptr<Connection>& c;
    ~EndGuard() { s->ConnectionEnded(c); }
  } end_guard{this, conn};
  auto log = [this](std::string_view line) { Log(line); };
  std::function<void(std::string_view)> log_fn = log;

  try {
    std::unique_ptr<Transport> transport;
    std::shared_ptr<const TlsState> tls_state;
    if (tls_) {
      SSL* ssl = SSL_new(tls_->ctx);
      if (ssl == nullptr) {
        Log("http: TLS handshake error from " + conn->remote + ": " + OpenSslError());
        return;
      }
      std::string refusal;
      SSL_set_app_data(ssl, &refusal);
      SSL_set_fd(ssl, conn->fd);
      ERR_clear_error();
      if (SSL_accept(ssl) != 1) {
        // A client that hung up without a word leaves no OpenSSL error.
        std::string why = !refusal.empty() ? refusal : ERR_peek_error() != 0 ? OpenSslError() : "EOF";
        ERR_clear_error();
        SSL_free(ssl);
        if (!stopping_) Log("http: TLS handshake error from " + conn->remote + ": " + why);
        return;
      }
      SSL_set_app_data(ssl, nullptr);
      tls_state = CaptureTlsState(ssl);
      transport = std::make_unique<TlsTransport>(conn->fd, ssl);
    } else {
      transport = std::make_unique<PlainTransport>(conn->fd);
    }

    ReadStream stream(*transport);
    beast::flat_buffer buffer;
    bool linger = false;
    for (;;) {
      std::optional<Parser> parser(std::in_place);
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(config_.max_header_bytes, UINT32_MAX)));
      // Beast 1.74 compares a fixed Content-Length with an empty limit as
      // "too large"; the largest limit means none.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      beast::http::read_header(stream, buffer, *parser, ec);
      if (ec) {
        if (ec == beast::http::error::header_limit) {
          transport->WriteAll(EarlyErrorResponse(431));
          linger = true;
        } else if (ec != beast::http::error::end_of_stream && ec != net::error::eof &&
                   ec != net::error::connection_reset && ec != beast::http::error::partial_message) {
          transport->WriteAll(EarlyErrorResponse(400));
          linger = true;
        }
        break;
      }

      Request req;
      req.method = std::move(parser->method);
      req.target = std::move(parser->target);
      req.proto_major = parser->version / 10;
      req.proto_minor = parser->version % 10;
      req.header = std::move(parser->header);
      req.transfer_encoding = std::move(parser->transfer_encoding);
      const std::vector<std::string>& hosts = parser->hosts;
      std::string bad_request;
      if (req.ProtoAtLeast(1, 1) && hosts.empty() && req.method != "CONNECT") {
        bad_request = "missing required Host header";
      } else if (hosts.size() > 1) {
        bad_request = "too many Host headers";
      }
      if (!bad_request.empty()) {
        transport->WriteAll(EarlyErrorResponse(400, bad_request));
        linger = true;
        break;
      }
      std::string raw_url = req.target;
      if (req.method == "CONNECT" && !raw_url.starts_with("/")) raw_url = "http://" + raw_url;
      auto url = ParseRequestURI(raw_url);
      if (!url.ok()) {
        transport->WriteAll(EarlyErrorResponse(400));
        linger = true;
        break;
      }
      req.url = std::move(url).value();
      req.host = !req.url.host.empty() ? req.url.host : (hosts.empty() ? std::string() : hosts.front());
      req.remote_addr = conn->remote;
      req.tls = tls_state;
      if (parser->chunked()) {
        req.content_length = -1;
      } else if (auto cl = parser->content_length()) {
        req.content_length = static_cast<int64_t>(*cl);
      }

      const std::string expect = req.header.Get("Expect");
      const bool expect_continue = EqualFold(expect, "100-continue") && req.ProtoAtLeast(1, 1) && req.content_length != 0;
      std::unique_ptr<ConnectionBody> body;
      if (!parser->is_done()) {
        body = std::make_unique<ConnectionBody>(stream, buffer, *parser, *transport, expect_continue);
        // The request does not own its body stream; the connection does.
        req.set_body(std::shared_ptr<Body>(std::shared_ptr<Body>(), body.get()));
      }

      auto [ctx, cancel] = Context::Background().WithCancel();
      req.set_context(ctx);
      ServerResponse response(*transport, req, body.get(), !stopping_, log_fn);
      if (!expect.empty() && !expect_continue) {
        response.Header().Set("Connection", "close");
        response.WriteHeader(417);
        response.Finish();
        linger = true;
        break;
      }

      conn->BeginRequest(cancel);
      bool aborted = false;
      try {
        config_.handler(response, req);
      } catch (const AbortHandler&) {
        aborted = true;
      } catch (const std::exception& e) {
        Log("http: panic serving " + conn->remote + ": " + e.what());
        aborted = true;
      } catch (...) {
        Log("http: panic serving " + conn->remote + ": unknown exception");
        aborted = true;
      }
      conn->EndRequest();
      cancel();
      if (aborted) break;
      response.Finish();
      if (!response.reusable()) {
        linger = true;
        break;
      }
      if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    }
    if (linger && !stopping_) {
      // Close our side first and let the client read the answer before the
      // socket goes, so unread input does not turn into a reset.
      transport->CloseWrite();
      char drain[4096];
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p = {conn->fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(conn->fd, drain, sizeof drain, 0) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    Log("http: connection from " + conn->remote + " failed: " + e.what());
  } catch (...) {
    Log("http: connection from " + conn->remote + " failed");
  }
}

}  // namespace kopa::platform::http
