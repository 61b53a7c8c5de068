/*
 * Compares ValidateMetadata's messages with those of a Go peer and pins the merge rules with fixed
 * examples. The maps come from JSON text through FromJson, so nulls, numbers and nested values
 * carry the types the JSON reader gives them.
 */
#include "cent_common/metadata.h"

#include <gtest/gtest.h>

#include "support/go_peer.h"

namespace kopa::cent_common {
namespace {

using gotext::JsonValue;

// The metadata Go's encoding/json reads from text, as C++ reads it.
InstanceMetadata FromJson(std::string_view text) {
  InstanceMetadata m;
  Error err = gotext::UnmarshalJson(text, m);
  EXPECT_TRUE(err.ok()) << err.Message();
  return m;
}

TEST(MetadataTest, TextsNumbersAndBooleansAreValid) {
  EXPECT_TRUE(ValidateMetadata(CreateInstanceMetadata()).ok());
  EXPECT_TRUE(ValidateMetadata(FromJson(R"({"team":"qa","cost":12.5,"pinned":false,"n":0})")).ok());
}

TEST(MetadataTest, OtherValuesAreRefusedInGoPrintForm) {
  // One bad entry each, so that Go's map order does not matter.
  std::vector<std::string> cases = {
      R"({"ok":"x","owner":null})",
      R"({"tags":[1,"a",true,null,2.5,0.000001,1e-7]})",
      R"({"where":{"rack":7,"dc":"x","z":{"a":[]}}})",
      R"({"big":[1e21,123456789,[],{}]})",
      R"({"text":"fine","n":1})",
  };
  auto go = kopa::testing::CallGoPeer("records-metadata-validate", cases);
  // go is indexed by case number below, so a wrong reply count must end the test here.
  ASSERT_EQ(go.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(go[i].ok) << go[i].out;
    EXPECT_EQ(ValidateMetadata(FromJson(cases[i])).Message(), go[i].out) << cases[i];
  }
  // Pins the text itself, apart from what the peer replies.
  EXPECT_EQ(ValidateMetadata(FromJson(cases[0])).Message(),
            "invalid metadata value <nil> for key owner. Only strings, booleans and numbers allowed");
}

TEST(MetadataTest, MergeRemovesOnEmptyTextAndSetsOtherwise) {
  InstanceMetadata m = FromJson(R"({"a":"1","b":"2","c":true})");
  // Only an empty text removes: the number 0 replaces "2" and false is stored, while c, absent
  // from the incoming map, keeps true.
  MergeMetadata(m, FromJson(R"({"a":"","missing":"","b":0,"d":false})"));
  EXPECT_EQ(m.count("a"), 0u);
  EXPECT_EQ(m.count("missing"), 0u);
  ASSERT_EQ(m.count("b"), 1u);
  EXPECT_EQ(m.at("b"), JsonValue(0));
  EXPECT_EQ(m.at("c"), JsonValue(true));
  EXPECT_EQ(m.at("d"), JsonValue(false));
}

}  // namespace
}  // namespace kopa::cent_common
