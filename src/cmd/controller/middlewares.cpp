// The middlewares of the routers and chains.
#include <exception>

#include "cmd/controller/server.h"
#include "db/etcd/base_client.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "response/response.h"

namespace kopa::cmd::controller {

namespace http = platform::http;

// The header is set before the handler runs, so a handler can still replace it with another type.
http::Handler jsonHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

http::Handler corsHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    klog::V(3).Info("Cors middleware");
    w.Header().Add("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

// The exception is only noted inside the catch clauses; logging and answering follow in one place
// for both kinds.
http::Handler recoverHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string caught;
    try {
      next(w, r);
      return;
    } catch (const http::AbortHandler&) {
      // No failure to log or answer: the server breaks the answer off.
      throw;
    } catch (const std::exception& e) {
      caught = e.what();
    } catch (...) {
      caught = "unknown exception";
    }
    klog::Error("Recovered in f: ", caught);
    klog::Error("Stack trace: ", klog::Multiline{klog::Stack()});
    // The empty Error keeps the exception's text out of the answer; it goes to the log only.
    response::InternalError(w, Error());
  };
}

http::Middleware storeDeadlineHandler(std::chrono::nanoseconds timeout) {
  return [timeout](http::Handler next) -> http::Handler {
    return [timeout, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The deadline counts from the arrival of the request, not from this line: with a timeout of
      // 5 s and 2 s already spent, the store has 3 s left. The scoped object has to live until
      // next returns.
      const db::etcd::ScopedContext store(db::etcd::WithStoreDeadline(r.context(), r.received + timeout));
      r.set_context(store.ctx());
      next(w, r);
    };
  };
}

// Only a reference to chain is kept, so it must outlive every router that uses the handler.
http::Middleware authHandler(const auth::authenticator::Manager& chain) {
  return [&chain](http::Handler next) -> http::Handler {
    return [&chain, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Browsers send preflight requests without credentials, so they would always be refused
      // here.
      if (r.method == "OPTIONS") return next(w, r);
      klog::V(3).Info("Doing auth handler");
      Result<std::optional<auth::User>> user = chain.Authenticate(r);
      if (!user.ok()) {
        klog::Errorf("Unauthenticated request to %s: %s", klog::Bounded(r.url.String()),
                     klog::Bounded(user.error().Message()));
      }
      // No user and a failed check get the same answer; only the failure is logged.
      if (!user.ok() || !*user) return response::Unauthorized(w);
      klog::V(3).Infof("user: %+v", **user);
      r.set_context(auth::ContextWithUser(r.context(), **user));
      next(w, r);
    };
  };
}

http::Middleware authorizationHandler(const auth::group::RouteAuthorizer& authorizer) {
  return [&authorizer](http::Handler next) -> http::Handler {
    return [&authorizer, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Preflights carry no user either, as authHandler lets them pass unauthenticated.
      if (r.method == "OPTIONS") return next(w, r);
      auth::group::Decision decision = authorizer.Check(r);
      if (decision.allowed) return next(w, r);
      // A missing permission always comes from a guarded route.
      if (const auto& missing = decision.missing) {
        klog::Warningf("user doesnt have required permission %q to access %q %q", missing->Name, missing->Method,
                       missing->Route->GetPathTemplate());
      }
      // The client learns only that it was refused; the missing permission is named in the log.
      response::Forbidden(w, "Forbidden");
    };
  };
}

}  // namespace kopa::cmd::controller
