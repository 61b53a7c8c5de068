// A response writer that remembers the status its handler sent, for the
// request metrics.
#pragma once

#include "platform/http/response_writer.h"

namespace kopa::wrapper {

namespace http = platform::http;

class ResponseWriterInterface : public http::ResponseWriter {
 public:
  virtual int GetStatusCode() const = 0;
};

class ResponseWriter : public ResponseWriterInterface {
 public:
  explicit ResponseWriter(http::ResponseWriter& writer) : writer_(writer) {}

  // The status the handler sent; 200, the status the server sends for a
  // handler that writes without setting one, until then.
  int StatusCode = 200;

  http::Header& Header() override;
  Error Write(std::string_view data) override;
  bool HeaderWritten() const override;
  // Keeps the code, then passes it on.
  void WriteHeader(int code) override;
  int GetStatusCode() const override;

 private:
  http::ResponseWriter& writer_;
};

// The same for a writer that can flush, so that streaming handlers keep
// their flushing.
class StreamingResponseWriter final : public ResponseWriter, public http::Flusher {
 public:
  StreamingResponseWriter(http::ResponseWriter& writer, http::Flusher& flusher)
      : ResponseWriter(writer), flusher_(flusher) {}
  void Flush() override;

 private:
  http::Flusher& flusher_;
};

ResponseWriter NewResponseWriter(http::ResponseWriter& writer);

}  // namespace kopa::wrapper
