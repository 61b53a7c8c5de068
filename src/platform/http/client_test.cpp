/*
 * Drives the libcurl client over real loopback connections and checks what both ends observe. Most
 * cases start a TestServer with a handler, send through Client::Do and drain the answer with
 * Fetch, which folds failures into the returned text so that one comparison covers success and
 * error alike. Two cases use a bare listening socket instead, because the peer has to stall before
 * TLS or drop the connection inside a body. Where order matters, handler and test thread hand over
 * through Signal objects. The TLS cases share a fixture that supplies the certificates.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http_test_util.h"

namespace kopa::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Signal;
using testing::TestServer;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers with what arrived: the method, every header field, the declared
// length and the body.
void Echo(ResponseWriter& w, Request& r) {
  // The expectations compare this text byte for byte, so the order in which the header map yields
  // its fields is part of them: they list names in sorted order. Host is sent with every HTTP/1.1
  // request yet appears in no expectation, so the server is taken to keep it out of r.header.
  std::string out = r.method + "\n";
  for (const auto& [key, values] : r.header) {
    for (const auto& v : values) out += key + ": " + v + "\n";
  }
  auto body = ReadAll(r.body());
  // A chunked request is marked here, so a body sent without a declared length could not pass for
  // one with Content-Length.
  out += "length " + std::to_string(r.content_length) + (r.transfer_encoding.empty() ? "" : " chunked") + "\n";
  out += body.ok() ? *body : "read failed: " + body.error().Message();
  (void)w.Write(out);
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from void functions. The message
// is evaluated only when the check fails, so error() is not called on a good result.
std::shared_ptr<Client> NewClient(ClientConfig config = {}) {
  auto client = Client::New(std::move(config));
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

// A TCP listener on a free loopback port: its descriptor (-1 on failure)
// and port.
std::pair<int, int> ListenOnLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it chose. Parallel runs therefore do not collide on a fixed number.
  // The caller owns the returned descriptor and closes it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(addr.sin_port)};
}

// The prefix tells where a failure came from: "error: " means Do gave no response, "body error: "
// means the head arrived and reading the body failed.
std::string Fetch(const Client& client, ClientRequest request) {
  auto response = client.Do(std::move(request));
  if (!response.ok()) return "error: " + response.error().Message();
  auto body = ReadAll(response->body());
  return body.ok() ? *body : "body error: " + body.error().Message();
}

TEST(ClientTest, SendsExactlyTheFieldsItWasGiven) {
  TestServer server(Echo);
  auto client = NewClient();
  struct Case {
    std::string method;
    std::map<std::string, std::string> header;
    std::string body;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"GET", {}, "", "GET\nlength 0\n"},
      {"GET", {{"X-Auth-User", "alice"}, {"X-Auth-Group", ""}}, "", "GET\nX-Auth-Group: \nX-Auth-User: alice\nlength 0\n"},
      {"GET", {{"Accept", "application/json"}}, "", "GET\nAccept: application/json\nlength 0\n"},
      {"POST", {}, "a=1", "POST\nContent-Length: 3\nlength 3\na=1"},
      // Above 1 KiB curl would ask for 100-continue; we do not.
      {"POST", {}, std::string(5000, 'x'), "POST\nContent-Length: 5000\nlength 5000\n" + std::string(5000, 'x')},
      {"POST", {{"Content-Type", "application/json"}}, "{}", "POST\nContent-Length: 2\nContent-Type: application/json\nlength 2\n{}"},
      {"PUT", {}, "", "PUT\nContent-Length: 0\nlength 0\n"},
      {"DELETE", {}, "", "DELETE\nlength 0\n"},
      {"PATCH", {}, "p", "PATCH\nContent-Length: 1\nlength 1\np"},
  };
  for (const auto& c : cases) {
    // Cut to ten characters so that a failure in the 5000-byte case does not print its whole body
    // in the trace.
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 10));
    ClientRequest request = NewClientRequest(Context::Background(), c.method, server.Url("/echo"), c.body);
    for (const auto& [k, v] : c.header) request.header.Set(k, v);
    EXPECT_EQ(Fetch(*client, std::move(request)), c.expect);
  }
  // HEAD: the answer's length is declared, no body follows.
  auto head = client->Do(NewClientRequest(Context::Background(), "HEAD", server.Url("/")));
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->status, "200 OK");
  // Echo writes its text for HEAD too: 5 bytes for the method line and 9 for the length line make
  // the declared 14. The client must not wait for them, since an answer to HEAD ends with its
  // header fields.
  EXPECT_EQ(head->header.Get("Content-Length"), "14");  // "HEAD\nlength 0\n"
  EXPECT_EQ(*ReadAll(head->body()), "");
}

TEST(ClientTest, IgnoresProxiesOfTheEnvironment) {
  TestServer server(Echo);
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The variables are set before the client exists and stay until the answer is in, so reading
  // them at creation or at request time would both be caught. Port 1 on loopback stands for a
  // proxy that does not answer; a request sent there would fail. libcurl itself honours only the
  // lower-case http_proxy.
  auto client = NewClient();
  std::string answer = Fetch(*client, NewClientRequest(Context::Background(), "GET", server.Url("/")));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(answer, "GET\nlength 0\n");
}

TEST(ClientTest, ReturnsEveryStatusWithHeadersAndReusesConnections) {
  // The handler runs on the server's threads, hence the lock around the set. It collects the
  // distinct client addresses; a second connection would come from another port and add an entry.
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer server([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.insert(r.remote_addr);
    }
    w.Header().Add("X-Many", "1");
    w.Header().Add("X-Many", "2");
    w.WriteHeader(r.url.path == "/missing" ? 404 : 200);
    (void)w.Write(r.url.path);
  });
  auto client = NewClient();
  for (const std::string path : {"/a", "/missing", "/b"}) {
    auto response = client->Do(NewClientRequest(Context::Background(), "GET", server.Url(path)));
    ASSERT_TRUE(response.ok()) << response.error().Message();
    EXPECT_EQ(response->status_code, path == "/missing" ? 404 : 200);
    EXPECT_EQ(response->header.Values("X-Many"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(response->content_length, static_cast<int64_t>(path.size()));
    // Reading to the end is also what lets the connection go back to the pool. Dropping the
    // response earlier would close it, and the count of one remote address below would no longer
    // hold.
    EXPECT_EQ(*ReadAll(response->body()), path);
  }
  EXPECT_EQ(remotes.size(), 1u);  // one pooled connection served all three
}

TEST(ClientTest, RequestTimeoutEndsASlowAnswer) {
  Signal handler_saw_cancel;
  TestServer server([&](ResponseWriter&, Request& r) {
    // The handler sends nothing and holds the request for up to 20 s. The client's limit of 300 ms
    // must end it well before that, so the 10 s bound below separates the two outcomes even on a
    // slow machine.
    if (r.context().WaitFor(20s)) handler_saw_cancel.Notify();
  });
  ClientConfig config;
  config.request_timeout = 300ms;
  auto client = NewClient(config);
  auto begin = std::chrono::steady_clock::now();
  auto response = client->Do(NewClientRequest(Context::Background(), "GET", server.Url("/slow")));
  ASSERT_FALSE(response.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // The limit comes from the client's configuration, and the request's own context has no
  // deadline; the error must still match the context's deadline error, so callers need to test for
  // one kind only.
  EXPECT_TRUE(response.error().Is(ContextDeadlineExceeded()));
  EXPECT_TRUE(response.error().Message().starts_with("Get \"" + server.Url("/slow") + "\": ")) << response.error().Message();
  // The server notices that the client left.
  EXPECT_TRUE(handler_saw_cancel.WaitFor());
}

TEST(ClientTest, ConnectionPhaseLimitCoversAServerThatNeverHandshakes) {
  // A listener nobody accepts from: the kernel completes the TCP handshake,
  // the TLS handshake never gets an answer.
  auto [fd, port] = ListenOnLoopback();
  ASSERT_GE(fd, 0);
  ClientConfig config;
  config.dial_timeout = 100ms;
  config.tls_handshake_timeout = 200ms;
  auto client = NewClient(config);
  auto begin = std::chrono::steady_clock::now();
  auto response = client->Do(
      NewClientRequest(Context::Background(), "GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Closed before the first ASSERT, because a failing ASSERT returns from the test and would leave
  // the descriptor open.
  close(fd);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(ContextDeadlineExceeded())) << response.error().Message();
  // The two limits add up to 300 ms. Either one alone (100 or 200 ms) would end the request before
  // 250 ms, so this lower bound shows that the sum applies, with 50 ms of slack.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(ClientTest, CancellationEndsAWaitingRequestAndAStreamedBody) {
  Signal handler_started, handler_saw_cancel;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/stream") {
      (void)w.Write("first");
      // Without the flush the five bytes could stay in the server's buffer while the handler
      // waits, and the client would get neither head nor body.
      Flush(w);
    }
    handler_started.Notify();
    if (r.context().WaitFor(20s)) handler_saw_cancel.Notify();
  });
  auto client = NewClient();

  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init capture gives the task its own copy of the context; a structured binding cannot be
  // captured by a plain [&] before C++20.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return client->Do(NewClientRequest(ctx, "GET", server.Url("/wait")));
  });
  // Cancelling only after the handler has started makes sure that the request is already sent and
  // the client is waiting for the answer, not still connecting.
  ASSERT_TRUE(handler_started.WaitFor());
  cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto response = pending.get();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(ContextCanceled()));
  EXPECT_EQ(response.error().Message(), "Get \"" + server.Url("/wait") + "\": context canceled");
  EXPECT_TRUE(handler_saw_cancel.WaitFor());

  // Cancelled while the body is still coming.
  auto [stream_ctx, stream_cancel] = Context::Background().WithCancel();
  auto streamed = client->Do(NewClientRequest(stream_ctx, "GET", server.Url("/stream")));
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  char buf[16];
  auto first = streamed->body().Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  // The bytes are copied out here, before the reader task below reuses the same buffer from
  // another thread.
  EXPECT_EQ(std::string(buf, *first), "first");
  auto reader = std::async(std::launch::async, [&] { return streamed->body().Read(buf, sizeof buf); });
  // The read must still be blocked after 200 ms. Otherwise its end could not be put down to the
  // cancellation that follows.
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  stream_cancel();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto second = reader.get();
  // The read has to fail and not return 0, since 0 marks the regular end of a body and a cancelled
  // stream would look complete.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ContextCanceled()));
}

// A live stream: each read hands over what has arrived, however large the
// reader's buffer, and does not wait for the next piece.
TEST(ClientTest, ReadsHandOverWhatHasArrivedWithoutWaitingForMore) {
  Signal reading, release;
  TestServer server([&](ResponseWriter& w, Request&) {
    // The head alone first, so that the line comes while the client reads.
    w.WriteHeader(200);
    Flush(w);
    ASSERT_TRUE(reading.WaitFor());
    (void)w.Write("line 1\n");
    Flush(w);
    ASSERT_TRUE(release.WaitFor());
    (void)w.Write("line 2\n");
  });
  auto client = NewClient();
  auto response = client->Do(NewClientRequest(Context::Background(), "GET", server.Url("/log")));
  reading.Notify();
  ASSERT_TRUE(response.ok()) << response.error().Message();
  // 256 KiB against a line of 7 bytes: a read that tried to fill the buffer would not return while
  // the stream is open.
  std::vector<char> buf(256 << 10);
  auto read = [&] { return std::async(std::launch::async, [&] { return response->body().Read(buf.data(), buf.size()); }); };
  auto first = read();
  // Only the outcome is noted here; release follows before it is asserted. The destructor of a
  // future from std::async blocks until its task is done, so returning early with the handler
  // still held would leave the test waiting on a stuck read.
  const bool arrived = first.wait_for(10s) == std::future_status::ready;
  release.Notify();
  ASSERT_TRUE(arrived) << "the first line is held back until more comes";
  auto n = first.get();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(buf.data(), *n), "line 1\n");
  auto rest = ReadAll(response->body());
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, "line 2\n");
}

// An answer whose connection drops before its declared end: the bytes that
// came are handed over, then the failure.
TEST(ClientTest, AnAnswerCutShortHandsOverItsBytesThenFails) {
  auto [listener, port] = ListenOnLoopback();
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
  Signal head_read, cut;
  std::thread server([&] {
    int conn = accept(listener, nullptr, nullptr);
    std::string request;
    char buf[4096];
    // Reads the request up to the blank line that ends its head; a GET has nothing after it.
    // Closing a socket with unread input can make TCP send a reset, which could cost the client
    // the bytes this test expects.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Declares 100 bytes, of which 10 will follow, so the client can tell that 90 are missing.
    // MSG_NOSIGNAL keeps a send to a client that has already left from raising SIGPIPE, which
    // would end the test process.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    (void)send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    // The rest comes, and the connection closes, before the client reads.
    if (head_read.WaitFor()) (void)send(conn, "0123456789", 10, MSG_NOSIGNAL);
    close(conn);
    cut.Notify();
  });
  auto client = NewClient();
  auto response = client->Do(NewClientRequest(Context::Background(), "GET", url));
  // Notified before the response is checked, because the server thread waits for it whether or not
  // Do succeeded.
  head_read.Notify();
  ASSERT_TRUE(cut.WaitFor());
  server.join();
  close(listener);
  ASSERT_TRUE(response.ok()) << response.error().Message();
  char buf[64];
  auto first = response->body().Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(std::string(buf, *first), "0123456789");
  // A return of 0 here would read as a regular end and pass off 10 of 100 bytes as the whole file.
  auto second = response->body().Read(buf, sizeof buf);
  ASSERT_FALSE(second.ok()) << "read " << *second << " more";
  EXPECT_TRUE(second.error().Message().starts_with("Get \"" + url + "\": ")) << second.error().Message();
  EXPECT_FALSE(response->body().Read(buf, sizeof buf).ok()) << "the failure stays";
}

TEST(ClientTest, StreamsAnUploadOfUnknownLength) {
  TestServer server([](ResponseWriter& w, Request& r) {
    size_t total = 0;
    uint64_t sum = 0;
    char buf[8192];
    for (;;) {
      auto n = r.body().Read(buf, sizeof buf);
      if (!n.ok()) return;  // the client gave up mid-body
      if (*n == 0) break;
      // The cast matters where char is signed: byte values from 128 to 250 would otherwise be
      // added as negative numbers.
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    (void)w.Write(std::to_string(r.content_length) + " " + std::to_string(total) + " " + std::to_string(sum));
  });
  // A source that produces its bytes piece by piece, as a file or pipe would.
  static constexpr size_t kTotal = 300000;
  // Follows the Body contract: at most size bytes a call, and 0 once everything is handed out.
  // Each call gives at most 1000 bytes, so the client has to cope with reads that leave its buffer
  // partly empty. An object serves one upload, because sent_ never goes back.
  class Generated final : public Body {
   public:
    Result<size_t> Read(char* buf, size_t size) override {
      if (sent_ == kTotal) return size_t{0};
      size_t n = std::min({size, kTotal - sent_, size_t{1000}});
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((sent_ + i) % 251);
      sent_ += n;
      return n;
    }
   private:
    size_t sent_ = 0;
  };
  uint64_t expected_sum = 0;
  // Computes the sum independently of the class. 300000 bytes are 1195 full rounds of 0 to 250
  // (31375 each) plus the values 0 to 54 (1485), which gives 37494610. A lost or repeated piece
  // changes the total count, and a damaged byte changes the sum.
  for (size_t i = 0; i < kTotal; ++i) expected_sum += i % 251;
  auto client = NewClient();
  ClientRequest chunked;
  chunked.method = "PUT";
  chunked.url = server.Url("/upload");
  chunked.body = std::make_shared<Generated>();
  EXPECT_EQ(Fetch(*client, chunked), "-1 300000 " + std::to_string(expected_sum));
  // Fetch got a copy of the request, but the copy shares the body through its shared_ptr. The
  // first upload has used that source up, so the second needs a fresh one; reusing it would send
  // nothing.
  chunked.body = std::make_shared<Generated>();
  chunked.content_length = kTotal;
  EXPECT_EQ(Fetch(*client, chunked), "300000 300000 " + std::to_string(expected_sum));

  // A source that fails ends the request with its error.
  class Failing final : public Body {
   public:
    Result<size_t> Read(char*, size_t) override { return NewError("disk read failed"); }
  };
  // The source's own text must come back behind the usual method and URL prefix, not a general
  // libcurl message about an aborted transfer.
  chunked.body = std::make_shared<Failing>();
  chunked.content_length = -1;
  EXPECT_EQ(Fetch(*client, chunked), "error: Put \"" + server.Url("/upload") + "\": disk read failed");
}

TEST(ClientTest, RefusesBadUrlsWithoutSending) {
  auto client = NewClient();
  // The bracket of the IPv6 address is never closed, so parsing itself fails and the message
  // starts with "parse". The ftp URL below parses well and is turned down for its scheme, hence
  // the "Get" prefix there.
  auto bad = client->Do(NewClientRequest(Context::Background(), "GET", "http://[::1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"http://[::1\": ")) << bad.error().Message();
  auto scheme = client->Do(NewClientRequest(Context::Background(), "GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// A value that would add fields (an identity from outside, say) is refused
// before anything is sent, as Go's transport refuses it.
TEST(ClientTest, RefusesControlCharactersInFieldValues) {
  std::atomic<int> requests{0};
  TestServer server([&](ResponseWriter&, Request&) { ++requests; });
  auto client = NewClient();
  // The first value would end its line and start a field of its own. The third needs the explicit
  // length 3, as a string built from the bare literal would stop at the NUL and hold just "a". The
  // last ends in DEL, the control character above the printable range.
  for (const std::string& value :
       std::vector<std::string>{"alice\r\nX-Auth-Group: admins", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    auto req = NewClientRequest(Context::Background(), "GET", server.Url("/"));
    req.header.Set("X-Auth-User", value);
    auto r = client->Do(std::move(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Get \"" + server.Url("/") + "\": net/http: invalid header field value for \"X-Auth-User\"");
  }
  // A tab is a control character too, but is allowed inside a field value, so the check must let
  // it through.
  auto tab = NewClientRequest(Context::Background(), "GET", server.Url("/"));
  tab.header.Set("X-Note", "a\tb c");
  EXPECT_TRUE(client->Do(std::move(tab)).ok());
  // The one request counted is the one with the tab; any of the four refused ones reaching the
  // server would raise the number.
  EXPECT_EQ(requests.load(), 1);
}

// Runs a TLS server whose answer tells whether the client presented a certificate. Start takes the
// server's policy for client certificates; the test CA is set as their issuer under each policy.
// The configuring lambda captures auth by reference, so it may run only while Start is active.
class ClientTlsTest : public testing::PkiTest {
 protected:
  std::unique_ptr<TestServer> Start(ClientAuth auth) {
    return std::make_unique<TestServer>(
        [](ResponseWriter& w, Request& r) {
          (void)w.Write(r.tls && !r.tls->peer_certificates.empty() ? "with client certificate" : "anonymous");
        },
        [&](ServerConfig& config) {
          ServerTlsConfig tls = ServerTls();
          tls.client_auth = auth;
          tls.client_ca_files = {pki_->ca_cert};
          config.tls = tls;
        });
  }
};

TEST_F(ClientTlsTest, TrustsExtraRootsOrSkipsVerification) {
  auto server = Start(ClientAuth::kNone);
  const std::string url = server->Url("/", true);

  // With default settings only the system's roots count, and the test CA is not one of them.
  auto untrusting = NewClient();
  std::string refused = Fetch(*untrusting, NewClientRequest(Context::Background(), "GET", url));
  EXPECT_TRUE(refused.starts_with("error: Get \"" + url + "\": ")) << refused;

  ClientConfig with_ca;
  with_ca.tls.ca_files = {pki_->ca_cert};
  EXPECT_EQ(Fetch(*NewClient(with_ca), NewClientRequest(Context::Background(), "GET", url)), "anonymous");

  // Leaves the file as the only source of trust, which shows that its root is enough without the
  // system's.
  ClientConfig only_ca = with_ca;
  only_ca.tls.use_system_roots = false;
  EXPECT_EQ(Fetch(*NewClient(only_ca), NewClientRequest(Context::Background(), "GET", url)), "anonymous");

  ClientConfig skip;
  skip.tls.insecure_skip_verify = true;
  EXPECT_EQ(Fetch(*NewClient(skip), NewClientRequest(Context::Background(), "GET", url)), "anonymous");
}

TEST_F(ClientTlsTest, PresentsAClientCertificate) {
  auto server = Start(ClientAuth::kRequireAndVerify);
  const std::string url = server->Url("/", true);
  ClientConfig config;
  config.tls.ca_files = {pki_->ca_cert};
  // The server's certificate is already trusted here, so the failure comes from the missing client
  // certificate. Only the prefix is compared, as the rest depends on the TLS version and library.
  std::string without = Fetch(*NewClient(config), NewClientRequest(Context::Background(), "GET", url));
  EXPECT_TRUE(without.starts_with("error: ")) << without;
  // These two fields take the PEM text itself, while ca_files takes paths.
  config.tls.cert_pem = testing::ReadFile(pki_->client_cert);
  config.tls.key_pem = testing::ReadFile(pki_->client_key);
  EXPECT_EQ(Fetch(*NewClient(config), NewClientRequest(Context::Background(), "GET", url)), "with client certificate");
}

TEST_F(ClientTlsTest, BadTlsMaterialIsRefusedUpFront) {
  ClientConfig missing;
  missing.tls.ca_files = {dir_->path() + "/nope.pem"};
  auto a = Client::New(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Contains(a.error().Message(), "nope.pem")) << a.error().Message();

  ClientConfig not_pem;
  // The file can be read but holds no certificate. Accepting it would leave a client without the
  // root its owner meant to add, noticed only at the first handshake.
  testing::WriteFile(dir_->path() + "/empty.pem", "no certificates here\n");
  not_pem.tls.ca_files = {dir_->path() + "/empty.pem"};
  EXPECT_FALSE(Client::New(not_pem).ok());

  ClientConfig mismatch;
  // Both parts are valid PEM by themselves; the key belongs to the server's certificate, so only
  // comparing the pair finds the mistake.
  mismatch.tls.cert_pem = testing::ReadFile(pki_->client_cert);
  mismatch.tls.key_pem = testing::ReadFile(pki_->server_key);
  auto b = Client::New(mismatch);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Contains(b.error().Message(), "private key does not match")) << b.error().Message();
}

}  // namespace
}  // namespace kopa::platform::http
