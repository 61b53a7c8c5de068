// A request router with the matching rules of gorilla/mux as the controller's
// route tables rely on them: routes tried in registration order, exact or
// prefix path templates with {name} variables, method sets, names, sub-routers
// on path prefixes that fall through when none of their routes match, router
// middleware applied only on a match, 405 for a path that matched only with
// other methods, and cleaned paths.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http {

class Router;

class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  // Restricts the route to these methods (upper-cased). Without a call every
  // method matches.
  Route& Methods(std::initializer_list<std::string_view> methods);
  Route& Name(std::string name);
  Route& SetHandler(Handler handler);
  // Turns the route into a sub-router: its routes' paths continue this
  // route's path. Calling it again returns the same router.
  Router& Subrouter();

  const std::string& GetName() const { return name_; }
  // The whole path template, prefixes of enclosing routers included, variables
  // unexpanded ("/api/v1/group/{groupName}").
  const std::string& GetPathTemplate() const { return template_; }
  const std::vector<std::string>& GetMethods() const { return methods_; }
  const Handler& GetHandler() const { return handler_; }
  // Why the path template is unusable ("unbalanced braces ..."); such a route
  // never matches.
  const Error& GetError() const { return error_; }
  bool IsPrefix() const { return prefix_; }
  Router* GetSubrouter() const { return subrouter_.get(); }

  // Whether this route alone accepts the request's path and method. For a
  // route holding a sub-router only its prefix and methods are tested.
  bool Match(const Request& r) const;

 private:
  friend class Router;
  Route(std::string path_template, bool prefix);

  struct Piece {
    bool is_variable;
    std::string text;  // literal text, or the variable's name
  };
  bool MatchPath(std::string_view path, std::map<std::string, std::string>* vars) const;
  bool MatchPieces(size_t piece, std::string_view rest, std::map<std::string, std::string>* vars) const;
  bool MatchMethod(std::string_view method) const;

  std::string template_;
  bool prefix_;
  std::vector<Piece> pieces_;
  Error error_;
  std::string name_;
  std::vector<std::string> methods_;
  Handler handler_;
  std::unique_ptr<Router> subrouter_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // A route for exactly this path.
  Route& Path(std::string path_template);
  // A route for every path that starts with this text (a string prefix, not a
  // whole segment).
  Route& PathPrefix(std::string path_template);
  // Path(path_template) with handler.
  Route& Handle(std::string path_template, Handler handler);

  // Middleware run, in the order added, around the handler of a route that
  // matched in this router or below it; the root router's runs outermost.
  void Use(Middleware middleware);

  // Calls fn for every route in registration order, descending into a
  // sub-router right after the route that holds it; ancestors are the routes
  // holding the sub-routers on the way down. The first error stops the walk.
  using WalkFunc = std::function<Error(Route& route, Router& router, const std::vector<Route*>& ancestors)>;
  Error Walk(const WalkFunc& fn);

  // Routes the request: a path that cleaning changes ("//a", "/a/../b",
  // "/a/.") is answered 301 with the cleaned path; otherwise the first
  // matching route serves it with the router middleware around it; a path
  // matched only with other methods gets 405 with an empty body and no
  // middleware; anything else gets Go's 404 answer.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as a handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  friend class Route;
  explicit Router(std::string base_template);

  enum class Outcome { kMatched, kMethodMismatch, kNotFound };
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> vars;
    Handler handler;
  };
  Outcome MatchRequest(const Request& r, Match* match) const;
  Route& AddRoute(std::string path_template, bool prefix);
  Error WalkFrom(const WalkFunc& fn, std::vector<Route*>& ancestors);

  // The path template of the route holding this router, its trailing "/"
  // removed; "" for a root router.
  std::string base_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
};

// The path as gorilla/mux cleans it: rooted, Go's path.Clean, a trailing
// slash kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace kopa::platform::http
