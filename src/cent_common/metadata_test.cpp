#include "cent_common/metadata.h"

#include <gtest/gtest.h>

#include "cent_common/opts/opts.h"
#include "cent_common/task_codec.h"
#include "platform/gotext/print.h"

namespace kopa::cent_common {
namespace {

TEST(MetadataTest, ValidValues) {
  EXPECT_TRUE(ValidateMetadata(CreateInstanceMetadata()).ok());
  InstanceMetadata m = {{"team", gob::Any::String("qa")},
                        {"cost", gob::Any::Float(12.5)},
                        {"pinned", gob::Any::Bool(false)},
                        {"count", gob::Any::Int(3)}};
  EXPECT_TRUE(ValidateMetadata(m).ok());
}

TEST(MetadataTest, NullIsRefusedWithItsKey) {
  InstanceMetadata m = {{"team", gob::Any::String("qa")}, {"owner", gob::Any()}};
  EXPECT_EQ(ValidateMetadata(m).Message(),
            gotext::Sprintf("invalid metadata value %v for key %s. Only strings, booleans and numbers allowed",
                            nullptr, "owner"));
}

TEST(MetadataTest, CompositeValuesAreRefused) {
  RegisterTypes();
  InstanceMetadata m = {{"rules", gob::Any::Registered(opts::PortForwarding{"ssh", "22", {}, {}})}};
  Error err = ValidateMetadata(m);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().ends_with(" for key rules. Only strings, booleans and numbers allowed")) << err.Message();
}

TEST(MetadataTest, MergeRemovesOnEmptyTextAndSetsOtherwise) {
  InstanceMetadata m = {{"a", gob::Any::String("1")}, {"b", gob::Any::String("2")}, {"c", gob::Any::Bool(true)}};
  MergeMetadata(m, {{"a", gob::Any::String("")},
                    {"missing", gob::Any::String("")},
                    {"b", gob::Any::Float(0)},
                    {"d", gob::Any::Bool(false)}});
  EXPECT_EQ(m.count("a"), 0u);
  EXPECT_EQ(m.count("missing"), 0u);
  ASSERT_EQ(m.count("b"), 1u);
  EXPECT_EQ(m.at("b").kind(), gob::Any::Kind::kFloat);
  EXPECT_EQ(m.at("b").AsFloat(), 0.0);
  EXPECT_TRUE(m.at("c").AsBool());
  EXPECT_FALSE(m.at("d").AsBool());
}

}  // namespace
}  // namespace kopa::cent_common
