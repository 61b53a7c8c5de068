/*
 * Calls the preflight handler directly, without a router, and compares the status, the empty body
 * and the three headers for several method lists.
 */
#include "internal/handlers/options.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace kopa::handlers {
namespace {

namespace http = platform::http;

TEST(OptionsHandlerTest, ListsOptionsThenTheGivenMethodsInTheirOrder) {
  struct Case {
    std::vector<std::string> methods;
    std::string allowed;
  };
  // The empty list shows that "OPTIONS" stands alone without a trailing comma, since each
  // separator is added together with the method after it.
  const std::vector<Case> cases = {
      {{"GET"}, "OPTIONS, GET"},
      {{"GET", "POST", "PUT", "DELETE"}, "OPTIONS, GET, POST, PUT, DELETE"},
      {{}, "OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    http::Request r = http::NewRequest("OPTIONS", "/config/v1/auth", "ignored");
    http::ResponseRecorder w;
    NewOptionsHandler(c.methods)(w, r);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Methods"), c.allowed);
    EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    EXPECT_EQ(w.sent_header.Get("Access-Control-Request-Headers"), "origin, content-type");
  }
}

}  // namespace
}  // namespace kopa::handlers
