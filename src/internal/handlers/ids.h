// The ids and names a request carries, held to the bound of a store key
// element before they reach the store, an outside service or a log line.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/store.h"
#include "platform/http/response_writer.h"
#include "response/response.h"

namespace kopa::handlers {

// Whether the text, the optional text or each text of the list fits; a longer
// one is answered 400 "invalid <kind>: longer than 256 bytes".
inline bool IdFits(platform::http::ResponseWriter& w, std::string_view kind, std::string_view text) {
  Error err = cent_common::CheckIdLength(kind, text);
  if (!err.ok()) response::BadRequest(w, err.Message());
  return err.ok();
}
inline bool IdFits(platform::http::ResponseWriter& w, std::string_view kind, const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) { return IdFits(w, kind, text); });
}
template <class T>
bool IdFits(platform::http::ResponseWriter& w, std::string_view kind, const std::optional<T>& value) {
  return !value || IdFits(w, kind, *value);
}

}  // namespace kopa::handlers
