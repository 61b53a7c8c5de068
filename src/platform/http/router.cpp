/*
 * Matches a request's path and method against a tree of routes and runs the handler found.
 * Templates are split into literal and variable pieces when a route is created; a subrouter is a
 * nested Router whose templates begin with its parent route's path, so each level matches against
 * the full request path. ServeHTTP first redirects a path that is not clean, then searches in
 * order of registration, and the first route that fits in both path and method wins.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>

namespace kopa::platform::http {

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = CleanPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

Route::Route(std::string path_template, bool prefix) : template_(std::move(path_template)), prefix_(prefix) {
  // A fault is stored, not thrown; MatchPath refuses a route that has an error, so pieces left
  // half parsed are not matched.
  auto fail = [&](std::string why) { error_ = NewError("mux: " + why + " in \"" + template_ + "\""); };
  if (!template_.empty() && template_[0] != '/') {
    error_ = NewError("mux: path must start with a slash, got \"" + template_ + "\"");
    return;
  }
  std::set<std::string> names;
  size_t i = 0;
  while (i < template_.size()) {
    size_t open = template_.find('{', i);
    size_t close_before = template_.find('}', i);
    // npos is the largest value, so this also catches a '}' with no '{' after it. "/u/{id}/x"
    // passes and yields the literal "/u/", the variable id and the literal "/x".
    if (close_before < open) {
      fail("unbalanced braces");
      return;
    }
    if (open == std::string::npos) {
      pieces_.push_back({false, template_.substr(i)});
      break;
    }
    if (open > i) pieces_.push_back({false, template_.substr(i, open - i)});
    size_t close = template_.find('}', open);
    if (close == std::string::npos || template_.find('{', open + 1) < close) {
      fail("unbalanced braces");
      return;
    }
    std::string name = template_.substr(open + 1, close - open - 1);
    if (name.find(':') != std::string::npos) {
      fail("variable patterns are not supported");
      return;
    }
    if (name.empty()) {
      fail("missing name or pattern");
      return;
    }
    if (!names.insert(name).second) {
      fail("duplicated route variable \"" + name + "\"");
      return;
    }
    pieces_.push_back({true, std::move(name)});
    i = close + 1;
  }
}

Route::~Route() = default;

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    std::string upper(m);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    methods_.push_back(std::move(upper));
  }
  return *this;
}

Route& Route::Name(std::string name) {
  name_ = std::move(name);
  return *this;
}

Route& Route::SetHandler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Router& Route::Subrouter() {
  if (!subrouter_) {
    // Without its trailing slashes, "/api/" joined with "/users" gives "/api/users" and no double
    // slash. Later calls return the same router.
    std::string base = template_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    subrouter_.reset(new Router(std::move(base)));
  }
  return *subrouter_;
}

bool Route::MatchMethod(std::string_view method) const {
  // An empty list accepts any method. Methods stored its names in upper case, but the request's
  // method is compared as it came.
  return methods_.empty() || std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

bool Route::MatchPieces(size_t piece, std::string_view rest, std::map<std::string, std::string>* vars) const {
  // Once the pieces are used up, a prefix route accepts whatever is left, so the prefix "/api"
  // also takes "/apix".
  if (piece == pieces_.size()) return prefix_ || rest.empty();
  const Piece& p = pieces_[piece];
  if (!p.is_variable) {
    if (!rest.starts_with(p.text)) return false;
    return MatchPieces(piece + 1, rest.substr(p.text.size()), vars);
  }
  // A variable takes one or more bytes other than "/", as many as the rest of
  // the template allows (the greedy reading of "[^/]+").
  size_t longest = std::min(rest.find('/'), rest.size());
  // Tries the longest value first and backs off: for "/{a}-{b}" and "/x-y-z", a becomes "x-y" and
  // b becomes "z". An empty segment gives longest 0, so the loop is skipped and the match fails. A
  // value is stored only once the rest has matched.
  for (size_t n = longest; n >= 1; --n) {
    if (MatchPieces(piece + 1, rest.substr(n), vars)) {
      if (vars != nullptr) (*vars)[p.text] = std::string(rest.substr(0, n));
      return true;
    }
  }
  return false;
}

bool Route::MatchPath(std::string_view path, std::map<std::string, std::string>* vars) const {
  if (!error_.ok()) return false;
  return MatchPieces(0, path, vars);
}

bool Route::Match(const Request& r) const { return MatchPath(r.url.path, nullptr) && MatchMethod(r.method); }

Router::Router() = default;
Router::Router(std::string base_template) : base_(std::move(base_template)) {}
Router::~Router() = default;

Route& Router::AddRoute(std::string path_template, bool prefix) {
  // Routes are held by pointer, so the reference returned stays valid as more are added.
  routes_.emplace_back(new Route(base_ + path_template, prefix));
  return *routes_.back();
}

Route& Router::Path(std::string path_template) { return AddRoute(std::move(path_template), false); }

Route& Router::PathPrefix(std::string path_template) { return AddRoute(std::move(path_template), true); }

Route& Router::Handle(std::string path_template, Handler handler) {
  return Path(std::move(path_template)).SetHandler(std::move(handler));
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

Error Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  return WalkFrom(fn, ancestors);
}

Error Router::WalkFrom(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (auto& route : routes_) {
    if (Error err = fn(*route, *this, ancestors); !err.ok()) return err;
    if (route->subrouter_) {
      ancestors.push_back(route.get());
      Error err = route->subrouter_->WalkFrom(fn, ancestors);
      ancestors.pop_back();
      if (!err.ok()) return err;
    }
  }
  return Error();
}

Router::Outcome Router::MatchRequest(const Request& r, Match* match) const {
  bool method_mismatch = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> vars;
    if (!route->MatchPath(r.url.path, &vars)) continue;
    if (!route->MatchMethod(r.method)) {
      // Remembered while the search goes on, since a later route may accept the method.
      method_mismatch = true;
      continue;
    }
    if (route->subrouter_) {
      // The inner templates repeat the base, variables included, so the inner match collects them
      // itself and this level's vars are dropped. A handler set on this route is not used either.
      Outcome inner = route->subrouter_->MatchRequest(r, match);
      if (inner == Outcome::kMethodMismatch) method_mismatch = true;
      if (inner != Outcome::kMatched) continue;
    } else {
      match->route = route.get();
      match->vars = std::move(vars);
      match->handler = route->handler_;
    }
    if (match->handler) {
      // Wrapped in reverse, so the first middleware added ends up outermost: adding A and then B
      // gives A(B(handler)). Those of an inner router are already in place by now.
      for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) match->handler = (*it)(match->handler);
    }
    return Outcome::kMatched;
  }
  return method_mismatch ? Outcome::kMethodMismatch : Outcome::kNotFound;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string cleaned = CleanRequestPath(r.url.path);
  if (cleaned != r.url.path) {
    URL location = r.url;
    location.path = std::move(cleaned);
    // raw_path still spells the old path, so it must not go along; the query is carried over with
    // the copy.
    location.raw_path.clear();
    w.Header().Set("Location", location.String());
    w.WriteHeader(301);
    return;
  }
  Match match;
  switch (MatchRequest(r, &match)) {
    case Outcome::kMatched:
      r.SetRouteMatch(match.route, std::move(match.vars));
      if (match.handler) {
        match.handler(w, r);
      } else {
        NotFound(w, r);
      }
      return;
    case Outcome::kMethodMismatch:
      w.WriteHeader(405);
      return;
    case Outcome::kNotFound:
      NotFound(w, r);
      return;
  }
}

Handler Router::AsHandler() const {
  // Captures this, so the router must outlive the handler and stay at its address.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace kopa::platform::http
