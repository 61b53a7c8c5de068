/*
 * Runs a live server on loopback and checks what clients really receive, using curl, openssl
 * s_client and raw sockets. Handlers run on the server's threads while the test body plays the
 * client, so the two sides meet through mutexes, atomics, promises and Signal objects. Locals that
 * a handler captures by reference are declared before the server, because destruction runs in
 * reverse order and the server has to end first. Limits are set low through a function that edits
 * ServerConfig, so timeouts and caps are reached within seconds. The later fixtures send the same
 * table of odd request bodies to a plain and a TLS listener and expect the same answers from both.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/http/http_test_util.h"
#include "platform/http/park.h"
#include "platform/http/status.h"

namespace kopa::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::RawConnection;
using testing::Signal;
using testing::TestServer;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  TestServer server([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(r.remote_addr);
    }
    (void)w.Write("path " + r.url.path);
  });
  // One curl run with two URLs reuses its connection if the server keeps it open. The bodies are
  // printed back to back, which gives "path /onepath /two".
  auto result = Curl({"-v", server.Url("/one"), server.Url("/two")});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "path /onepath /two");
  EXPECT_TRUE(Contains(result.err, "Re-using existing connection")) << result.err;
  ASSERT_EQ(remotes.size(), 2u);
  // remote_addr includes the client's port, so equal strings prove a single connection without
  // relying on the wording of curl's messages.
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_TRUE(remotes[0].starts_with("127.0.0.1:"));
}

TEST(ServerTest, RequestShowsRawTargetDecodedPathQueryAndHeaders) {
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::string out = r.method + "|" + r.target + "|" + r.url.path + "|" + r.Query().Get("q") + "|" + r.host + "|" +
                      r.header.Get("x-custom") + "|" + std::to_string(r.header.Values("X-Multi").size()) + "|" +
                      (r.header.Has("Host") ? "host-in-header" : "host-taken-out");
    (void)w.Write(out);
  });
  // The target is passed on raw in r.target, while r.url.path is decoded: %20 becomes a space and
  // %2F a slash, so "/a%20b/c%2Fd" reads "/a b/c/d". In the query "x+y" becomes "x y". The two
  // X-Multi lines differ in case but count as two values of one field, and Host is found in r.host
  // instead of the header.
  auto result = Curl({"-H", "X-Custom: v1", "-H", "X-Multi: a", "-H", "x-multi: b",
                      server.Url("/a%20b/c%2Fd?q=x+y&z=1")});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "GET|/a%20b/c%2Fd?q=x+y&z=1|/a b/c/d|x y|127.0.0.1:" + std::to_string(server.port()) +
                            "|v1|2|host-taken-out");
}

// The default limit is 1 << 20 = 1048576 bytes for the request line and the fields together. A
// value of 1000000 bytes leaves room for the rest of the head, while 1100000 bytes exceed the
// limit on their own.
TEST(ServerTest, AcceptsHeadersUpToOneMebibyteAndRefusesLarger) {
  kopa::testing::TempDir dir;
  TestServer server([&](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.header.Get("X-Big").size())); });
  // The header goes through a file, which curl reads because of the "@", since Linux does not
  // accept a single command-line argument of a megabyte.
  const std::string ok_header = dir.path() + "/ok.txt";
  testing::WriteFile(ok_header, "X-Big: " + std::string(1000000, 'a') + "\r\n");
  auto ok = Curl({"-H", "@" + ok_header, server.Url("/")});
  ASSERT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out, "1000000");
  // curl itself refuses to send more than 1 MiB of header; a raw client can.
  RawConnection big(server.port());
  big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
  std::string answer = big.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer.substr(0, 100);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large")) << answer.substr(0, 100);
}

// The handler picks a way of writing by path and the table below says how the answer must be
// framed. A short body gets a Content-Length once the handler has ended; one that outgrows the
// buffer is sent chunked, because its length is not known when the head leaves. Without a
// Content-Type the type is sniffed from the body, so the JSON text counts as plain text.
TEST(ServerTest, ResponseFramingFollowsGo) {
  TestServer server([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    if (p == "/small") {
      (void)w.Write("<html><body>hi</body></html>");
    } else if (p == "/json") {
      (void)w.Write("{\"a\":1}");
    } else if (p == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      (void)w.Write("{}");
    } else if (p == "/big") {
      // No single write is large here; only the sum of 10000 bytes forces chunked framing.
      for (int i = 0; i < 10; ++i) (void)w.Write(std::string(1000, 'x'));
    } else if (p == "/bigfirst") {
      (void)w.Write("<html>" + std::string(10000, 'x'));
    } else if (p == "/mixed") {
      // Small and large pieces alternate, so buffered bytes have to leave before a large piece
      // that follows them. The body must come out in the order written: 2 + 8000 + 2 + 5000 =
      // 13004 bytes.
      for (const std::string& piece : {std::string("ab"), std::string(8000, 'y'), std::string("cd"), std::string(5000, 'z')}) {
        (void)w.Write(piece);
      }
    } else if (p == "/empty") {
      // Nothing written: 200 with an empty body.
    } else if (p == "/nocontent") {
      // A 204 answer has no body, so the write must report an error and the client must see
      // nothing of it.
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("not allowed").ok());
    } else if (p == "/declared") {
      w.Header().Set("Content-Length", "3");
      (void)w.Write("abc");
      // The three declared bytes are used up. A fourth would break the framing for the next answer
      // on the connection, so the write fails and the client still gets "abc".
      EXPECT_FALSE(w.Write("d").ok());
    }
  });
  struct Case {
    std::string path;
    std::vector<std::string> expect_lines;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/small", {"HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8", "Content-Length: 28"},
       "<html><body>hi</body></html>"},
      {"/json", {"Content-Type: text/plain; charset=utf-8", "Content-Length: 7"}, "{\"a\":1}"},
      {"/typed", {"HTTP/1.1 201 Created", "Content-Type: application/json", "Content-Length: 2"}, "{}"},
      {"/big", {"Transfer-Encoding: chunked", "Content-Type: text/plain; charset=utf-8"}, std::string(10000, 'x')},
      // A first write larger than the buffer is still sniffed.
      {"/bigfirst", {"Transfer-Encoding: chunked", "Content-Type: text/html; charset=utf-8"},
       "<html>" + std::string(10000, 'x')},
      {"/mixed", {"Transfer-Encoding: chunked"}, "ab" + std::string(8000, 'y') + "cd" + std::string(5000, 'z')},
      {"/empty", {"HTTP/1.1 200 OK", "Content-Length: 0"}, ""},
      {"/nocontent", {"HTTP/1.1 204 No Content"}, ""},
      {"/declared", {"Content-Length: 3"}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = Curl({"-i", server.Url(c.path)});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // With -i curl prints the head before the body. Keeping two of the four separator bytes leaves
    // the last header line its CRLF, so each expected line can be matched together with its line
    // end. That way "Content-Length: 2" does not match "Content-Length: 28".
    size_t split = result.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = result.out.substr(0, split + 2), body = result.out.substr(split + 4);
    for (const auto& line : c.expect_lines) EXPECT_TRUE(Contains(head, line + "\r\n")) << head;
    EXPECT_TRUE(Contains(head, "Date: ")) << head;
    EXPECT_EQ(body, c.body);
  }
}

// A HEAD answer announces the length a GET would have, 5 for "hello", but ends with the blank
// line.
TEST(ServerTest, HeadAnswersHeadersWithoutBody) {
  TestServer server([&](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  auto result = Curl({"-I", server.Url("/")});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(Contains(result.out, "Content-Length: 5\r\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("\r\n\r\n")) << result.out;
  // On a raw connection: nothing follows the header block, and the
  // connection stays usable.
  RawConnection conn(server.port());
  // Both requests go out in one write, so the GET is already on its way when the HEAD is answered.
  // The second answer shows that the server kept its place in the byte stream.
  conn.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string both = conn.ReadUntil("hello");
  EXPECT_TRUE(both.ends_with("\r\n\r\nhello")) << both;
  EXPECT_EQ(both.find("hello"), both.rfind("hello"));
}

TEST(ServerTest, FlushedResponseReachesTheClientWhileTheHandlerRuns) {
  Signal release;
  TestServer server([&](ResponseWriter& w, Request&) {
    (void)w.Write("first piece;");
    // Flushing sends the head before the length of the body is known, so the answer has to be
    // chunked. The handler then blocks until the client side has seen the first piece.
    ASSERT_TRUE(Flush(w));
    EXPECT_TRUE(w.HeaderWritten());
    ASSERT_TRUE(release.WaitFor());
    (void)w.Write("second piece");
  });
  RawConnection conn(server.port());
  conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string partial = conn.ReadUntil("first piece;");
  EXPECT_TRUE(Contains(partial, "Transfer-Encoding: chunked\r\n")) << partial;
  // Chunk sizes are hexadecimal: "first piece;" has 12 bytes, hence "c". "second piece" has 12 as
  // well.
  EXPECT_TRUE(Contains(partial, "\r\nc\r\nfirst piece;\r\n")) << partial;
  EXPECT_FALSE(Contains(partial, "second"));
  release.Notify();
  // ReadUntil also returns what was read before, so the whole end of the stream can be compared,
  // down to the last chunk of size 0.
  std::string all = conn.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(all.ends_with("first piece;\r\nc\r\nsecond piece\r\n0\r\n\r\n")) << all;
}

TEST(ServerTest, StreamedResponseThroughCurl) {
  TestServer server([&](ResponseWriter& w, Request&) {
    for (int i = 0; i < 50; ++i) {
      (void)w.Write("line " + std::to_string(i) + "\n");
      Flush(w);
    }
  });
  // -N stops curl from buffering its output and "-D -" puts the head on standard output, so one
  // string holds both the framing header and the decoded lines.
  auto result = Curl({"-N", "-D", "-", server.Url("/")});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(Contains(result.out, "Transfer-Encoding: chunked")) << result.out;
  EXPECT_TRUE(result.out.ends_with("line 48\nline 49\n"));
}

TEST(ServerTest, SlowClientBodyTricklesInWhileOthersAreServed) {
  // One handler thread: the handler waiting for the body holds none.
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadAll(r.body());
        ASSERT_TRUE(body.ok()) << body.error().Message();
        (void)w.Write("got " + std::to_string(body->size()) + " bytes: " + *body);
      },
      [](ServerConfig& c) { c.handler_threads = 1; });
  RawConnection slow(server.port());
  // The 15 bytes come in five pieces of three: "abc" with the head, three pieces in the loop and
  // "mno" at the end. The upload therefore stays incomplete during all three curl runs.
  slow.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\nabc");
  for (const char* piece : {"def", "ghi", "jkl"}) {
    // Another client is served while the slow body is still incomplete.
    auto other = Curl({"-d", "quick", server.Url("/other")});
    // With a single handler thread this answer can only come if the upload's ReadAll gave the
    // thread back while it waits.
    EXPECT_EQ(other.out, "got 5 bytes: quick");
    slow.Send(piece);
  }
  slow.Send("mno");
  std::string answer = slow.ReadUntil("mno");
  EXPECT_TRUE(answer.ends_with("got 15 bytes: abcdefghijklmno")) << answer;
}

TEST(ServerTest, ChunkedRequestBodyHasUnknownLength) {
  TestServer server([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body());
    (void)w.Write(std::to_string(r.content_length) + " " + std::to_string(body->size()) + " " +
                  (r.transfer_encoding.empty() ? "" : r.transfer_encoding[0]));
  });
  RawConnection conn(server.port());
  // Two chunks of 5 and 6 bytes make the 11 that the handler counts. A chunked body has no length
  // up front, so content_length is -1 and the coding is listed in transfer_encoding.
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_TRUE(conn.ReadUntil("chunked").ends_with("-1 11 chunked"));
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  // Reading the body is what makes the server send "100 Continue". The /ignore branch returns
  // before any read, so its client gets the final answer alone.
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/ignore") {
      w.WriteHeader(403);
      return;
    }
    auto body = ReadAll(r.body());
    (void)w.Write("read " + std::to_string(body->size()));
  });
  // curl waits for the interim answer before sending the body.
  kopa::testing::TempDir dir;
  testing::WriteFile(dir.path() + "/body", std::string(5000, 'b'));
  // curl normally sends the body after a short wait even without an interim answer. The 15 seconds
  // make it hold back long enough for the server's 100 to be what releases the body.
  auto result = Curl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "15", "--data-binary",
                      "@" + dir.path() + "/body", server.Url("/read")});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(Contains(result.err, "HTTP/1.1 100 Continue")) << result.err;
  EXPECT_EQ(result.out, "read 5000");

  // A raw client sees the interim answer before it sends a byte of the body.
  RawConnection conn(server.port());
  conn.Send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The comparison is for equality, so nothing but the interim answer may arrive while the body is
  // still unsent.
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("body");
  EXPECT_TRUE(conn.ReadUntil("read 4").ends_with("read 4"));

  // A handler that never reads the body: no 100, and the connection closes
  // because the body may still be on its way.
  RawConnection refused(server.port());
  refused.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // ReadToEnd returns the whole answer, so a stray 100 in front of the 403 would make the next
  // check fail.
  std::string answer = refused.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(Contains(answer, "Connection: close\r\n")) << answer;
  EXPECT_TRUE(refused.PeerClosed());
}

// 100-continue is the one expectation HTTP defines. Another value gets 417 from the server itself,
// before a handler is chosen to run, although the body byte has already been sent.
TEST(ServerTest, UnsupportedExpectationIsRefused) {
  bool called = false;
  TestServer server([&](ResponseWriter&, Request&) { called = true; });
  RawConnection conn(server.port());
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_TRUE(conn.ReadToEnd().starts_with("HTTP/1.1 417 Expectation Failed\r\n"));
  EXPECT_FALSE(called);
}

TEST(ServerTest, ContextEndsWhenTheClientGoesAway) {
  std::promise<Error> ended;
  Signal started;
  TestServer server([&](ResponseWriter&, Request& r) {
    started.Notify();
    // A long poll: wait for work or for the client to leave.
    r.context().WaitFor(20s);
    ended.set_value(r.context().Err());
  });
  auto result = ended.get_future();
  {
    RawConnection conn(server.port());
    conn.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler has to be running before the connection goes. If the client left earlier, there
    // might be no request whose context could end. Leaving the block destroys conn, which is the
    // client going away.
    ASSERT_TRUE(started.WaitFor());
  }
  // Five seconds are well short of the handler's own 20, so a result by then means that the
  // context cut the wait short.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().Is(ContextCanceled()));
}

// Covers the two states in which a connection can outlast its usefulness: one that has sent
// nothing and one whose handler is in the middle of a long wait.
TEST(ServerTest, StopEndsLongPollsAndIdleConnections) {
  Signal started;
  auto server = std::make_unique<TestServer>([&](ResponseWriter&, Request& r) {
    started.Notify();
    r.context().WaitFor(20s);
  });
  RawConnection idle(server->port());
  RawConnection polling(server->port());
  polling.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.WaitFor());
  auto begin = std::chrono::steady_clock::now();
  server->Stop();
  // The handler would wait 20 seconds by itself. Stop waits for handlers to end, so returning
  // within 10 shows that it cancelled the request's context.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_TRUE(polling.PeerClosed());
  // curl exits with 7 when it cannot connect, which tells a closed listener from one that accepts
  // and then drops the connection.
  EXPECT_EQ(Curl({"-s", "-o", "/dev/null", server->Url("/")}, 5).exit_status, 7) << "the port takes no connections";
}

TEST(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  TestServer server([&](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  RawConnection plain(server.port());
  // HTTP/1.0 does not require a Host field, so this bare head is a complete request. The answer
  // repeats the version 1.0 and ends by closing.
  plain.Send("GET / HTTP/1.0\r\n\r\n");
  std::string answer = plain.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(plain.PeerClosed());

  RawConnection kept(server.port());
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string first = kept.ReadUntil("ok");
  EXPECT_TRUE(Contains(first, "Connection: keep-alive\r\n")) << first;
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // The second answer follows directly on the first body, hence "okHTTP" as the text to wait for.
  // The search for another "ok" starts past the first answer, so that one cannot satisfy it.
  EXPECT_NE(kept.ReadUntil("okHTTP").find("ok", first.size()), std::string::npos);
}

TEST(ServerTest, MalformedRequestsGetGoAnswers) {
  TestServer server([&](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  struct Case {
    std::string request, answer_start, body;
  };
  // The two Host cases name the reason in the body, while the bad escape and the bad request line
  // get the status text alone. HTTP/1.1 demands exactly one Host field.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "400 Bad Request: too many Host headers"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, because the server closes it after a refusal. ReadToEnd
    // depends on that close.
    RawConnection conn(server.port());
    conn.Send(c.request);
    std::string answer = conn.ReadToEnd();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

TEST(ServerTest, HandlerFailuresAreLoggedAndTheServerGoesOn) {
  TestServer server([&](ResponseWriter& w, Request& r) {
    // An ordinary exception costs the client its connection and leaves a log line with the
    // client's address and the exception's text. AbortHandler also drops the connection, but
    // without an answer and without a log line.
    if (r.url.path == "/throw") throw std::runtime_error("boom");
    if (r.url.path == "/abort") throw AbortHandler{};
    if (r.url.path == "/twice") {
      w.WriteHeader(202);
      // The first status is the one sent. The second call changes nothing for the client, which
      // sees 202, and is only logged.
      w.WriteHeader(500);
      return;
    }
    (void)w.Write("fine");
  });
  RawConnection thrown(server.port());
  thrown.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(thrown.PeerClosed());
  EXPECT_TRUE(server.WaitForLog("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForLog(": boom"));

  RawConnection aborted(server.port());
  aborted.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(aborted.ReadToEnd(), "");
  EXPECT_TRUE(aborted.PeerClosed());

  auto twice = Curl({"-i", server.Url("/twice")});
  EXPECT_TRUE(twice.out.starts_with("HTTP/1.1 202 Accepted")) << twice.out;
  EXPECT_TRUE(server.WaitForLog("http: superfluous response.WriteHeader call"));

  EXPECT_EQ(Curl({server.Url("/fine")}).out, "fine");
  for (const auto& line : server.Logs()) EXPECT_FALSE(Contains(line, "abort")) << line;
}

// Connections whose requests run keep their slots: a further client waits.
TEST(ServerTest, ConnectionLimitHoldsFurtherClientsBackWhileEveryConnectionIsBusy) {
  Signal release;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        // The wait is bounded, so a failing test cannot leave the handler hanging for good.
        if (r.url.path == "/busy") ASSERT_TRUE(release.WaitFor(20s));
        (void)w.Write("served");
      },
      [](ServerConfig& c) { c.max_connections = 1; });
  RawConnection busy(server.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  // Curl blocks until it is answered, so it runs on its own thread while this one watches the log
  // and releases the handler.
  auto waiting = std::async(std::launch::async, [&] { return Curl({server.Url("/")}, 15); });
  EXPECT_TRUE(server.WaitForLog(
      "http: 1 connections are open, as many as allowed, and none waits for a request; new clients wait"));
  // The log line has been seen by now, so this half second is measured with the listener known to
  // be full. The second client must still be without an answer.
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  release.Notify();
  EXPECT_TRUE(Contains(busy.ReadUntil("served"), "served"));
  // Once answered, the busy connection merely waits for another request. It may then be closed,
  // and its slot goes to the waiting client.
  EXPECT_EQ(waiting.get().out, "served") << "taking the slot the kept-alive connection leaves";
}

// At a full listener, connections that wait for a request (never sent one,
// or idle after one) give way to a new client, one at a time; one whose
// request runs does not.
TEST(ServerTest, AFullListenerClosesConnectionsThatWaitForARequestToServeANewClient) {
  Signal release;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path == "/busy") ASSERT_TRUE(release.WaitFor(20s));
        (void)w.Write("served");
      },
      [](ServerConfig& c) {
        // The busy, the idle and the silent connection fill the three slots. With timeouts of an
        // hour, only the connection limit can close one of them during the test.
        c.max_connections = 3;
        c.header_timeout = 1h;
        c.idle_timeout = 1h;
      });
  RawConnection busy(server.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConnection idle(server.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Contains(idle.ReadUntil("served"), "served"));
  RawConnection silent(server.port());

  EXPECT_EQ(Curl({server.Url("/")}, 10).out, "served");
  EXPECT_TRUE(
      server.WaitForLog("http: 3 connections are open, as many as allowed; closing the 1 that waited "
                        "longest for a request to make room for new clients"));
  const bool idleClosed = idle.PeerClosed(200ms);
  // The idle connection began to wait at about the time the silent one connected, so either may
  // count as the older. The test only demands that exactly one of them was closed.
  EXPECT_NE(idleClosed, silent.PeerClosed(200ms)) << "one of them made room";

  // The one left has waited longer than a newer silent connection.
  RawConnection newer(server.port());
  // The previous curl has exited and its connection with it. The busy connection, the survivor and
  // the newer one now hold the three slots, so this run is again a fourth client and something has
  // to give way.
  EXPECT_EQ(Curl({server.Url("/")}, 10).out, "served");
  EXPECT_TRUE((idleClosed ? silent : idle).PeerClosed(5s));
  EXPECT_FALSE(newer.PeerClosed(200ms));

  release.Notify();
  EXPECT_TRUE(Contains(busy.ReadUntil("served"), "served")) << "the busy connection kept its slot";
}

TEST(ServerLimitsTest, SilentSlowAndIdleClientsAreTimedOutWhileANewClientIsServed) {
  TestServer server([&](ResponseWriter& w, Request&) { (void)w.Write("served"); },
                    [](ServerConfig& c) {
                      // The two limits differ by a factor of four, so the test can tell which of
                      // them applied to a connection.
                      c.header_timeout = 500ms;
                      c.idle_timeout = 2s;
                    });
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
  // One header byte every 100 ms: never a whole head within the limit.
  RawConnection slow(server.port());
  std::atomic<bool> stop_trickle{false};
  std::thread trickle([&] {
    // The text has 33 + 100 = 133 bytes and no blank line at its end. At ten bytes a second only
    // about five arrive within the 500 ms limit. Steady progress must therefore not extend the
    // time allowed for a head.
    for (char c : std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ") + std::string(100, 'a')) {
      // A failed Send means that the server has closed the connection. The flag ends the thread in
      // any case, so that join returns.
      if (stop_trickle || !slow.Send(std::string(1, c))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  RawConnection kept(server.port());
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Contains(kept.ReadUntil("served"), "served"));

  auto begin = std::chrono::steady_clock::now();
  auto fresh = Curl({server.Url("/")}, 5);
  EXPECT_EQ(fresh.out, "served") << fresh.err;
  // A hundred silent connections and a trickling one are open, and a new client must still be
  // served at once.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  for (auto& conn : silent) EXPECT_TRUE(conn->PeerClosed(3s));
  EXPECT_TRUE(slow.PeerClosed(3s));
  stop_trickle = true;
  trickle.join();
  EXPECT_TRUE(server.WaitForLog(" connections closed so far that sent no request head within 500ms"));

  // An idle keep-alive connection has the idle time, not the head's.
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second status line follows directly on the first body, so "servedHTTP" appears only if the
  // same connection answered again.
  EXPECT_NE(kept.ReadUntil("servedHTTP").find("served", 20), std::string::npos);
  EXPECT_TRUE(kept.PeerClosed(6s));
}

TEST(ServerLimitsTest, ParkedHandlersHoldNoThreadAndResumeWhenWokenOrAtTheirDeadline) {
  std::mutex mu;
  std::vector<ParkingSpot::Waker> wakers;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path == "/now") return (void)w.Write("now");
        ParkingSpot spot;
        {
          std::lock_guard lock(mu);
          // The waker is stored before Park is called, so the vector's size counts handlers that
          // have come this far, not those already parked. Many handlers and the test thread use
          // the vector, hence the lock.
          wakers.push_back(spot.waker());
        }
        // Park returns true when a waker ended the wait and false when the deadline did. /short
        // lets 100 ms run out, the others are woken long before their 20 seconds.
        auto wait = r.url.path == "/short" ? 100ms : 20s;
        (void)w.Write(spot.Park(std::chrono::steady_clock::now() + wait) ? "woken" : "timed out");
      },
      [](ServerConfig& c) { c.handler_threads = 2; });
  // Two hundred waiting handlers face two threads. If each one held a thread, no more than two
  // would ever store a waker and the count below would stay there.
  constexpr size_t kWaiting = 200;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server.port()));
    waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto parked = [&] {
    std::lock_guard lock(mu);
    return wakers.size();
  };
  // Polls for at most 500 * 10 ms = 5 seconds, so a server that gets stuck fails the assertion
  // instead of hanging the test.
  for (int i = 0; i < 500 && parked() < kWaiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(parked(), kWaiting);

  EXPECT_EQ(Curl({server.Url("/now")}, 5).out, "now") << "two threads, all handlers parked";
  EXPECT_EQ(Curl({server.Url("/short")}, 5).out, "timed out");
  {
    std::lock_guard lock(mu);
    // The loop stops at kWaiting on purpose. /short has added a 201st waker, and the ParkingSpot
    // it belonged to ended with that handler.
    for (size_t i = 0; i < kWaiting; ++i) wakers[i].Wake();
  }
  for (auto& conn : waiting) EXPECT_TRUE(conn->ReadUntil("woken").ends_with("\r\n\r\nwoken"));
}

TEST(ServerLimitsTest, BusyHandlerThreadsAreReported) {
  Signal release;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path == "/block") {
          // Waiting on a Signal blocks the thread itself, unlike ParkingSpot::Park, so the one
          // handler thread is really taken and the next request has to queue.
          ASSERT_TRUE(release.WaitFor());
        }
        (void)w.Write("done");
      },
      [](ServerConfig& c) { c.handler_threads = 1; });
  RawConnection blocking(server.port());
  blocking.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  auto queued = std::async(std::launch::async, [&] { return Curl({server.Url("/fast")}, 15); });
  EXPECT_TRUE(server.WaitForLog("http: all 1 handler threads are busy; "));
  // A wait of zero only asks for the state: the queued request must still be open when the report
  // is logged.
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);
  release.Notify();
  EXPECT_EQ(queued.get().out, "done");
}

// Memory that a connection makes the server hold: the process's peak
// resident set, reset for each measure.
class PeakMemory {
 public:
  // Writing 5 to clear_refs makes Linux reset the peak resident set to the current one. Otherwise
  // a peak from an earlier measure would hide later growth. The temporary stream closes at the end
  // of its statement, so the reset has happened before Peak reads the value.
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = Peak();
  }
  long GrowthKiB() const { return Peak() - start_; }

 private:
  static long Peak() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The line looks like "VmHWM:   12345 kB". substr(6) drops the label, and stol skips the
      // blanks and stops before the unit, which leaves 12345.
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  long start_;
};

// Chunk lines and trailers arrive whole before the parser can take them: a
// client that never ends one is refused once it is longer than any needs to
// be, on plain and TLS listeners, whether the handler reads the body or the
// server drains it after the answer.
class BodyFramingFloodTest : public testing::PkiTest {
 protected:
  // A server that kept the whole flood would grow by 64 MiB, four times the 16 MiB (16384 KiB)
  // allowed below. The gap leaves room for ordinary buffers and noise in the measure.
  static constexpr size_t kFloodBytes = 64 << 20;
  static constexpr long kMaxGrowthKiB = 16 << 10;
  struct Row {
    std::string name;
    std::string before;  // body bytes before the flood
    std::string piece;   // repeated without end
    // Error message that the handler's ReadAll must return; /read sends it back after "not read:
    // ".
    std::string refusal;
  };
  // Each row leaves a different part of the framing open: the extension after a chunk size, the
  // size itself (endless zeros, whose value never grows), one trailer line, or the list of
  // trailers. The lines in the last row are each short and well formed, so only a limit on their
  // total can refuse them.
  static std::vector<Row> Rows() {
    return {
        {"chunk extension", "c;", "a", "http: chunk or trailer line too long"},
        {"chunk size", "", "0", "http: chunk or trailer line too long"},
        {"trailer line", "0\r\nX-Trailer: ", "a", "http: chunk or trailer line too long"},
        {"trailer lines", "0\r\n", "X-Trailer: a\r\n", "http: trailers too large"},
    };
  }
  static std::string Head(const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
  // What /read and /ignore must answer; /read also names the refusal.
  static void ExpectAnswer(const std::string& path, const Row& row, const std::string& answer) {
    if (path == "/read") {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with("not read: " + row.refusal)) << answer.substr(0, 300);
    } else {
      // Here the handler answered without touching the body, so its 200 stands. The server cannot
      // find the end of the body, so it cannot reuse the connection and has to announce the close.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
      EXPECT_TRUE(Contains(answer, "\r\nConnection: close\r\n")) << answer.substr(0, 300);
      EXPECT_TRUE(answer.ends_with("ignored")) << answer.substr(0, 300);
    }
  }

  Handler handler_ = [](ResponseWriter& w, Request& r) {
    if (r.url.path == "/ignore") return (void)w.Write("ignored");
    auto body = ReadAll(r.body());
    if (body.ok()) return (void)w.Write("read " + std::to_string(body->size()));
    w.WriteHeader(400);
    (void)w.Write("not read: " + body.error().Message());
  };
};

TEST_F(BodyFramingFloodTest, LinesThatNeverEndAreRefusedWithinBoundedMemory) {
  TestServer plain(handler_);
  TestServer tls(handler_, [](ServerConfig& config) { config.tls = ServerTls(); });
  for (const Row& row : Rows()) {
    // Grows to at least 1 MiB, in whole pieces: the 14-byte trailer line is repeated 74899 times,
    // which makes 1048586 bytes. It is built before PeakMemory starts, so it does not count as
    // growth although client and server share this process.
    std::string flood;
    while (flood.size() < (1 << 20)) flood += row.piece;
    for (const std::string path : {"/read", "/ignore"}) {
      SCOPED_TRACE(row.name + " " + path);
      {
        SCOPED_TRACE("plain");
        PeakMemory memory;
        RawConnection conn(plain.port());
        bool sending = conn.Send(Head(path) + row.before);
        // Send fails once the server has closed the connection, and the loop then stops early. The
        // answer sent before the close is still read afterwards.
        for (size_t sent = 0; sending && sent < kFloodBytes; sent += flood.size()) sending = conn.Send(flood);
        ExpectAnswer(path, row, conn.ReadToEnd(20s));
        EXPECT_TRUE(conn.PeerClosed(5s));
        EXPECT_LT(memory.GrowthKiB(), kMaxGrowthKiB);
      }
      {
        SCOPED_TRACE("TLS");
        PeakMemory memory;
        kopa::testing::TempDir dir;
        const std::string start = dir.path() + "/start", piece = dir.path() + "/piece";
        // The shell sends the start once and then the piece 64 times, so about 64 MiB are offered
        // here too without the test holding them in memory.
        testing::WriteFile(start, Head(path) + row.before);
        testing::WriteFile(piece, flood);
        // -quiet reads on after its input ends, until the server closes.
        const std::string script =
            "{ cat " + start + "; for i in $(seq 64); do cat " + piece +
            "; done; } | openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(tls.port()) + " 2>/dev/null";
        auto run = kopa::testing::RunProgram({"sh", "-c", script}, "", {}, std::chrono::seconds(60));
        ExpectAnswer(path, row, run.out);
        // openssl runs as a process of its own, so the growth measured here leaves out the
        // client's TLS buffers.
        EXPECT_LT(memory.GrowthKiB(), kMaxGrowthKiB);
      }
    }
  }
  // Well-formed extensions and trailers are still read.
  RawConnection fine(plain.port());
  // The same plain server, after all the floods, gets a 5-byte chunk with a short extension and
  // one trailer. The limits must not turn away such a request.
  fine.Send(Head("/read") + "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_TRUE(fine.ReadUntil("read 5").ends_with("read 5"));
}

TEST(ServerLimitsTest, ABodyThatComesTooSlowlyIsAnswered408AndItsConnectionClosed) {
  std::mutex mu;
  std::vector<std::string> failures;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadAll(r.body());
        if (body.ok()) return (void)w.Write("read " + std::to_string(body->size()));
        {
          std::lock_guard lock(mu);
          failures.push_back(body.error().Message());
        }
        // By now the server has sent its own 408. This answer must not reach the client, which is
        // checked further down.
        w.WriteHeader(400);
        (void)w.Write("not read");
      },
      [](ServerConfig& c) {
        // After 300 ms of waiting, a body must average 100 bytes a second. The slow client sends
        // about 10, while the steady one sends 4000 bytes in some 600 ms. The steady body outlasts
        // the grace period, so it passes because of its rate.
        c.body_grace = 300ms;
        c.min_body_rate = 100;
      });
  // One byte every 100 ms of a 100000-byte body.
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slow.Send("a")) std::this_thread::sleep_for(100ms);
  });
  // Meanwhile a body that keeps the rate is read, however long it takes.
  RawConnection steady(server.port());
  ASSERT_TRUE(steady.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n"));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(steady.Send(std::string(1000, 'b')));
  }
  EXPECT_TRUE(steady.ReadUntil("read 4000").ends_with("read 4000"));

  const std::string answer = slow.ReadUntil("408 Request Timeout", 20s);
  stop = true;
  trickle.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_TRUE(slow.PeerClosed(5s));
  EXPECT_FALSE(Contains(slow.ReadToEnd(1s), "not read")) << "the handler's answer came after the server's";
  std::lock_guard lock(mu);
  // Exactly one entry means that the slow upload's handler was told why its read failed and that
  // the steady upload did not fail. The lock is needed because handler threads fill the list.
  EXPECT_EQ(failures, std::vector<std::string>{"http: request body came too slowly"});
}

TEST(ServerTest, ListensOnAFreePortAndReportsBadAddresses) {
  ServerConfig config;
  config.handler = [](ResponseWriter&, Request&) {};
  config.address = "127.0.0.1:0";
  // Server takes its config by value, so the same object can be altered below for further servers.
  Server server(config);
  ASSERT_TRUE(server.Listen().ok());
  EXPECT_GT(server.port(), 0);

  // The first server still holds its port, so binding it again must fail with the system's own
  // message.
  config.address = "127.0.0.1:" + std::to_string(server.port());
  Server clash(config);
  Error err = clash.Listen();
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Contains(err.Message(), "Address already in use")) << err.Message();

  config.address = "no-port";
  EXPECT_FALSE(Server(config).Listen().ok());
}


// Heads whose body length is in doubt: each is refused with one answer and
// the connection closed, so the bytes after the head (a second request here)
// are never served.
class FramingTest : public testing::PkiTest {
 protected:
  // One request head, with the status and the text it must be refused with.
  struct Row {
    std::string name;
    std::string version;  // of the request line
    std::string fields;   // header lines, each ending in CRLF
    // True where a server that accepted the chunked coding would expect chunks. The added last
    // chunk then ends the body at once, so the bytes after it would be taken for a new request.
    bool chunk_end = false;  // the body starts with a last chunk
    int status;
    // Text after the status in the answer's body; empty when the body is the status alone.
    std::string detail;
  };
  // A list that does not end in chunked leaves the end of the body unknown and gets 400. One that
  // ends in chunked after a coding the server lacks gets 501. Lists split over two lines are
  // covered as well. The length 18446744073709551616 is 2^64, one more than 64 bits can hold, and
  // would wrap round to 0.
  static const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"identity", "1.1", "Transfer-Encoding: identity\r\n", false, 400, "Transfer-Encoding does not end in chunked"},
        {"gzip", "1.1", "Transfer-Encoding: gzip\r\n", false, 400, "Transfer-Encoding does not end in chunked"},
        {"xchunked", "1.1", "Transfer-Encoding: xchunked\r\n", false, 400, "Transfer-Encoding does not end in chunked"},
        {"chunked then identity", "1.1", "Transfer-Encoding: chunked, identity\r\n", false, 400,
         "Transfer-Encoding does not end in chunked"},
        {"empty", "1.1", "Transfer-Encoding: \r\n", false, 400, "Transfer-Encoding does not end in chunked"},
        {"chunked twice", "1.1", "Transfer-Encoding: chunked, chunked\r\n", true, 400,
         "chunked applied more than once"},
        {"chunked twice in two lines", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, 400,
         ""},
        {"chunked then gzip in two lines", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true,
         400, ""},
        {"gzip then chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n", true, 501,
         "unsupported transfer encoding"},
        {"gzip then chunked in two lines", "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true,
         501, "unsupported transfer encoding"},
        {"HTTP/1.0 chunked", "1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", true, 400,
         "Transfer-Encoding on an HTTP/1.0 request"},
        {"HTTP/1.0 identity", "1.0", "Connection: keep-alive\r\nTransfer-Encoding: identity\r\n", false, 400,
         "Transfer-Encoding on an HTTP/1.0 request"},
        {"identity with a length", "1.1", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", false, 400,
         "both Transfer-Encoding and Content-Length"},
        {"length then chunked", "1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", true, 400, ""},
        {"chunked then length", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, 400, ""},
        {"length not a number", "1.1", "Content-Length: 5x\r\n", false, 400, ""},
        {"negative length", "1.1", "Content-Length: -5\r\n", false, 400, ""},
        {"lengths differ in one line", "1.1", "Content-Length: 5, 6\r\n", false, 400, ""},
        {"lengths differ in two lines", "1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", false, 400, ""},
        {"length past 64 bits", "1.1", "Content-Length: 18446744073709551616\r\n", false, 400, ""},
        {"blank before the colon", "1.1", "Transfer-Encoding : chunked\r\n", true, 400, ""},
    };
    return rows;
  }

  static std::string RequestOf(const Row& row) {
    // If this were served, the handler would answer "served smuggled=1", so the output shows which
    // request got through.
    const std::string smuggled = "GET /livez?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    return "POST /tap/v1/hand HTTP/" + row.version + "\r\nHost: x\r\n" + row.fields + "\r\n" +
           (row.chunk_end ? "0\r\n\r\n" : "") + smuggled;
  }

  static void ExpectOneRefusal(const Row& row, const std::string& received, bool closed) {
    std::string status = std::to_string(row.status) + " " + std::string(StatusText(row.status));
    // For a row with detail the body reads, for example, "400 Bad Request: chunked applied more
    // than once".
    std::string body = row.detail.empty() ? status : status + ": " + row.detail;
    // The refusal says HTTP/1.1 even for the rows that ask with version 1.0.
    EXPECT_TRUE(received.starts_with("HTTP/1.1 " + status + "\r\n")) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + body)) << received;
    // The search starts at index 1 to step over the first status line; any further one would be a
    // second answer.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << received;
    EXPECT_TRUE(closed);
  }

  // Counts handler runs on both listeners. It is atomic because they happen on server threads.
  std::atomic<int> served_{0};
  Handler handler_ = [this](ResponseWriter& w, Request& r) {
    ++served_;
    (void)ReadAll(r.body());
    (void)w.Write("served " + r.url.raw_query);
  };
};

TEST_F(FramingTest, DoubtfulBodyLengthsAreRefusedOnceAndTheConnectionClosed) {
  TestServer plain(handler_);
  TestServer tls(handler_, [](ServerConfig& config) { config.tls = ServerTls(); });
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    {
      SCOPED_TRACE("plain");
      RawConnection conn(plain.port());
      conn.Send(RequestOf(row));
      std::string received = conn.ReadToEnd();
      // ReadToEnd has already waited for the end of the stream, so the close must be visible
      // without further waiting.
      ExpectOneRefusal(row, received, conn.PeerClosed(0ms));
    }
    {
      SCOPED_TRACE("TLS");
      // -quiet goes on reading after its input ends, until the server closes.
      auto result = kopa::testing::RunProgram(
          {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(tls.port())}, RequestOf(row), {},
          std::chrono::seconds(20));
      // 137 is 128 + 9, the usual status of a process ended by SIGKILL. The test takes it to mean
      // that s_client was still connected when its 20 seconds were over.
      ExpectOneRefusal(row, result.out, result.exit_status != 137);
    }
  }
  // Checked once after all rows: no head may have reached the handler, neither the doubtful one
  // nor the request behind it.
  EXPECT_EQ(served_.load(), 0);
}

}  // namespace
}  // namespace kopa::platform::http
