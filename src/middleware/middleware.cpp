/*
 * Nests middleware functions around a handler and, on a walk over a router, stores the nested
 * result back into each usable route.
 */
#include "middleware/middleware.h"

#include "klog/klog.h"

namespace kopa::middleware {

namespace http = platform::http;

void Chain::Append(middleWareFunc fn) { chain.push_back(std::move(fn)); }

http::Handler Chain::Handler(http::Handler handler) const {
  // Wrapping starts at the back, so {a, b} becomes a(b(handler)).
  for (auto fn = chain.rbegin(); fn != chain.rend(); ++fn) handler = (*fn)(std::move(handler));
  return handler;
}

void Chain::RegisterAllRoutesToMiddleware(http::Router& router) const {
  Error err = router.Walk([this](http::Route& route, http::Router&, const std::vector<http::Route*>&) {
    // Replaced in place: applying the chain twice would nest it twice.
    if (route.GetError().ok() && route.GetHandler()) route.SetHandler(Handler(route.GetHandler()));
    return Error();
  });
  if (!err.ok()) klog::Errorf("failed to register all routes to middleware: %s", err);
}

Chain NewChain() { return Chain(); }

}  // namespace kopa::middleware
