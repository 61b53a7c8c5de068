/*
 * Runs reads, writes, deletes and transactions against a real etcd server and checks both the data
 * and the bookkeeping that comes back: revisions, versions, counts and the flag for cut-off
 * results. The fixture gives each test a connected client, a Put that checks itself and a way to
 * reduce a response to its keys. Expected values are worked out from the order of the writes, so
 * adding or moving a Put changes revisions and versions further down.
 */
#include <gtest/gtest.h>

#include "platform/etcd/client.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::MustClient;
using testing::TimedContext;

class KvTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    client_ = MustClient(etcd().endpoint());
    // A fatal failure in SetUp keeps the test body from running with a null client.
    ASSERT_TRUE(client_);
  }

  void Put(const std::string& key, const std::string& value) {
    TimedContext ctx(5s);
    auto put = client_->Put(ctx, {.key = key, .value = value});
    // A fatal assertion leaves just this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(put.ok()) << put.error().Message();
  }

  // Keeps the order of the response, so comparing the lists checks sorting as well as content.
  std::vector<std::string> Keys(const RangeResponse& response) {
    std::vector<std::string> keys;
    for (const auto& kv : response.kvs) keys.push_back(kv.key);
    return keys;
  }

  std::shared_ptr<Client> client_;
};

TEST_F(KvTest, PutReadsBackWithVersionsAndRevisionsThenDeletes) {
  TimedContext ctx(5s);
  auto first = client_->Put(ctx, {.key = "k", .value = "one"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The previous pair is returned only on request.
  auto second = client_->Put(ctx, {.key = "k", .value = "two", .prev_kv = true});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->prev_kv.has_value());
  EXPECT_EQ(second->prev_kv->value, "one");
  // Each write raises the store's revision by one, so this holds only while nothing else writes
  // between the two puts.
  EXPECT_EQ(second->header.revision, first->header.revision + 1);

  auto got = client_->Range(ctx, RangeRequest::Key("k"));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "two");
  // The version counts writes to this key since its creation, while the revisions below number
  // writes in the whole store. Two puts give version 2, created at the first and last modified at
  // the second.
  EXPECT_EQ(got->kvs[0].version, 2);
  EXPECT_EQ(got->kvs[0].create_revision, first->header.revision);
  EXPECT_EQ(got->kvs[0].mod_revision, second->header.revision);
  // Zero means that no lease is attached.
  EXPECT_EQ(got->kvs[0].lease, 0);
  EXPECT_EQ(got->count, 1);

  // A read at the first revision still sees the first value.
  auto old = RangeRequest::Key("k");
  old.revision = first->header.revision;
  auto before = client_->Range(ctx, old);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->kvs.size(), 1u);
  EXPECT_EQ(before->kvs[0].value, "one");

  auto deleted = client_->Delete(ctx, DeleteRequest::Key("k"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->deleted, 1);
  auto gone = client_->Range(ctx, RangeRequest::Key("k"));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->kvs.empty());
  EXPECT_EQ(gone->count, 0);
}

// The values run from "e" for r/1 down to "a" for r/5, so a sort by value cannot be mistaken for
// one by key.
TEST_F(KvTest, RangeHonoursLimitSortAndProjection) {
  // Values sort the other way round from keys.
  for (int i = 1; i <= 5; ++i) Put("r/" + std::to_string(i), std::string(1, static_cast<char>('f' - i)));
  // '0' follows '/' in ASCII, which makes "r0" the first key past the prefix "r/". It would slip
  // in if the range end were treated as inclusive.
  Put("r0", "outside");
  Put("s/1", "outside");

  struct Case {
    std::string name;
    std::function<void(RangeRequest&)> edit;
    std::vector<std::string> keys;
    // Expected to be true when the limit left matching keys out.
    bool more;
  } cases[] = {
      {"all", [](RangeRequest&) {}, {"r/1", "r/2", "r/3", "r/4", "r/5"}, false},
      {"limit", [](RangeRequest& r) { r.limit = 2; }, {"r/1", "r/2"}, true},
      {"ascending by key",
       [](RangeRequest& r) {
         r.limit = 2;
         r.sort_order = SortOrder::kAscend;
       },
       {"r/1", "r/2"},
       true},
      {"descending by key",
       [](RangeRequest& r) {
         r.limit = 2;
         r.sort_order = SortOrder::kDescend;
       },
       {"r/5", "r/4"},
       true},
      {"ascending by value",
       [](RangeRequest& r) {
         r.limit = 3;
         r.sort_order = SortOrder::kAscend;
         // The three smallest values are "a", "b" and "c", held by r/5, r/4 and r/3.
         r.sort_target = SortTarget::kValue;
       },
       {"r/5", "r/4", "r/3"},
       true},
      {"descending by create revision",
       [](RangeRequest& r) {
         r.sort_order = SortOrder::kDescend;
         // The keys were created in ascending order, so newest first is r/5 down to r/1.
         r.sort_target = SortTarget::kCreate;
       },
       {"r/5", "r/4", "r/3", "r/2", "r/1"},
       false},
      {"serializable", [](RangeRequest& r) { r.serializable = true; }, {"r/1", "r/2", "r/3", "r/4", "r/5"}, false},
  };
  for (const auto& c : cases) {
    RangeRequest request = RangeRequest::Prefix("r/");
    c.edit(request);
    TimedContext ctx(5s);
    auto got = client_->Range(ctx, request);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Keys(*got), c.keys) << c.name;
    EXPECT_EQ(got->more, c.more) << c.name;
    // The count covers the whole range and ignores the limit: with limit 2 there are two pairs but
    // still a count of 5.
    EXPECT_EQ(got->count, 5) << c.name;
  }

  TimedContext ctx(5s);
  auto keys_only = RangeRequest::Prefix("r/");
  keys_only.keys_only = true;
  auto got = client_->Range(ctx, keys_only);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 5u);
  for (const auto& kv : got->kvs) EXPECT_EQ(kv.value, "") << kv.key;

  auto count_only = RangeRequest::Prefix("r/");
  count_only.count_only = true;
  got = client_->Range(ctx, count_only);
  ASSERT_TRUE(got.ok());
  // No pairs come back, so the total is to be found in count alone.
  EXPECT_TRUE(got->kvs.empty());
  EXPECT_EQ(got->count, 5);
}

TEST_F(KvTest, PrefixRangesHandleFFBytesAndTheEmptyPrefix) {
  // The keys are stored out of order, and bytes compare as unsigned: "a\xff\x01" belongs between
  // "a\xff" and "a\xff\xff", and "\xff" after "b".
  const std::string keys[] = {"a", "a\xff", "a\xff\xff", "a\xff\x01", "b", "\xff", "\xff\xff"};
  for (const auto& key : keys) Put(key, "v");

  // A prefix range ends before the prefix with its last byte raised by one, so "a" ends at "b". A
  // trailing 0xff cannot be raised and is dropped first, so "a\xff" ends at "b" too. A prefix of
  // nothing but 0xff bytes, or an empty one, has no such end and must run to the end of the key
  // space.
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"a", {"a", "a\xff", "a\xff\x01", "a\xff\xff"}},
      {"a\xff", {"a\xff", "a\xff\x01", "a\xff\xff"}},
      {"\xff", {"\xff", "\xff\xff"}},
      {"\xff\xff", {"\xff\xff"}},
      {"", {"a", "a\xff", "a\xff\x01", "a\xff\xff", "b", "\xff", "\xff\xff"}},
  };
  for (const auto& c : cases) {
    TimedContext ctx(5s);
    auto got = client_->Range(ctx, RangeRequest::Prefix(c.prefix));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Keys(*got), c.keys) << "prefix of " << c.prefix.size() << " bytes";
  }

  TimedContext ctx(5s);
  // Starts at the key itself and has no upper end, so "b" is included.
  auto from = client_->Range(ctx, RangeRequest::FromKey("b"));
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(Keys(*from), (std::vector<std::string>{"b", "\xff", "\xff\xff"}));

  auto deleted = client_->Delete(ctx, DeleteRequest::Prefix("a\xff"));
  ASSERT_TRUE(deleted.ok());
  // The prefix itself counts as a match: "a\xff", "a\xff\x01" and "a\xff\xff" go, and four of the
  // seven keys remain.
  EXPECT_EQ(deleted->deleted, 3);
  auto rest = client_->Range(ctx, RangeRequest::Prefix(""));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(Keys(*rest), (std::vector<std::string>{"a", "b", "\xff", "\xff\xff"}));
}

// Turns a comparison of one key into one over the keys from its own up to, but not including,
// range_end.
Compare RangeCompare(Compare compare, std::string range_end) {
  compare.range_end = std::move(range_end);
  return compare;
}

TEST_F(KvTest, TxnComparesDecideTheBranch) {
  TimedContext ctx(5s);
  // This key is written once and "t" twice, so over the range from "a" to "z" every version is
  // above 0 but not every version is 2.
  ASSERT_TRUE(client_->Put(ctx, {.key = "s", .value = "once"}).ok());
  auto created = client_->Put(ctx, {.key = "t", .value = "v1"});
  ASSERT_TRUE(created.ok());
  auto modified = client_->Put(ctx, {.key = "t", .value = "v2"});
  ASSERT_TRUE(modified.ok());
  // The first put created "t" and the second modified it, so the two revisions differ and a mix-up
  // of the fields would show.
  int64_t create_rev = created->header.revision;
  int64_t mod_rev = modified->header.revision;

  using R = CompareResult;
  // An absent key compares as version 0 and create revision 0, but a comparison of its value fails
  // even against the empty string. That makes a create revision of 0 the test for "does not exist
  // yet".
  struct Case {
    Compare compare;
    bool holds;
  } cases[] = {
      {Compare::Version("t", R::kEqual, 2), true},
      {Compare::Version("t", R::kEqual, 1), false},
      {Compare::Version("t", R::kGreater, 1), true},
      {Compare::Version("t", R::kLess, 2), false},
      {Compare::Version("t", R::kNotEqual, 0), true},
      {Compare::Value("t", R::kEqual, "v2"), true},
      {Compare::Value("t", R::kEqual, "v1"), false},
      {Compare::Value("t", R::kNotEqual, "v1"), true},
      {Compare::ModRevision("t", R::kEqual, mod_rev), true},
      {Compare::ModRevision("t", R::kLess, mod_rev), false},
      {Compare::CreateRevision("t", R::kEqual, create_rev), true},
      {Compare::CreateRevision("t", R::kGreater, create_rev), false},
      {Compare::Version("absent", R::kEqual, 0), true},
      {Compare::CreateRevision("absent", R::kEqual, 0), true},
      {Compare::Value("absent", R::kEqual, ""), false},
      // Over a range: every key of it must match; an empty range is one absent key.
      {RangeCompare(Compare::CreateRevision("t", R::kEqual, 0), PrefixRangeEnd("t")), false},
      {RangeCompare(Compare::CreateRevision("u/", R::kEqual, 0), PrefixRangeEnd("u/")), true},
      {RangeCompare(Compare::Version("a", R::kGreater, 0), "z"), true},
      {RangeCompare(Compare::Version("a", R::kEqual, 2), "z"), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TxnRequest txn;
    txn.compare = {cases[i].compare};
    // The success branch leaves a marker key named after the case, so the read at the end can tell
    // whether the branch was really applied and not just reported.
    txn.success = {RangeRequest::Key("t"), PutRequest{.key = "ok/" + std::to_string(i), .value = "s"}};
    txn.failure = {DeleteRequest::Key("nothing")};
    auto result = client_->Txn(ctx, txn);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->succeeded, cases[i].holds) << "case " << i;
    // Responses come in the order of the branch's operations: first the read, then the put. The
    // failure branch has a single delete of a key that does not exist, hence 0 deleted.
    if (result->succeeded) {
      ASSERT_EQ(result->responses.size(), 2u);
      const auto& read = std::get<RangeResponse>(result->responses[0]);
      ASSERT_EQ(read.kvs.size(), 1u);
      EXPECT_EQ(read.kvs[0].value, "v2");
      EXPECT_TRUE(std::holds_alternative<PutResponse>(result->responses[1]));
    } else {
      ASSERT_EQ(result->responses.size(), 1u);
      EXPECT_EQ(std::get<DeleteResponse>(result->responses[0]).deleted, 0);
    }
    auto marker = client_->Range(ctx, RangeRequest::Key("ok/" + std::to_string(i)));
    ASSERT_TRUE(marker.ok());
    EXPECT_EQ(marker->kvs.size(), cases[i].holds ? 1u : 0u) << "case " << i;
  }
}

TEST_F(KvTest, ServerErrorsKeepTheServersText) {
  TimedContext ctx(5s);
  TxnRequest txn;
  // etcd refuses two puts of one key within a transaction, which gives an error that comes from
  // the server and not from the client.
  txn.success = {PutRequest{.key = "dup", .value = "1"}, PutRequest{.key = "dup", .value = "2"}};
  auto result = client_->Txn(ctx, txn);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "etcdserver: duplicate key given in txn request");
  EXPECT_TRUE(IsServerError(result.error()));
  EXPECT_EQ(result.error().TypeName(), "rpctypes.EtcdError");
  EXPECT_EQ(ErrorCode(result.error()), grpc::StatusCode::INVALID_ARGUMENT);
  // A server's refusal must not look like the caller's own deadline.
  EXPECT_FALSE(IsClientDeadline(result.error()));
}

TEST_F(KvTest, ReadsLargerThanFourMebibytesArrive) {
  // Each put stays under the server's 1.5 MiB request limit; together they
  // exceed gRPC's default 4 MiB receive limit.
  const std::string value(1200 * 1024, 'x');
  // Each value is 1,228,800 bytes. Four make 4,915,200, above the 4,194,304 that gRPC accepts by
  // default.
  for (int i = 0; i < 4; ++i) Put("big/" + std::to_string(i), value);
  TimedContext ctx(10s);
  auto got = client_->Range(ctx, RangeRequest::Prefix("big/"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->kvs.size(), 4u);
  for (const auto& kv : got->kvs) EXPECT_EQ(kv.value.size(), value.size());
}

}  // namespace
}  // namespace kopa::platform::etcd
