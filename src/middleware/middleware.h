// Middleware chains: an ordered list of middleware functions wrapped once, at
// assembly time, around the handler of every route of a router.
//
//   middleware::Chain chain = middleware::NewChain();
//   chain.Append(recoverHandler);
//   chain.Append(authHandler);
//   chain.RegisterAllRoutesToMiddleware(apiRouter);  // recovery runs first
//
// Unlike router middleware, which the router applies to a request that one of
// its routes matched, a chain becomes part of each route's own handler; a
// route added after the chain was applied is not wrapped.
#pragma once

#include <vector>

#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace kopa::middleware {

// Takes the next handler and returns the handler that runs before it.
using middleWareFunc = platform::http::Middleware;

class Chain {
 public:
  // Adds fn at the end: it runs after the functions appended before it.
  void Append(middleWareFunc fn);
  // handler wrapped by every function, the first one outermost.
  platform::http::Handler Handler(platform::http::Handler handler) const;
  // Wraps the handler of every route of router and of its sub-routers, except
  // routes whose path template is unusable and routes that only hold a
  // sub-router.
  void RegisterAllRoutesToMiddleware(platform::http::Router& router) const;

 private:
  std::vector<middleWareFunc> chain;
};

// An empty chain.
Chain NewChain();

}  // namespace kopa::middleware
