/*
 * Sends HTTP requests through libcurl and streams the answers. Client::New loads the certificates
 * and sets up a curl share handle in Shared, which the client's transfers use together. Client::Do
 * checks the request and starts a Transfer, which has its own multi handle and runs on the calling
 * thread until the answer's header is in. The Transfer then becomes the response's body, and a
 * Read drives curl further when nothing is buffered. curl's callbacks fill the Transfer's state
 * while Drive runs; of that state only the Waker is meant for other threads.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/gotext/strconv.h"
#include "platform/http/openssl_errors.h"

namespace kopa::platform::http {

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ClientRequest NewClientRequest(Context context, std::string method, std::string url, std::string body) {
  ClientRequest request;
  request.context = std::move(context);
  request.method = std::move(method);
  request.url = std::move(url);
  if (!body.empty()) {
    // The length is taken before the string is moved away. An empty body leaves request.body null,
    // which Start tells apart from a body to be read.
    request.content_length = static_cast<int64_t>(body.size());
    request.body = std::make_shared<StringBody>(std::move(body));
  }
  return request;
}

namespace {

int64_t Millis(std::chrono::nanoseconds d) {
  // Truncates to whole milliseconds, except that a positive duration never becomes 0, which curl
  // doesn't take as an immediate timeout: 400 µs gives 1, 1.9 ms gives 1, and 0 stays 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return d.count() > 0 && ms == 0 ? 1 : ms;
}

// Go's url.Error operation name: "Get", "Post", ...
std::string Operation(const std::string& method) {
  // The first letter stays as it is: "DELETE" gives "Delete".
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

}  // namespace

// Common to a client's transfers, each of which holds a reference, so it outlives them all. After
// Load only the share's content changes, under the locks.
struct Client::Shared {
  ClientConfig config;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own number for it, so work on one
  // kind doesn't block another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<X509*> roots;
  X509* cert = nullptr;
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;

  ~Shared() {
    // The share goes first, while the mutexes its callbacks use still exist. The free functions
    // accept null, so a Load that stopped halfway is cleaned up here too.
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* c : roots) X509_free(c);
    for (X509* c : chain) X509_free(c);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }

  // Puts our roots and client certificate into each TLS context curl makes.
  static CURLcode ConfigureTls(CURL*, void* ssl_ctx, void* self_ptr) {
    auto* self = static_cast<Shared*>(self_ptr);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!self->config.tls.use_system_roots) {
      // Only the configured CA files count then: the new, empty store replaces the context's own,
      // and the context owns it from here on.
      store = X509_STORE_new();
      SSL_CTX_set_cert_store(ctx, store);
    }
    // Adding takes a reference of its own, here and for the certificate, key and chain below, so
    // Shared keeps its objects for the next context.
    for (X509* root : self->roots) X509_STORE_add_cert(store, root);
    if (self->cert != nullptr) {
      if (SSL_CTX_use_certificate(ctx, self->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, self->key) != 1) {
        return CURLE_SSL_CERTPROBLEM;
      }
      for (X509* c : self->chain) SSL_CTX_add1_chain_cert(ctx, c);
    }
    ERR_clear_error();  // a root added twice leaves a harmless error behind
    return CURLE_OK;
  }

  Error Load() {
    for (const auto& path : config.tls.ca_files) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return NewError("open " + path + ": " + std::strerror(errno));
      std::stringstream text;
      text << in.rdbuf();
      std::string pem = text.str();
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      // A file may hold several certificates. The read that finds no more ends the loop and queues
      // an error, cleared below; an unchanged count means the file gave none.
      size_t before = roots.size();
      while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(c);
      BIO_free(bio);
      ERR_clear_error();
      if (roots.size() == before) return NewError("tls: no certificate found in CA file " + path);
    }
    if (config.tls.cert_pem.empty() != config.tls.key_pem.empty()) {
      return NewError("tls: a client certificate needs both the certificate and its key");
    }
    if (!config.tls.cert_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(config.tls.cert_pem.data(), static_cast<int>(config.tls.cert_pem.size()));
      // The first certificate is the client's own and those after it form the chain sent with it,
      // so the order in the PEM text matters.
      cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.push_back(c);
      BIO_free(bio);
      ERR_clear_error();
      if (cert == nullptr) return NewError("tls: failed to find any PEM data in certificate input");
      bio = BIO_new_mem_buf(config.tls.key_pem.data(), static_cast<int>(config.tls.key_pem.size()));
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (key == nullptr) return NewError("tls: failed to find any PEM data in key input: " + TakeOpenSslErrors());
      // A mismatched pair fails here, when the client is made, and not at the first handshake.
      if (X509_check_private_key(cert, key) != 1) {
        return NewError("tls: private key does not match public key: " + TakeOpenSslErrors());
      }
    }
    share = curl_share_init();
    if (share == nullptr) return NewError("http: cannot create a connection pool");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections, names and TLS sessions are kept in the share because each transfer has its own
    // multi handle, whose caches would go with it.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Error();
  }
};

namespace {

// Wakes a transfer's poll when the caller's context is cancelled. Shared
// with the cancel callback, which may still run while the transfer ends.
struct Waker {
  std::mutex mu;
  // Null before the transfer starts and once its destructor has begun. Wake holds mu during the
  // call, so the handle can't be freed under it.
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// One request on its own multi handle, driven by the calling thread: first
// until the answer's header is in, then as the caller reads the body.
class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, ClientRequest request)
      : shared_(std::move(shared)), request_(std::move(request)) {
    error_prefix_ = Operation(request_.method) + " \"" + request_.url + "\": ";
    errbuf_[0] = '\0';
  }

  ~Transfer() override {
    {
      // Cut off the waker first, so a callback that runs late finds null. The lock is released
      // before the subscription goes, so a callback waiting for it can finish.
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    cancel_subscription_ = Context::Subscription();
    if (multi_ != nullptr) {
      // The easy handle leaves the multi handle before either is freed. The field list goes last,
      // as curl keeps a pointer to it and no copy.
      if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  Error Start() {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Fail(NewError("cannot create a transfer"));
    const ClientConfig& config = shared_->config;
    const bool tls = request_.url.size() >= 8 && EqualsIgnoringCase(request_.url.substr(0, 8), "https://");

    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // never the environment's proxy
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // curl has one limit for connecting and the TLS handshake together, so for https the two are
    // added: 5 s and 10 s give 15000 ms, while plain http gets 5000. With a sum of 0 curl's
    // default stays.
    int64_t connect_ms = Millis(config.dial_timeout) + (tls ? Millis(config.tls_handshake_timeout) : 0);
    if (connect_ms > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (config.request_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(Millis(config.request_timeout)));
    }
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, config.tls.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, config.tls.insecure_skip_verify ? 0L : 2L);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Client::Shared::ConfigureTls);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, shared_.get());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    // Exactly the caller's fields; curl's own Accept, Expect and form
    // Content-Type are switched off unless the caller set them.
    for (const auto& [key, values] : request_.header) {
      for (const auto& value : values) {
        // In curl's list "Name;" sends a field with an empty value, whereas "Name:" with nothing
        // after it removes the field, which the next loop relies on.
        headers_ = curl_slist_append(headers_, (value.empty() ? key + ";" : key + ": " + value).c_str());
      }
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!request_.header.Has(name)) headers_ = curl_slist_append(headers_, (std::string(name) + ":").c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    const std::string& method = request_.method;
    // These methods announce a length even with no body: an empty PUT takes the POST branch with
    // size 0 and gets its name back through CUSTOMREQUEST. A DELETE takes that branch only with a
    // body and otherwise starts as a GET.
    const bool sends_length = method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (request_.body || sends_length) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      if (request_.body) {
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.content_length));
      } else {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(1, config.max_idle_conns_per_host)));
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Fail(NewError("cannot start the transfer"));
    {
      // The waker gets its handle before the subscription exists, so a cancellation callback
      // doesn't miss it; a context cancelled even earlier is caught by Drive's first check.
      std::lock_guard lock(waker_->mu);
      waker_->multi = multi_;
    }
    cancel_subscription_ = request_.context.OnCancel([waker = waker_] { waker->Wake(); });
    return Drive([this] { return head_done_; });
  }

  ClientResponse TakeHead() {
    // Moves the header out, so it is for one call, after Start has succeeded.
    ClientResponse response;
    response.status_code = status_code_;
    response.status = std::move(status_);
    response.header = std::move(header_);
    // With chunked framing a Content-Length doesn't give the body's size, so it is passed over.
    if (!EqualsIgnoringCase(response.header.Get("Transfer-Encoding"), "chunked")) {
      if (std::string cl = response.header.Get("Content-Length"); !cl.empty()) {
        response.content_length = std::strtoll(cl.c_str(), nullptr, 10);
      }
    }
    if (request_.method == "HEAD" || status_code_ == 204 || status_code_ == 304) response.content_length = 0;
    return response;
  }

  // Returns what has arrived, up to size, waiting only while nothing has.
  // Bytes that arrive while a read waits go straight into its buffer.
  Result<size_t> Read(char* buf, size_t size) override {
    if (size == 0) return size_t{0};
    // Example: a read of 10 bytes waits and 25 arrive at once. 10 go into buf and 15 into
    // pending_; the next two reads return 10 and 5 without driving curl, and only then does the
    // transfer go on.
    if (pending_offset_ == pending_.size()) {
      if (finished_ && failure_.ok()) return size_t{0};
      reader_ = {buf, size, 0};
      Error err = Drive([this] { return reader_.used > 0 || pending_offset_ < pending_.size(); });
      const size_t delivered = reader_.used;
      // buf belongs to the caller, so OnData must not find it after this call.
      reader_ = {};
      // Bytes that came before a failure are handed over first; the failure
      // is kept for the next read.
      if (delivered > 0) return delivered;
      if (!err.ok()) return err;
    }
    // If the transfer has just ended with nothing more, n is 0, which tells the caller the body is
    // over.
    const size_t n = std::min(size, pending_.size() - pending_offset_);
    std::memcpy(buf, pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    }
    return n;
  }

 private:
  static bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  Error Fail(const Error& reason) {
    // Stored as well as returned: Drive hands the same failure to later calls instead of running
    // curl again.
    failure_ = WrapError(error_prefix_ + reason.Message(), reason);
    return failure_;
  }

  Error CurlFailure(CURLcode code) {
    // When OnRead aborts, curl knows only that a callback stopped it, so the body's own error
    // takes precedence. The error buffer is more exact than the general text but may be empty. A
    // curl timeout wraps the deadline error, so callers can test for it as for an expired context.
    if (!body_error_.ok()) return Fail(body_error_);
    std::string why = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) return Fail(WrapError(why, ContextDeadlineExceeded()));
    return Fail(NewError(why));
  }

  // Runs the transfer until done() holds, the transfer ends, or the context
  // is done.
  Error Drive(const std::function<bool()>& done) {
    if (!failure_.ok()) return failure_;
    while (!done()) {
      if (Error err = request_.context.Err(); !err.ok()) return Fail(err);
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        return Fail(NewError(curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          if (msg->data.result != CURLE_OK) return CurlFailure(msg->data.result);
        }
      }
      // Asked again before finished_ is looked at, because one perform call can both satisfy
      // done() and end the transfer.
      if (done()) break;
      // Ending without done() is normal while a body is read; before the header is complete it is
      // an error.
      if (finished_) {
        if (!head_done_) return Fail(NewError("malformed HTTP response"));
        break;
      }
      int wait_ms = 1000;
      if (auto deadline = request_.context.Deadline()) {
        // The poll lasts until the deadline but at most a second. The cast drops part
        // milliseconds, so 1 is added: 250.7 ms left gives 251, 5 s gives 1000, and a deadline 3
        // ms past gives -2, raised to 0.
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms.count() + 1, 0, wait_ms));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    return Error();
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    // curl calls this for each header line, the status line and the closing blank line among them.
    // A return other than the full size would abort the transfer, so ignored lines count as taken
    // too.
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self->head_done_) return size * count;  // trailers are not kept
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer may come first.
      size_t space = line.find(' ');
      self->status_ = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
      self->status_code_ = std::atoi(self->status_.c_str());
      self->header_ = http::Header();
    } else if (line.empty()) {
      // The blank line after a 1xx answer doesn't end the head, since the real answer follows; 101
      // is the exception, being final.
      if (self->status_code_ >= 200 || self->status_code_ == 101) self->head_done_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      self->header_.Add(line.substr(0, colon), std::string(value));
    }
    return size * count;
  }

  // Fills the waiting reader's buffer first and keeps the rest.
  static size_t OnData(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view bytes(data, size * count);
    Reader& reader = self->reader_;
    // With no read waiting, reader is all zero, so direct is 0 and everything goes to pending_.
    const size_t direct = std::min(bytes.size(), reader.size - reader.used);
    if (direct > 0) {
      std::memcpy(reader.buf + reader.used, bytes.data(), direct);
      reader.used += direct;
      bytes.remove_prefix(direct);
    }
    self->pending_.append(bytes);
    return size * count;
  }

  static size_t OnRead(char* buf, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // A read of 0 tells curl the upload has ended; an error is kept for CurlFailure.
    auto n = self->request_.body->Read(buf, size * count);
    if (!n.ok()) {
      self->body_error_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  std::shared_ptr<Client::Shared> shared_;
  ClientRequest request_;
  std::string error_prefix_;
  // curl holds pointers to this buffer and to the Transfer itself, so the object must stay where
  // it was made.
  char errbuf_[CURL_ERROR_SIZE];
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Context::Subscription cancel_subscription_;

  bool head_done_ = false;
  bool finished_ = false;
  int status_code_ = 0;
  std::string status_;
  http::Header header_;
  // The buffer of the read waiting for the body, if any.
  struct Reader {
    char* buf = nullptr;
    size_t size = 0;
    size_t used = 0;
  } reader_;
  // Bytes received that no read has taken yet.
  std::string pending_;
  // Taken bytes are skipped by this offset and not erased, so small reads don't shift the string
  // each time.
  size_t pending_offset_ = 0;
  Error body_error_;
  Error failure_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientConfig config) {
  InitClientLibrary();
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  if (Error err = shared->Load(); !err.ok()) return err;
  return std::shared_ptr<Client>(new Client(std::move(shared)));
}

// Bodies still being read hold Shared themselves, so they can go on after the client is gone.
Client::~Client() = default;

Result<ClientResponse> Client::Do(ClientRequest request) const {
  const std::string op = Operation(request.method) + " \"" + request.url + "\": ";
  CURLU* url = curl_url();
  CURLUcode uc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme = nullptr;
  std::string scheme_text;
  if (uc == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(url);
  if (uc != CURLUE_OK) return NewError("parse \"" + request.url + "\": " + curl_url_strerror(uc));
  if (scheme_text != "http" && scheme_text != "https") {
    return NewError(op + "unsupported protocol scheme \"" + scheme_text + "\"");
  }
  // As Go's transport: a control character (CR, LF, NUL...) in a value
  // would forge further fields or requests. The value is not shown: it may
  // be a secret.
  for (const auto& [key, values] : request.header) {
    for (const auto& value : values) {
      // Tab and 0x20 upward pass, except 0x7f; the unsigned cast keeps bytes from 0x80 on from
      // looking negative and being refused.
      bool valid = std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
      });
      if (!valid) return NewError(op + "net/http: invalid header field value for " + gotext::Quote(key));
    }
  }
  if (Error err = request.context.Err(); !err.ok()) return WrapError(op + err.Message(), err);
  auto transfer = std::make_shared<Transfer>(shared_, std::move(request));
  if (Error err = transfer->Start(); !err.ok()) return err;
  // Afterwards the response owns the transfer, so dropping its body ends the request and frees the
  // curl handles.
  ClientResponse response = transfer->TakeHead();
  response.body_ = std::move(transfer);
  return response;
}

}  // namespace kopa::platform::http
