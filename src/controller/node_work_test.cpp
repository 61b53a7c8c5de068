#include <gtest/gtest.h>

#include "controller/controller.h"

namespace kopa::controller {
namespace {

// A node's waiting work keeps the record applied last, whatever the order
// the workers hand their records over in, and remembers a state evaluation.
TEST(NodeWorkTest, MergingKeepsTheRecordAppliedLast) {
  auto applied = [](int64_t at, int64_t configVersion) {
    cent_common::Node node;
    node.Timestamp = Time::FromUnix(at);
    node.NodeTimestamp = 5000 - at;  // the node's own clock says nothing of the order
    return NodeWork{node, configVersion, false};
  };
  NodeWork work = applied(100, 1);
  work.Merge(applied(90, 2));
  EXPECT_EQ(work.configVersion, 1) << "an earlier record arriving late is dropped";
  work.Merge(NodeWork{std::nullopt, 0, true});
  EXPECT_TRUE(work.evaluateState);
  EXPECT_EQ(work.configVersion, 1) << "a state evaluation carries no record";
  work.Merge(applied(110, 3));
  EXPECT_EQ(work.configVersion, 3);
  EXPECT_TRUE(work.reported->Timestamp.Equal(Time::FromUnix(110)));
  EXPECT_TRUE(work.evaluateState);
}

}  // namespace
}  // namespace kopa::controller
