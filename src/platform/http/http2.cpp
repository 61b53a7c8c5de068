#include "platform/http/http2.h"

#include <nghttp2/nghttp2.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/http/content_type.h"
#include "platform/http/handler_pool.h"
#include "platform/http/park.h"
#include "platform/http/serving.h"
#include "platform/http/status.h"

namespace kopa::platform::http {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Answer bytes a handler may have waiting for the client's window before its
// Write waits.
constexpr size_t kPendingAnswerBytes = 64 << 10;
// Request body bytes a stream, and all streams of a connection, may receive
// before the handlers read them.
constexpr int32_t kStreamWindow = 256 << 10;
constexpr int32_t kConnectionWindow = 1 << 20;
// The most of a request body still to come once the answer is complete that
// the server lets in rather than resetting the stream, and how long it
// waits for it.
constexpr size_t kUnwantedBodyLetIn = 16 << 10;
constexpr auto kUnwantedBodyWait = std::chrono::seconds(5);
// Bytes gathered from the session before they go to the socket.
constexpr size_t kWriteBatch = 64 << 10;
// A buffer below this size is kept when emptied.
constexpr size_t kKeptBufferBytes = 64 << 10;

const Error& ErrStreamClosed() {
  static const Error err = NewError("http2: stream closed");
  return err;
}

// The suites a TLS 1.2 cipher list must hold for HTTP/2.
bool IsRequiredHttp2Suite(const SSL_CIPHER* c) {
  std::string_view name = SSL_CIPHER_get_name(c);
  return name == "ECDHE-RSA-AES128-GCM-SHA256" || name == "ECDHE-ECDSA-AES128-GCM-SHA256";
}

// Whether a connection that negotiated version and cipher may speak HTTP/2:
// TLS 1.2 or later, and under TLS 1.2 an AEAD suite with an ephemeral key
// exchange (the others are forbidden to HTTP/2).
bool Http2AllowedOn(SSL* ssl) {
  const int version = SSL_version(ssl);
  if (version < TLS1_2_VERSION) return false;
  if (version >= TLS1_3_VERSION) return true;
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) return false;
  const int kx = SSL_CIPHER_get_kx_nid(cipher);
  return SSL_CIPHER_is_aead(cipher) == 1 && (kx == NID_kx_ecdhe || kx == NID_kx_dhe);
}

// Finds proto in an ALPN list (length-prefixed names).
const unsigned char* FindProtocol(const unsigned char* in, unsigned int inlen, std::string_view proto) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == proto) return in + i + 1;
    i += 1 + len;
  }
  return nullptr;
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const bool http2 = arg != nullptr;
  for (std::string_view proto : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (proto == "h2" && (!http2 || !Http2AllowedOn(ssl))) continue;
    if (const unsigned char* found = FindProtocol(in, inlen, proto)) {
      *out = found;
      *outlen = static_cast<unsigned char>(proto.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One request stream. The head is filled on the strand before the handler
// starts; the rest is shared between the strand and the handler under mu.
struct Stream {
  explicit Stream(int32_t id) : id(id) {}
  const int32_t id;

  // --- the request head ---
  std::string method, scheme, authority, path;
  Header header;
  std::vector<std::string> hosts, cookies;
  size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_ends_stream = false;  // a request without body
  bool body_timed_out = false;    // the body came too slowly: the server answers 408
  std::chrono::steady_clock::time_point received;  // when the head was complete
  Context context = Context::Background();
  std::function<void()> cancel;

  std::mutex mu;
  // Request body bytes received and not yet read.
  std::string in;
  int64_t declared_length = -1;  // by Content-Length; -1 when not given
  size_t in_received = 0;        // in all
  bool in_ended = false;         // the client has ended its side
  // The answer is complete and its end waits for the rest of the body
  // (until hold_expired).
  bool holding_end = false;
  bool hold_expired = false;
  bool reading = true;    // the handler may still read (else arriving bytes are dropped)
  // Answer bytes not yet taken by the session, from out_sent on.
  std::string out;
  size_t out_sent = 0;
  bool out_ended = false;
  bool resume_posted = false;
  bool closed = false;
  bool waiting = false;  // the handler is parked on spot
  ParkingSpot spot;

  size_t pending() const { return out.size() - out_sent; }
  // With mu held: wakes the handler if it waits.
  void WakeLocked() {
    if (!waiting) return;
    waiting = false;
    spot.Wake();
  }
};

class Http2Connection;

// A stream's request body, read as the handler asks for it.
class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Stream> stream, bool expect_continue,
             const bool& answer_started, detail::BodyPace pace)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        expect_continue_(expect_continue),
        answer_started_(answer_started),
        pace_(pace) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::shared_ptr<Http2Connection> conn_;
  std::shared_ptr<Stream> stream_;
  bool expect_continue_;
  const bool& answer_started_;
  detail::BodyPace pace_;
};

// A stream's answer: buffered until it grows or is flushed, then handed to
// the session piece by piece.
class StreamResponse final : public detail::ResponseBase {
 public:
  StreamResponse(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Stream> stream, const Request& request,
                 const detail::LogFn& log)
      : ResponseBase(log), conn_(std::move(conn)), stream_(std::move(stream)), is_head_(request.method == "HEAD") {}

  // Ends the answer once the handler has returned: completes it, or resets
  // the stream when the handler failed or wrote less than it declared (so
  // that the client cannot take a short answer for whole).
  void Finish(bool completed);
  // Resets the stream.
  void Abort(uint32_t code);

  const bool& started() const { return head_sent_; }
  // What Finish or Abort left for the strand, to run as the handler ends.
  std::function<void()> TakeLastWork() { return std::move(last_work_); }

 private:
  Error Send(bool final, std::string_view more) override;
  Error WaitForRoom();
  http::Header Head(std::string_view first_body, bool final);
  bool BodyTimedOut() const {
    std::lock_guard lock(stream_->mu);
    return stream_->body_timed_out;
  }
  // Has the strand run fn: now, or as the handler ends once it is ending.
  void OnStrand(std::function<void()> fn);

  std::shared_ptr<Http2Connection> conn_;
  std::shared_ptr<Stream> stream_;
  const bool is_head_;
  bool head_sent_ = false;
  bool ending_ = false;  // the handler has returned
  std::function<void()> last_work_;
};

class Http2Connection final : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(detail::Http2Host host, detail::TlsStream& stream, std::shared_ptr<void> owner, std::string remote,
                  std::shared_ptr<const TlsState> tls)
      : host_(std::move(host)),
        stream_(stream),
        owner_(std::move(owner)),
        remote_(std::move(remote)),
        tls_(std::move(tls)),
        timer_(stream.get_executor()) {}

  ~Http2Connection() { nghttp2_session_del(session_); }

  void Start() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    // Windows are given back as handlers read (Consume).
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      host_.log(std::string("http2: ") + nghttp2_strerror(rv));
      session_ = nullptr;
      return host_.close();
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, host_.config.http2_max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(host_.config.max_header_bytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // The client's preface and first request come within the head time.
    SetIdleDeadline(host_.config.header_timeout);
    host_.waiting(true);
    Flush();
    Read();
  }

  // From a handler: runs fn on the strand, then sends what it produced.
  void Post(std::function<void()> fn) { net::post(stream_.get_executor(), OnStrand(std::move(fn))); }
  // The same from a handler that is about to end: fn runs on this thread
  // once the handler's fiber has given it back, waking no other thread.
  void Defer(std::function<void()> fn) { net::defer(stream_.get_executor(), OnStrand(std::move(fn))); }

  // --- on the strand, for the handler side ---
  void Consume(int32_t id, size_t n) { nghttp2_session_consume(session_, id, n); }

  void SubmitAnswer(Stream& s, int status, const Header& header, bool with_body) {
    if (s.closed) return;
    std::vector<std::string> texts;  // names and values, kept until submitted
    texts.reserve(2 + 2 * header.fields().size());
    texts.push_back(":status");
    texts.push_back(std::to_string(status));
    for (const auto& [key, values] : header) {
      if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return IsTokenByte(c); })) {
        continue;  // a name that could not be sent is dropped, as over HTTP/1.x
      }
      for (const auto& value : values) {
        std::string v = value;
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        const size_t first = v.find_first_not_of(" \t");
        v = first == std::string::npos ? std::string() : v.substr(first, v.find_last_not_of(" \t") - first + 1);
        texts.push_back(Lower(key));
        texts.push_back(std::move(v));
      }
    }
    std::vector<nghttp2_nv> fields;
    fields.reserve(texts.size() / 2);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) fields.push_back(Field(texts[i], texts[i + 1]));
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = &ReadAnswer;
    // An answer without body ends at once, unless its end is held for a
    // body still coming; then an empty body ends it.
    bool hold = false;
    if (!with_body && s.method != "HEAD" && BodyAllowedForStatus(status)) {
      std::lock_guard lock(s.mu);
      hold = HoldsEndLocked(s);
    }
    const int rv =
        nghttp2_submit_response(session_, s.id, fields.data(), fields.size(), with_body || hold ? &body : nullptr);
    if (rv != 0) host_.log(std::string("http2: sending the answer's head: ") + nghttp2_strerror(rv));
  }

  void SubmitContinue(Stream& s) {
    if (s.closed) return;
    static const std::string kStatus = ":status", kContinue = "100";
    const nghttp2_nv field = Field(kStatus, kContinue);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &field, 1, nullptr);
  }

  // An answer the server gives without a handler.
  void AnswerEarly(Stream& s, int code) {
    StopReading(s);
    {
      std::lock_guard lock(s.mu);
      s.out = std::to_string(code) + " " + std::string(StatusText(code));
      s.out_ended = true;
    }
    Header header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    header.Set("Content-Length", std::to_string(s.out.size()));
    header.Set("Date", detail::HttpDateNow());
    SubmitAnswer(s, code, header, true);
  }

  void ResumeAnswer(Stream& s) {
    {
      std::lock_guard lock(s.mu);
      s.resume_posted = false;
    }
    if (!s.closed) nghttp2_session_resume_data(session_, s.id);
  }

  void Reset(Stream& s, uint32_t code) {
    if (!s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  }

  // The handler has returned: the body is no longer read.
  void HandlerEnded(Stream& s) {
    --running_;
    StopReading(s);
    if (Idle()) BecameIdle();
  }

  const ServerConfig& config() const { return host_.config; }
  const std::string& remote() const { return remote_; }
  const std::shared_ptr<const TlsState>& tls() const { return tls_; }
  void Log(std::string_view line) const { host_.log(line); }

 private:
  static Http2Connection& Of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  std::function<void()> OnStrand(std::function<void()> fn) {
    return [self = shared_from_this(), fn = std::move(fn)] {
      if (self->ended_) return;
      fn();
      self->Flush();
    };
  }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool Idle() const { return streams_.empty() && running_ == 0; }

  // Whether a complete answer's end waits for the client's body: a reset
  // after the answer is allowed, but many clients take one that comes
  // before they have sent their whole body for a failure and lose the
  // answer. So a small rest (by the declared length) is let in first, for a
  // while. With s.mu held.
  static bool HoldsEndLocked(const Stream& s) {
    return !s.in_ended && !s.hold_expired && s.declared_length >= 0 &&
           static_cast<uint64_t>(s.declared_length) <= s.in_received + kUnwantedBodyLetIn;
  }
  // Ends the held answer of stream id when the wait is over.
  void ExpireHold(int32_t id) {
    auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), kUnwantedBodyWait);
    timer->async_wait([weak = weak_from_this(), timer, id](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->ended_) return;
      Stream* s = self->Find(id);
      if (s == nullptr) return;
      {
        std::lock_guard lock(s->mu);
        s->hold_expired = true;
      }
      nghttp2_session_resume_data(self->session_, id);
      self->Flush();
    });
  }
  void BecameIdle() {
    SetIdleDeadline(host_.config.idle_timeout);
    host_.waiting(true);
  }

  // --- session callbacks ---
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A request's head must come whole within the head time.
    if (self.Idle()) {
      self.SetIdleDeadline(self.host_.config.header_timeout);
      self.host_.waiting(false);
    }
    self.streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes, size_t name_len,
                      const uint8_t* value_bytes, size_t value_len, uint8_t, void* user_data) {
    auto& self = Of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    // Counted as the client's limit setting counts them.
    s->head_bytes += name_len + value_len + 32;
    if (s->head_bytes > self.host_.config.max_header_bytes) s->head_too_large = true;
    if (s->head_too_large) return 0;
    std::string_view name(reinterpret_cast<const char*>(name_bytes), name_len);
    std::string value(reinterpret_cast<const char*>(value_bytes), value_len);
    if (name == ":method") {
      s->method = std::move(value);
    } else if (name == ":scheme") {
      s->scheme = std::move(value);
    } else if (name == ":authority") {
      s->authority = std::move(value);
    } else if (name == ":path") {
      s->path = std::move(value);
    } else if (name == "host") {
      s->hosts.push_back(std::move(value));
    } else if (name == "cookie") {
      s->cookies.push_back(std::move(value));
    } else {
      s->header.Add(CanonicalHeaderKey(name), std::move(value));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = Of(user_data);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      it->second->head_ends_stream = ends;
      it->second->in_ended = ends;
      const std::string declared = it->second->header.Get("Content-Length");
      if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos) {
        it->second->declared_length = std::strtoll(declared.c_str(), nullptr, 10);
      }
      self.Dispatch(it->second);
    } else if (ends) {
      bool held;
      {
        std::lock_guard lock(it->second->mu);
        it->second->in_ended = true;
        it->second->WakeLocked();
        held = it->second->holding_end;
      }
      if (held) nghttp2_session_resume_data(self.session_, it->second->id);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user_data) {
    Stream* s = Of(user_data).Find(id);
    bool kept = false;
    if (s != nullptr) {
      std::lock_guard lock(s->mu);
      s->in_received += len;
      if (s->reading) {
        s->in.append(reinterpret_cast<const char*>(data), len);
        s->WakeLocked();
        kept = true;
      }
    }
    if (!kept) nghttp2_session_consume(session, id, len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    auto& self = Of(user_data);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    std::shared_ptr<Stream> s = std::move(it->second);
    self.streams_.erase(it);
    self.EndStream(*s);
    if (self.Idle()) self.BecameIdle();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Stream* s = Of(user_data).Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    bool unread;
    {
      std::lock_guard lock(s->mu);
      unread = !s->in_ended;
    }
    // The answer is complete: a body still coming is not wanted.
    if (unread) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user_data) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::unique_lock lock(s.mu);
    const size_t n = std::min(length, s.pending());
    std::memcpy(buf, s.out.data() + s.out_sent, n);
    s.out_sent += n;
    if (s.pending() == 0) {
      s.out.clear();
      s.out_sent = 0;
      if (s.out.capacity() > kKeptBufferBytes) std::string().swap(s.out);
    } else if (s.out_sent > s.out.size() / 2) {
      s.out.erase(0, s.out_sent);
      s.out_sent = 0;
    }
    if (s.pending() <= kPendingAnswerBytes) s.WakeLocked();
    if (s.pending() == 0 && s.out_ended && !HoldsEndLocked(s)) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (s.pending() == 0 && s.out_ended && !s.holding_end) {
      s.holding_end = true;
      lock.unlock();
      Of(user_data).ExpireHold(s.id);
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // --- streams ---
  void Dispatch(const std::shared_ptr<Stream>& s) {
    if (s->head_too_large) return AnswerEarly(*s, 431);
    if (running_ >= 2 * host_.config.http2_max_streams) {
      // The session bounds the open streams; this bounds the handlers that
      // outlive theirs (reset streams, answers sent a moment before their
      // handlers return), so that resets cannot pile up handlers.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    auto [context, cancel] = Context::Background().WithCancel();
    s->context = std::move(context);
    s->cancel = std::move(cancel);
    s->received = SteadyClock::now();
    ++running_;
    idle_deadline_ = SteadyClock::time_point::max();
    if (!host_.pool.Start([self = shared_from_this(), s] { self->RunHandler(s); })) {
      --running_;
      AnswerEarly(*s, 503);
    }
  }

  void RunHandler(const std::shared_ptr<Stream>& s);

  // The handler will read no more: bytes received and arriving are dropped,
  // and their window goes back to the client.
  void StopReading(Stream& s) {
    size_t dropped;
    {
      std::lock_guard lock(s.mu);
      if (!s.reading) return;
      s.reading = false;
      dropped = s.in.size();
      std::string().swap(s.in);
    }
    if (dropped > 0) nghttp2_session_consume_connection(session_, dropped);
  }

  // The stream is gone (answered, reset, or the connection ends).
  void EndStream(Stream& s) {
    if (!ended_) StopReading(s);
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
      s.WakeLocked();
    }
    if (s.cancel) s.cancel();
  }

  // --- the socket ---
  void Read() {
    stream_.async_read_some(net::buffer(read_buffer_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                   size_t n) {
      if (self->ended_) return;
      if (ec) return self->End();
      const ssize_t rv =
          nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(self->read_buffer_.data()), n);
      if (rv < 0) {
        // Bad framing or a flood: say goodbye and close once that is sent.
        nghttp2_session_terminate_session(self->session_, NGHTTP2_PROTOCOL_ERROR);
      }
      self->Flush();
      if (!self->ended_ && nghttp2_session_want_read(self->session_)) self->Read();
    });
  }

  void Flush() {
    if (ended_ || writing_) return;
    while (write_buffer_.size() < kWriteBatch) {
      const uint8_t* data;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        host_.log(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        return End();
      }
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (write_buffer_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) End();
      return;
    }
    writing_ = true;
    write_deadline_ = SteadyClock::now() + host_.config.idle_timeout;
    ArmTimer(write_deadline_);
    net::async_write(stream_, net::buffer(write_buffer_),
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       self->writing_ = false;
                       self->write_deadline_ = SteadyClock::time_point::max();
                       self->write_buffer_.clear();
                       if (self->write_buffer_.capacity() > 2 * kWriteBatch) std::string().swap(self->write_buffer_);
                       if (ec) return self->End();
                       self->Flush();
                     });
  }

  // Ends every stream and closes the connection.
  void End() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) EndStream(*s);
    host_.close();
  }

  // --- deadlines: an idle connection's, and a stalled write's ---
  void SetIdleDeadline(std::chrono::nanoseconds timeout) {
    idle_deadline_ = SteadyClock::now() + timeout;
    ArmTimer(idle_deadline_);
  }

  // Arms the timer for at unless it fires earlier already; when it fires it
  // looks at the deadlines as they are then.
  void ArmTimer(SteadyClock::time_point at) {
    if (ended_ || (timer_armed_ && timer_.expiry() <= at)) return;
    timer_armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](const boost::system::error_code& ec) {
      if (generation != self->timer_generation_) return;
      self->timer_armed_ = false;
      if (ec || self->ended_) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    const auto now = SteadyClock::now();
    if (now >= write_deadline_) return End();  // the client stopped reading
    if (now >= idle_deadline_) {
      idle_deadline_ = SteadyClock::time_point::max();
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      return Flush();
    }
    const auto next = std::min(write_deadline_, idle_deadline_);
    if (next != SteadyClock::time_point::max()) ArmTimer(next);
  }

  detail::Http2Host host_;
  detail::TlsStream& stream_;
  const std::shared_ptr<void> owner_;
  const std::string remote_;
  const std::shared_ptr<const TlsState> tls_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // open in the session
  uint32_t running_ = 0;                                  // handlers not yet returned
  bool ended_ = false;
  std::array<char, 16384> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  net::steady_timer timer_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  SteadyClock::time_point idle_deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point write_deadline_ = SteadyClock::time_point::max();
};

// --- the handler's side ---

void Http2Connection::RunHandler(const std::shared_ptr<Stream>& s) {
  auto self = shared_from_this();
  detail::LogFn log = [self](std::string_view line) { self->Log(line); };
  Request req;
  req.method = s->method;
  req.proto_major = 2;
  req.proto_minor = 0;
  req.header = std::move(s->header);
  // Cookies may come as several fields; handlers see them as one.
  if (!s->cookies.empty()) {
    std::string joined = s->cookies.front();
    for (size_t i = 1; i < s->cookies.size(); ++i) joined += "; " + s->cookies[i];
    req.header.Set("Cookie", std::move(joined));
  }
  req.remote_addr = remote_;
  req.received = s->received;
  req.tls = tls_;
  req.set_context(s->context);
  StreamResponse response(self, s, req, log);

  bool completed = true;
  const bool connect = req.method == "CONNECT";
  req.target = connect ? s->authority : s->path;
  auto url = ParseRequestURI(connect ? "http://" + s->authority : s->path);
  if (!url.ok()) {
    response.Header().Set("Content-Type", "text/plain; charset=utf-8");
    response.WriteHeader(400);
    (void)response.Write("400 Bad Request");
  } else {
    req.url = std::move(url).value();
    req.host = !req.url.host.empty()   ? req.url.host
               : !s->authority.empty() ? s->authority
               : s->hosts.empty()      ? std::string()
                                       : s->hosts.front();
    if (s->head_ends_stream) {
      req.content_length = 0;
    } else {
      req.content_length = s->declared_length;
      const bool expect_continue = detail::EqualFold(req.header.Get("Expect"), "100-continue");
      const ServerConfig& config = host_.config;
      req.set_body(
          std::make_shared<StreamBody>(self, s, expect_continue, response.started(),
                                       detail::BodyPace(config.body_grace, config.min_body_rate, config.idle_timeout)));
    }
    completed = detail::CallHandler(host_.config.handler, response, req, remote_, log);
  }
  response.Finish(completed);
  s->cancel();
  Defer([self, s, last = response.TakeLastWork()] {
    if (last) last();
    self->HandlerEnded(*s);
  });
}

Result<size_t> StreamBody::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    if (!answer_started_) conn_->Post([conn = conn_, s = stream_] { conn->SubmitContinue(*s); });
  }
  for (;;) {
    {
      std::lock_guard lock(stream_->mu);
      Stream& s = *stream_;
      if (!s.in.empty()) {
        const size_t n = std::min(size, s.in.size());
        std::memcpy(buf, s.in.data(), n);
        s.in.erase(0, n);
        pace_.Received(n);
        conn_->Post([conn = conn_, id = s.id, n] { conn->Consume(id, n); });
        return n;
      }
      if (s.in_ended) return size_t{0};
      if (s.closed || !s.reading) return NewError("http2: stream closed before the request body ended");
      s.waiting = true;
    }
    const auto started = SteadyClock::now();
    const bool woken = stream_->spot.Park(pace_.Deadline(started));
    pace_.Waited(SteadyClock::now() - started);
    if (!woken) {
      std::lock_guard lock(stream_->mu);
      stream_->body_timed_out = true;
      return NewError("http: request body came too slowly");
    }
  }
}

http::Header StreamResponse::Head(std::string_view first_body, bool final) {
  http::Header h = sent_header_;
  // Fields of HTTP/1.x connections have no meaning here.
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) h.Del(name);
  if (BodyAllowedForStatus(status_)) {
    if (final && !h.Has("Content-Length") && (!is_head_ || !first_body.empty())) {
      h.Set("Content-Length", std::to_string(first_body.size()));
    }
    if (!h.Has("Content-Type") && h.Get("Content-Encoding").empty() && !first_body.empty()) {
      h.Set("Content-Type", std::string(DetectContentType(first_body)));
    }
  } else {
    if (status_ == 304) h.Del("Content-Type");
    h.Del("Content-Length");
  }
  if (!h.Has("Date")) h.Set("Date", detail::HttpDateNow());
  return h;
}

Error StreamResponse::Send(bool final, std::string_view more) {
  if (!failed_.ok()) return failed_;
  if (!head_sent_ && BodyTimedOut()) {
    head_sent_ = true;
    OnStrand([conn = conn_, s = stream_] { conn->AnswerEarly(*s, 408); });
    return failed_ = NewError("http: request body timed out; the answer was 408");
  }
  buffer_.append(more);
  std::string data = std::move(buffer_);
  buffer_.clear();
  const bool body_allowed = !is_head_ && BodyAllowedForStatus(status_);
  if (!head_sent_) {
    head_sent_ = true;
    http::Header head = Head(data, final);
    if (!body_allowed) data.clear();
    const bool with_body = body_allowed && !(final && data.empty());
    {
      std::lock_guard lock(stream_->mu);
      stream_->out = std::move(data);
      stream_->out_ended = final;
    }
    OnStrand([conn = conn_, s = stream_, status = status_, head = std::move(head), with_body] {
      conn->SubmitAnswer(*s, status, head, with_body);
    });
  } else {
    if (!body_allowed) data.clear();
    bool post = false;
    {
      std::lock_guard lock(stream_->mu);
      if (stream_->closed) return failed_ = ErrStreamClosed();
      stream_->out += data;
      if (final) stream_->out_ended = true;
      if ((!data.empty() || final) && !stream_->resume_posted) post = stream_->resume_posted = true;
    }
    if (post) OnStrand([conn = conn_, s = stream_] { conn->ResumeAnswer(*s); });
  }
  return final ? Error() : WaitForRoom();
}

// Waits while more of the answer than allowed waits for the client; an
// answer that makes no progress for the idle time fails and is reset.
Error StreamResponse::WaitForRoom() {
  const auto deadline = SteadyClock::now() + conn_->config().idle_timeout;
  for (;;) {
    {
      std::lock_guard lock(stream_->mu);
      if (stream_->closed) return failed_ = ErrStreamClosed();
      if (stream_->pending() <= kPendingAnswerBytes) return Error();
      stream_->waiting = true;
    }
    if (!stream_->spot.Park(deadline)) {
      Abort(NGHTTP2_CANCEL);
      return failed_ = NewError("http2: client stopped reading the answer");
    }
  }
}

void StreamResponse::OnStrand(std::function<void()> fn) {
  if (ending_) {
    last_work_ = std::move(fn);
  } else {
    conn_->Post(std::move(fn));
  }
}

void StreamResponse::Finish(bool completed) {
  ending_ = true;
  if (!completed) return Abort(NGHTTP2_INTERNAL_ERROR);
  if (!wrote_header_) WriteHeader(200);
  if (!failed_.ok()) return;
  if (!is_head_ && content_length_ != -1 && BodyAllowedForStatus(status_) && written_ < content_length_) {
    return Abort(NGHTTP2_INTERNAL_ERROR);
  }
  (void)Send(true, {});
}

void StreamResponse::Abort(uint32_t code) {
  failed_ = ErrStreamClosed();
  OnStrand([conn = conn_, s = stream_, code] { conn->Reset(*s, code); });
}

}  // namespace

namespace detail {

void SelectProtocols(SSL_CTX* ctx, bool http2) {
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, http2 ? ctx : nullptr);
}

bool NegotiatedHttp2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

void ServeHttp2(Http2Host host, TlsStream& stream, std::shared_ptr<void> owner, std::string remote,
                std::shared_ptr<const TlsState> tls) {
  std::make_shared<Http2Connection>(std::move(host), stream, std::move(owner), std::move(remote), std::move(tls))
      ->Start();
}

}  // namespace detail

Error Http2Refusal(const ServerTlsConfig& tls) {
  if (tls.max_version == TlsVersion::kTls10 || tls.max_version == TlsVersion::kTls11) {
    return NewError("http2: TLS 1.2 or later is required, and the maximum TLS version is below it");
  }
  if (tls.cipher_list.empty() || tls.min_version == TlsVersion::kTls13) return Error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return NewError("http2: no TLS context");
  bool found = false;
  if (SSL_CTX_set_cipher_list(ctx, tls.cipher_list.c_str()) == 1) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers) && !found; ++i) found = IsRequiredHttp2Suite(sk_SSL_CIPHER_value(ciphers, i));
  }
  SSL_CTX_free(ctx);
  if (found) return Error();
  return NewError(
      "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at least one of "
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)");
}

}  // namespace kopa::platform::http
