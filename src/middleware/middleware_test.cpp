/*
 * Makes call order visible in the response body: each marker writes its name and ">" before it
 * calls the next handler, and the final handler writes its name alone. The chain is tried first on
 * a bare handler, then on a tree of routers, where Serve returns status and body as one string to
 * compare.
 */
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/recorder.h"

namespace kopa::middleware {
namespace {

namespace http = platform::http;

// Each middleware and handler appends its name to the answer's body.
http::Middleware Mark(std::string name) {
  // Both lambdas hold their own copy of name, since the handler they build runs after Mark has
  // returned.
  return [name](http::Handler next) {
    return [name, next](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(name + ">");
      next(w, r);
    };
  };
}

http::Handler Reply(std::string name) {
  return [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); };
}

std::string Serve(const http::Router& router, const std::string& method, const std::string& target) {
  http::ResponseRecorder w;
  http::Request r = http::NewRequest(method, target);
  router.ServeHTTP(w, r);
  return std::to_string(w.code) + " " + w.body;
}

TEST(ChainTest, TheFirstAppendedRunsFirst) {
  Chain chain = NewChain();
  chain.Append(Mark("recover"));
  chain.Append(Mark("cors"));
  chain.Append(Mark("auth"));
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("GET", "/");
  chain.Handler(Reply("handler"))(w, r);
  EXPECT_EQ(w.body, "recover>cors>auth>handler");

  http::ResponseRecorder bare;
  NewChain().Handler(Reply("handler"))(bare, r);
  EXPECT_EQ(bare.body, "handler") << "an empty chain adds nothing";
}

// The chain sits in the route's handler, so the routers' markers, metrics and json, come before
// it. The order of the calls matters: routes have to exist when the chain is applied, and the late
// one is added afterwards to show that it stays bare.
TEST(ChainTest, WrapsEveryRouteBelowTheRouterInsideItsRouterMiddleware) {
  http::Router root;
  root.Use(Mark("metrics"));
  http::Router& api = root.PathPrefix("/api").Subrouter();
  api.Use(Mark("json"));
  api.Handle("/v1/vm", Reply("list_vms")).Methods({"GET"});
  http::Router& nested = api.PathPrefix("/v1/registry").Subrouter();
  nested.Handle("/disk", Reply("disk")).Methods({"GET"});
  // A sibling of api, not a child, so the walk that starts at api does not reach its route.
  http::Router& other = root.PathPrefix("/").Subrouter();
  other.Handle("/livez", Reply("livez")).Methods({"GET"});

  Chain chain = NewChain();
  chain.Append(Mark("recover"));
  chain.Append(Mark("auth"));
  chain.RegisterAllRoutesToMiddleware(api);
  api.Handle("/v1/late", Reply("late")).Methods({"GET"});

  EXPECT_EQ(Serve(root, "GET", "/api/v1/vm"), "200 metrics>json>recover>auth>list_vms");
  EXPECT_EQ(Serve(root, "GET", "/api/v1/registry/disk"), "200 metrics>json>recover>auth>disk")
      << "routes of sub-routers are wrapped once";
  EXPECT_EQ(Serve(root, "GET", "/api/v1/late"), "200 metrics>json>late") << "added after the chain was applied";
  EXPECT_EQ(Serve(root, "GET", "/livez"), "200 metrics>livez") << "another router's route";
  // The body is empty, which leaves the space that Serve puts after the code.
  EXPECT_EQ(Serve(root, "POST", "/api/v1/vm"), "405 ") << "a method mismatch runs no middleware";
}

}  // namespace
}  // namespace kopa::middleware
