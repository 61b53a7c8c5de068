/*
 * Times the next handler and records one histogram sample per request, labelled with method, route
 * template and status. The handler writes through a wrapper instead of the original writer, and
 * that wrapper keeps the status the sample reads afterwards.
 */
#include "internal/handlers/controller/metrics_handler.h"

#include <chrono>
#include <optional>

#include "internal/controller/metrics/metrics.h"
#include "internal/wrapper/response_writer.h"
#include "platform/http/router.h"

namespace kopa::handlers::controller {

namespace http = platform::http;

std::string UrlLabel(const http::Request& r) { return r.route() != nullptr ? r.route()->GetPathTemplate() : ""; }

http::Handler MetricsHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<wrapper::ResponseWriter> plain;
    std::optional<wrapper::StreamingResponseWriter> streaming;
    wrapper::ResponseWriter* wrapped;
    // The wrapper is a Flusher only when w is one, so a handler that probes for flushing gets the
    // same answer as without the middleware.
    if (auto* flusher = dynamic_cast<http::Flusher*>(&w)) {
      wrapped = &streaming.emplace(w, *flusher);
    } else {
      wrapped = &plain.emplace(w);
    }
    // Observed on the way out, also while an exception unwinds.
    struct Observe {
      const http::Request& r;
      const wrapper::ResponseWriter& w;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      // Runs before the optionals above are destroyed, because locals go in reverse order, so w
      // still refers to a live wrapper.
      ~Observe() {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        try {
          metrics::HttpApiRequestDurationHist
              .WithLabelValues({r.method, UrlLabel(r), std::to_string(w.GetStatusCode())})
              .Observe(elapsed.count());
        } catch (const std::exception&) {
          // A label the collector refuses loses this one sample
          // rather than the process.
        }
      }
    } observe{r, *wrapped};
    next(*wrapped, r);
  };
}

}  // namespace kopa::handlers::controller
