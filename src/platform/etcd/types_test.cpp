/*
 * Checks how a key prefix becomes the range sent to etcd, and how sort options are translated for
 * the wire. The expected values are spelled out, so the tests need no server.
 */
#include "platform/etcd/types.h"

#include <gtest/gtest.h>

#include "platform/etcd/convert.h"

namespace kopa::platform::etcd {
namespace {

// A trailing 0xff cannot be raised, so it is dropped and the byte before it is raised instead:
// "a\xff\xff" gives "b". If nothing is left, the end is a single NUL byte, which etcd reads as no
// upper bound.
TEST(PrefixRangeEndTest, IncrementsTheLastByteBelowFF) {
  struct Case {
    std::string prefix;
    std::string end;
  } cases[] = {
      {"a", "b"},
      {"a/b", "a/c"},
      {"ab\xfe", "ab\xff"},
      {"a\xff", "b"},
      {"a\xff\xff", "b"},
      {"\xff", std::string(1, '\0')},
      {"\xff\xff", std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {std::string("a\0", 2), std::string("a\x01", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end) << "prefix " << c.prefix;
}

// NUL is the smallest key, so the range from it with no upper bound covers the whole key space.
TEST(PrefixRangeEndTest, TheEmptyPrefixIsSentAsNulToNul) {
  auto range = RangeRequest::Prefix("");
  EXPECT_EQ(range.key, std::string(1, '\0'));
  EXPECT_EQ(range.range_end, std::string(1, '\0'));
  auto del = DeleteRequest::Prefix("");
  EXPECT_EQ(del.key, std::string(1, '\0'));
  EXPECT_EQ(del.range_end, std::string(1, '\0'));
  auto watch = WatchRequest::Prefix("");
  EXPECT_EQ(watch.key, std::string(1, '\0'));
  EXPECT_EQ(watch.range_end, std::string(1, '\0'));
}

// etcd returns a range in key order anyway, so this one pair can go without a sort; ascending by
// creation must still be sent.
TEST(RangeRequestTest, AnAscendingSortByKeyIsSentAsNoSort) {
  struct Case {
    SortOrder order;
    SortTarget target;
    pb::RangeRequest::SortOrder sent_order;
    pb::RangeRequest::SortTarget sent_target;
  } cases[] = {
      {SortOrder::kAscend, SortTarget::kKey, pb::RangeRequest::NONE, pb::RangeRequest::KEY},
      {SortOrder::kDescend, SortTarget::kKey, pb::RangeRequest::DESCEND, pb::RangeRequest::KEY},
      {SortOrder::kAscend, SortTarget::kCreate, pb::RangeRequest::ASCEND, pb::RangeRequest::CREATE},
      {SortOrder::kDescend, SortTarget::kValue, pb::RangeRequest::DESCEND, pb::RangeRequest::VALUE},
      {SortOrder::kNone, SortTarget::kKey, pb::RangeRequest::NONE, pb::RangeRequest::KEY},
  };
  for (const auto& c : cases) {
    RangeRequest request = RangeRequest::Prefix("q/");
    request.limit = 10;
    request.sort_order = c.order;
    request.sort_target = c.target;
    pb::RangeRequest sent = ToProto(request);
    EXPECT_EQ(sent.sort_order(), c.sent_order);
    EXPECT_EQ(sent.sort_target(), c.sent_target);
    EXPECT_EQ(sent.limit(), 10);
  }
}

}  // namespace
}  // namespace kopa::platform::etcd
