// Payloads of the hand/shake token protocol of API keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/fields.h"
#include "platform/gotext/json.h"

namespace kopa::cent_common {

// Carries the id alone; the secret travels in ShakeReqPayload.
struct HandReqPayload {
  static constexpr std::string_view kGoName = "HandReqPayload";
  std::string Id;

  // Self is deduced, so this one list serves const records being written and mutable ones being
  // read.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
  }
};

struct ShakeReqPayload {
  static constexpr std::string_view kGoName = "ShakeReqPayload";
  std::string Id;
  std::string Secret;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The first argument is the Go field name and the json option is the key in JSON text; the two
    // differ in case.
    v("Id", self.Id, {.json = "id"});
    v("Secret", self.Secret, {.json = "secret"});
  }
};

struct ShakeResp {
  static constexpr std::string_view kGoName = "ShakeResp";
  std::string Id;
  gotext::JsonValue Data;  // any JSON value

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Data", self.Data, {.json = "data"});
  }
};

}  // namespace kopa::cent_common
