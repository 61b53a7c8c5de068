// A ResponseWriter that records what a handler sends, for tests (Go's
// httptest.ResponseRecorder).
#pragma once

#include <stdexcept>
#include <string>

#include "platform/http/content_type.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http {

class ResponseRecorder final : public ResponseWriter, public Flusher {
 public:
  // What the handler sent: the status (200 unless set), the header fields as
  // they stood when the status was written, and the body.
  int code = 200;
  http::Header sent_header;
  std::string body;
  bool flushed = false;

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    if (wrote_header_) return;
    wrote_header_ = true;
    code = status;
    sent_header = header_;
  }

  Error Write(std::string_view data) override {
    if (!wrote_header_) {
      if (!header_.Has("Content-Type") && header_.Get("Transfer-Encoding").empty()) {
        header_.Set("Content-Type", std::string(DetectContentType(data)));
      }
      WriteHeader(200);
    }
    body.append(data);
    return Error();
  }

  bool HeaderWritten() const override { return wrote_header_; }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    flushed = true;
  }

 private:
  http::Header header_;
  bool wrote_header_ = false;
};

}  // namespace kopa::platform::http
