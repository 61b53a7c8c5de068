/*
 * Checks the lookup order of the switches, that Set replaces them all, and that a blocked name
 * outlasts later Sets.
 */
#include "feature/feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kopa::feature {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(FeatureTest, NoSwitchesMeansEverythingOff) {
  auto flags = NewFlagSet();
  EXPECT_FALSE(flags->IsEnabled("groups"));
  // "*" is looked up like any other name and has no switch yet.
  EXPECT_FALSE(flags->IsEnabled("*"));
  EXPECT_TRUE(flags->GetFlags().empty());
}

TEST(FeatureTest, StarIsTheDefaultAndOwnSwitchesWin) {
  auto flags = NewFlagSet();
  flags->Set({"*"});
  EXPECT_TRUE(flags->IsEnabled("anything"));
  EXPECT_TRUE(flags->IsEnabled(kGroups));
  flags->Set({"priority"});  // "*" loses its switch
  EXPECT_TRUE(flags->IsEnabled(kPriority));
  EXPECT_FALSE(flags->IsEnabled(kGroups));
}

TEST(FeatureTest, BlockedNameStaysOffThroughLaterSets) {
  auto flags = NewFlagSet();
  flags->Set({"*"});
  flags->Block("groups");
  // Block takes effect at once, without waiting for the next Set.
  EXPECT_FALSE(flags->IsEnabled("groups"));
  EXPECT_TRUE(flags->IsEnabled("authentication"));
  flags->Set({"*", "groups"});
  EXPECT_FALSE(flags->IsEnabled("groups"));
  // "groups" was listed in the Set, yet it is present as false: a blocked name stays visible in
  // the map.
  EXPECT_THAT(flags->GetFlags(), ElementsAre(Pair("*", true), Pair("groups", false)));
}

TEST(FeatureTest, GetFlagsIsACopy) {
  auto flags = NewFlagSet();
  flags->Set({"*"});
  auto copy = flags->GetFlags();
  copy["*"] = false;
  EXPECT_TRUE(flags->IsEnabled("x"));
}

}  // namespace
}  // namespace kopa::feature
