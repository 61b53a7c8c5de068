// The envelope of every answer of the image registry service: "status" ("OK"
// for success), "message" and "body", with the body read into the type each
// operation expects.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/fields.h"

namespace kopa::registry::response {

inline constexpr std::string_view kStatusOK = "OK";

template <class T>
struct Response {
  static constexpr std::string_view kGoName = "Response";
  std::string Status;
  std::string Message;
  T Body{};

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
  const T& GetBody() const { return Body; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", self.Status, {.json = "status"});
    v("Message", self.Message, {.json = "message"});
    v("Body", self.Body, {.json = "body"});
  }
};

}  // namespace kopa::registry::response
