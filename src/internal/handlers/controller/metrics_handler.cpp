#include "internal/handlers/controller/metrics_handler.h"

#include <chrono>
#include <optional>

#include "internal/controller/metrics/metrics.h"
#include "internal/wrapper/response_writer.h"
#include "platform/http/router.h"

namespace kopa::handlers::controller {

namespace http = platform::http;

std::string PathLabels::Label(const http::Request& r) {
  {
    std::lock_guard lock(mu_);
    if (paths_.contains(r.url.path)) return r.url.path;
    if (paths_.size() < limit_) {
      paths_.insert(r.url.path);
      return r.url.path;
    }
  }
  return r.route() != nullptr ? r.route()->GetPathTemplate() : std::string();
}

http::Middleware NewMetricsHandler(std::shared_ptr<PathLabels> labels) {
  return [labels](http::Handler next) -> http::Handler {
    return [labels, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::optional<wrapper::ResponseWriter> plain;
      std::optional<wrapper::StreamingResponseWriter> streaming;
      wrapper::ResponseWriter* wrapped;
      if (auto* flusher = dynamic_cast<http::Flusher*>(&w)) {
        wrapped = &streaming.emplace(w, *flusher);
      } else {
        wrapped = &plain.emplace(w);
      }
      // Observed on the way out, also while an exception unwinds.
      struct Observe {
        const http::Request& r;
        const wrapper::ResponseWriter& w;
        PathLabels& labels;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Observe() {
          std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
          try {
            metrics::HttpApiRequestDurationHist
                .WithLabelValues({r.method, labels.Label(r), std::to_string(w.GetStatusCode())})
                .Observe(elapsed.count());
          } catch (const std::exception&) {
            // A label the collector refuses (not UTF-8) loses this one sample
            // rather than the process.
          }
        }
      } observe{r, *wrapped, *labels};
      next(*wrapped, r);
    };
  };
}

http::Handler MetricsHandler(http::Handler next) {
  static const http::Middleware process = NewMetricsHandler(std::make_shared<PathLabels>(1000));
  return process(std::move(next));
}

}  // namespace kopa::handlers::controller
