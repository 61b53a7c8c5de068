#include "config/config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/gotext/print.h"

namespace kopa::config {
namespace {

TEST(ConfigTest, GetSetUnet) {
  Manager m;
  EXPECT_FALSE(m.Get("config/x").has_value());
  EXPECT_EQ(m.GetString("config/x"), "");
  m.Set("config/x", std::string("a"));
  m.Set("config/x", std::string("b"));  // replaces
  EXPECT_EQ(m.GetString("config/x"), "b");
  EXPECT_EQ(m.GetAs<std::string>("config/x"), "b");
  EXPECT_FALSE(m.GetAs<int>("config/x").has_value());
  m.Unet("config/x");
  m.Unet("config/x");  // a missing key is no error
  EXPECT_FALSE(m.Get("config/x").has_value());
}

TEST(ConfigTest, GetStringGivesGoDefaultForms) {
  Manager m;
  struct Case {
    std::any value;
    std::string want;
  } cases[] = {
      {std::string("http://registry:8080"), "http://registry:8080"},
      {42, gotext::Sprint(42)},
      {int64_t{-7}, gotext::Sprint(int64_t{-7})},
      {uint64_t{18446744073709551615ULL}, gotext::Sprint(uint64_t{18446744073709551615ULL})},
      {true, gotext::Sprint(true)},
      {1e6, gotext::Sprint(1e6)},
      {0.1f, gotext::Sprint(0.1f)},
  };
  for (const auto& c : cases) {
    m.Set("k", c.value);
    EXPECT_EQ(m.GetString("k"), c.want);
  }
  EXPECT_EQ(m.GetString("k"), "0.1");
  m.Set("k", 42);
  EXPECT_EQ(m.GetString("k"), "42");
}

TEST(ConfigTest, ProcessWideStoreIsOneObjectAndSafeForConcurrentUse) {
  EXPECT_EQ(&GetConfigInstance(), &GetConfigInstance());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        std::string key = "config/test-" + std::to_string(t);
        GetConfigInstance().Set(key, i);
        (void)GetConfigInstance().GetString(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(GetConfigInstance().GetString("config/test-" + std::to_string(t)), "999");
}

}  // namespace
}  // namespace kopa::config
