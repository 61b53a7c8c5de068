// The router middleware that times every request by method, URL path and
// status into the HTTP request histogram.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace kopa::handlers::controller {

// The "url" label of a request. Every distinct label is a series kept for
// the life of the process, and prefix routes (the console, the proxies)
// match any path a caller makes up, so only the first `limit` distinct paths
// are labelled as they are; the requests for any further path share the
// series of their matched route's whole path template.
class PathLabels {
 public:
  explicit PathLabels(size_t limit) : limit_(limit) {}
  std::string Label(const platform::http::Request& r);

 private:
  const size_t limit_;
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
};

// Observes, in seconds, how long next took, on HttpApiRequestDurationHist
// with the labels method, labels->Label(request) and the status next sent
// (200 when it set none). A handler that throws is observed too, and its
// exception goes on.
platform::http::Middleware NewMetricsHandler(std::shared_ptr<PathLabels> labels);

// NewMetricsHandler over the process's labels, which take the first 1,000
// distinct paths as they are.
platform::http::Handler MetricsHandler(platform::http::Handler next);

}  // namespace kopa::handlers::controller
