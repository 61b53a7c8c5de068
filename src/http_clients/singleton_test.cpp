// The client singletons decide on their first use, once per process; these
// cases run in order in a process of their own.
#include <gtest/gtest.h>

#include <thread>

#include "http_clients/http_clients.h"
#include "platform/http/http_test_util.h"

namespace kopa::http_clients {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::TestServer;

TEST(ClientSingletons, DecidedOnFirstUseForTheLifeOfTheProcess) {
  // No record yet: the registry client is never made, not even later.
  EXPECT_EQ(GetRegistryClient(), nullptr);

  KopaHTTPClientConfig config;
  config.DialTimeout = 5s;
  config.TlsHandshakeTimeout = 5s;
  config.RequestTimeout = 300ms;
  config.MaxIdleConnsPerHost = 50;
  SetClientConfiguration(config);
  EXPECT_EQ(GetRegistryClient(), nullptr);

  // Threads racing for the first use all get the one client.
  std::vector<std::shared_ptr<KopaHttpClient>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GetEventLogClient(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);

  // A later change of the record does not reach a made client.
  std::shared_ptr<KopaHttpClient> logAgent = GetLogAgentClient();
  ASSERT_NE(logAgent, nullptr);
  config.RequestTimeout = 0ns;
  SetClientConfiguration(config);
  EXPECT_EQ(GetLogAgentClient(), logAgent);
  config.RequestTimeout = 300ms;
  SetClientConfiguration(config);

  // The streaming client has no overall limit; the others end a request at
  // the record's limit. The body trickles for about a second.
  TestServer slow([](platform::http::ResponseWriter& w, platform::http::Request&) {
    for (int i = 0; i < 10; ++i) {
      (void)w.Write("x");
      platform::http::Flush(w);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto fetch = [&](const std::shared_ptr<KopaHttpClient>& client) -> std::string {
    auto answer = client->Get(slow.Url("/transfer"));
    if (!answer.ok()) return "error";
    auto body = platform::http::ReadAll(answer->body());
    return body.ok() ? *body : "cut off";
  };
  std::shared_ptr<KopaHttpClient> streaming = GetRegistryStreamingClient();
  ASSERT_NE(streaming, nullptr);
  EXPECT_EQ(fetch(streaming), "xxxxxxxxxx");
  EXPECT_EQ(fetch(logAgent), "cut off");
  EXPECT_EQ(GetRegistryStreamingClient(), streaming);
}

}  // namespace
}  // namespace kopa::http_clients
