// The middlewares of the routers and chains.
#include <exception>

#include "cmd/controller/server.h"
#include "klog/klog.h"
#include "response/response.h"

namespace kopa::cmd::controller {

namespace http = platform::http;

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

http::Handler recoverHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string caught;
    try {
      next(w, r);
      return;
    } catch (const http::AbortHandler&) {
      return;
    } catch (const std::exception& e) {
      caught = e.what();
    } catch (...) {
      caught = "unknown exception";
    }
    klog::Error("Recovered in f: ", caught);
    klog::Error("Stack trace: ", klog::Stack());
    response::InternalError(w, Error());
  };
}

}  // namespace kopa::cmd::controller
