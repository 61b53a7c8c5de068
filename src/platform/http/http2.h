// HTTP/2 on the server's TLS connections (the server's own part; handlers
// see the same Request and ResponseWriter as over HTTP/1.x).
//
// A connection runs one nghttp2 session on its strand: the strand reads and
// writes the TLS stream and feeds the session. Each stream's handler runs as
// a fiber on the server's handler pool, like an HTTP/1.x request, and talks
// to the session only through the strand. Flow control works both ways:
//   - request bodies: the stream's window is given back only as the handler
//     reads, so a handler that reads slowly slows its client down;
//   - answers: a handler's Write waits (parked) while more than a small
//     amount of its answer waits for the client's window, so a long poll, a
//     proxy or a log stream to a slow client holds a bounded buffer.
// A stream's request context ends when its stream is reset, when the
// connection goes, or when its handler returns.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/server.h"

namespace kopa::platform::http {

class HandlerPool;

namespace detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What an HTTP/2 connection uses of the server and of the connection that
// did the handshake.
struct Http2Host {
  const ServerConfig& config;
  HandlerPool& pool;
  std::function<bool()> stopping;
  std::function<void(std::string_view)> log;
  // Closes the socket (on the connection's strand).
  std::function<void()> close;
  // Told whether the connection waits for a request (no stream open or
  // running), on the connection's strand.
  std::function<void(bool)> waiting;
};

// Lets the handshakes of ctx choose a protocol by ALPN: "h2" when http2 is
// true and the connection's version and suite allow it, else "http/1.1".
void SelectProtocols(SSL_CTX* ctx, bool http2);

// Whether the handshake of ssl settled on HTTP/2.
bool NegotiatedHttp2(SSL* ssl);

// Serves HTTP/2 on stream, whose handshake is done, until the connection
// ends. owner keeps stream alive; called on the connection's strand.
void ServeHttp2(Http2Host host, TlsStream& stream, std::shared_ptr<void> owner, std::string remote,
                std::shared_ptr<const TlsState> tls);

}  // namespace detail
}  // namespace kopa::platform::http
