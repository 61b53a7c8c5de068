// Helpers for the client's tests against a real etcd.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/etcd/client.h"
#include "support/eventually.h"

namespace kopa::platform::etcd::testing {

inline std::shared_ptr<Client> MustClient(Config config) {
  auto client = Client::New(std::move(config));
  if (!client.ok()) ADD_FAILURE() << "Client::New: " << client.error().Message();
  return client.ok() ? *client : nullptr;
}

inline std::shared_ptr<Client> MustClient(const std::string& endpoint) {
  Config config;
  config.endpoints = {endpoint};
  return MustClient(std::move(config));
}

// A context with a timeout, cancelled when it goes out of scope.
class TimedContext {
 public:
  explicit TimedContext(std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = Context::Background().WithTimeout(timeout);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TimedContext() { cancel_(); }
  operator const Context&() const { return ctx_; }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
};

using kopa::testing::Eventually;

}  // namespace kopa::platform::etcd::testing
