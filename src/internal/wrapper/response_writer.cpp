/*
 * Forwards each call to the wrapped writer or flusher; WriteHeader also keeps its code, so
 * GetStatusCode reports the latest code passed in, even when the wrapped writer has ignored it.
 */
#include "internal/wrapper/response_writer.h"

namespace kopa::wrapper {

http::Header& ResponseWriter::Header() { return writer_.Header(); }

Error ResponseWriter::Write(std::string_view data) { return writer_.Write(data); }

bool ResponseWriter::HeaderWritten() const { return writer_.HeaderWritten(); }

void ResponseWriter::WriteHeader(int code) {
  StatusCode = code;
  writer_.WriteHeader(code);
}

int ResponseWriter::GetStatusCode() const { return StatusCode; }

void StreamingResponseWriter::Flush() { flusher_.Flush(); }

ResponseWriter NewResponseWriter(http::ResponseWriter& writer) { return ResponseWriter(writer); }

}  // namespace kopa::wrapper
