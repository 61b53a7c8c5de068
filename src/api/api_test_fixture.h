// The fixture of the handler tests: the API over an in-memory core, mounted
// under "/api", with resource management switched on where a test asks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/api.h"
#include "api/testing/fake_core.h"
#include "api/testing/harness.h"
#include "feature/feature.h"
#include "http_clients/http_clients.h"
#include "klog/testing.h"

namespace kopa::api {

// The registry client of the handlers' registry calls logs in with
// kRootToken.
inline constexpr char kRootToken[] = "root-token";
inline void ConfigureRegistryClient() {
  using namespace std::chrono_literals;
  http_clients::KopaHTTPClientConfig config;
  config.DialTimeout = 5s;
  config.RequestTimeout = 15s;
  config.MaxIdleConnsPerHost = 8;
  config.UseRootTokenAuthentication = true;
  config.RootToken = kRootToken;
  http_clients::SetClientConfiguration(config);
}

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    features->Set({"*"});
    testing::MountApi(root, api);
  }
  void SetUp() override { klog::testing::LogToStderr(); }
  void TearDown() override { klog::testing::Reset(); }

  // Resource management in force from now on.
  void ManageResources() { api.SetResourceManagement(resources.management); }
  // Resource management in force over lists that cannot be read.
  void FailResources(Error err) {
    resources = testing::MemoryResources();
    resources.backend->FailWith(std::move(err));
    ManageResources();
  }

  testing::Answer Serve(testing::Call call) { return testing::Serve(root, call); }

  // What fn logged, headers left out.
  static std::string Logged(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  // A "Started" instance of the core.
  cent_common::Instance& AddInstance(const std::string& id, std::optional<std::string> group = std::nullopt) {
    cent_common::Instance& instance = core->instances[id];
    instance.InstanceID = id;
    instance.Group = std::move(group);
    instance.State = cent_common::kInstanceStateStarted;
    return instance;
  }

  // An active node of the core holding the templates (by id).
  cent_common::Node& AddNode(const std::string& id, const std::vector<std::string>& templates = {}) {
    cent_common::Node& node = core->nodes[id];
    node.NodeID = id;
    node.State = cent_common::kNodeStateActive;
    for (const auto& t : templates) node.Templates.push_back({t, t, "v1"});
    return node;
  }

  static auth::User Member(std::string name, std::vector<std::string> groups) {
    return auth::User(std::move(name), std::move(groups));
  }

  std::shared_ptr<testing::FakeCore> core = std::make_shared<testing::FakeCore>();
  std::shared_ptr<feature::Flags> features = feature::NewFlagSet();
  testing::MemoryResources resources;
  ControllerApiV1 api{core, features, "1.2.3-4", 0};
  http::Router root;
};

}  // namespace kopa::api
