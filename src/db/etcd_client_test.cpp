/*
 * Checks EtcdClient against an etcd server supplied by the test fixture. Most tests write through
 * one client method and then read the key back raw, so that value, version and lease are judged
 * from what the store holds and not from what the client reports. Lease checks ask the server how
 * long a lease was granted for and how long it has left, and poll where the store acts in its own
 * time. The stall tests pause the server after the needed keys are written and expect a deadline
 * error in place of a wait. Tests reuse names such as "k" and expect them absent at first, so they
 * rely on starting with an empty store. The last tests cover endpoint parsing, key name rules and
 * start-up, where a fatal exit is observed in a child process.
 */
#include "db/etcd_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cent_common/errors.h"
#include "db/testing/store_testing.h"
#include "platform/etcd/errors.h"
#include "platform/gotext/testing/peer_value.h"
#include "support/go_peer.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::db {
namespace {

using namespace std::chrono_literals;
using cent_common::Node;
using db::testing::Logged;
using kopa::testing::Eventually;
using db::testing::StoreMetrics;

// Asks the server about a lease, with 5 s to answer. In the reply granted_ttl is the time the
// lease was made for and ttl what is left of it, in seconds; for a lease that is gone the tests
// accept either an error or a ttl of -1.
Result<platform::etcd::LeaseTimeToLiveResponse> TimeToLive(const EtcdClient& store, int64_t lease) {
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto ttl = store.client()->TimeToLive(ctx, lease);
  cancel();
  return ttl;
}

// Gives a test a client of its own, with a default request timeout. The base SetUp runs first
// because the client is built from the server's endpoint, and TearDown resets logging so that a
// verbosity raised by one test does not reach the next.
class EtcdClientTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
  }
  void TearDown() override { klog::testing::Reset(); }

  // The key as stored: (value, lease); nullopt when absent.
  std::optional<platform::etcd::KeyValue> Raw(const std::string& key) {
    // The call names BaseClient because the Get of EtcdClient, which decodes into a target, hides
    // the plain one. A failed read also returns nullopt, but it marks the test as failed first, so
    // a check that a key is absent cannot pass on a store error.
    auto got = store_.BaseClient::Get(key);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || got->kvs.empty()) return std::nullopt;
    return got->kvs.front();
  }

  // The bytes that an encoding write such as Set leaves for text. Values from SetIfNotExists,
  // SetIfNotExistsTxnTTL and Put are stored raw and are compared with the plain text instead.
  std::string Stored(const std::string& text) { return store_.Encode(text).value(); }

  EtcdClient store_;
};

// The version is etcd's count of writes to a key since it was created: two Sets give 1 and 2, and
// after a Remove the next Set starts again at 1. A version therefore does not tell a key from a
// later one of the same name.
TEST_F(EtcdClientTest, VersionsCountWritesSinceCreation) {
  std::string value;
  auto absent = store_.GetWithVersion("k", value);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->found);

  std::vector<int64_t> versions;
  auto record = [&] {
    auto got = store_.GetWithVersion("k", value);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->found);
    versions.push_back(got->version);
  };
  ASSERT_TRUE(store_.Set("k", "one").ok());
  record();
  ASSERT_TRUE(store_.Set("k", "two").ok());
  record();
  EXPECT_EQ(value, "two");
  ASSERT_TRUE(store_.Remove("k").ok());
  ASSERT_TRUE(store_.Set("k", "three").ok());
  record();
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 2, 1}));

  // The key stands at version 1 here, yet 0 comes back because nothing was decoded. Passing that 0
  // on to SetIfVersion would ask for an absent key, so a read meant for a later conditional write
  // needs a real target.
  auto no_target = store_.GetWithVersion("k", Target());
  ASSERT_TRUE(no_target.ok());
  EXPECT_TRUE(no_target->found);
  EXPECT_EQ(no_target->version, 0) << "a version comes only with a decoded value";
}

TEST_F(EtcdClientTest, GetDecodesIntoTheTargetAndLeavesItAloneWhenAbsent) {
  Node node;
  node.NodeID = "n1";
  node.VLANTags = {"10", "20"};
  ASSERT_TRUE(store_.Set("nodes/n1", node).ok());
  EXPECT_EQ(Raw("nodes/n1")->value, gob::Encode(node).value()) << "stored as the typed stream itself";

  Node got;
  auto found = store_.Get("nodes/n1", got);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(got.NodeID, "n1");
  EXPECT_EQ(got.VLANTags, node.VLANTags);

  // An absent key is reported by a false result alone. The target keeps its old content, so a
  // caller must look at the result before using the target.
  Node untouched;
  untouched.NodeName = "keep";
  auto missing = store_.Get("nodes/n2", untouched);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(untouched.NodeName, "keep");

  EXPECT_TRUE(store_.Get("nodes/n1", Target()).value_or(false));

  int64_t wrong_type = 0;
  auto undecodable = store_.Get("nodes/n1", wrong_type);
  EXPECT_FALSE(undecodable.ok()) << "a decode failure is an error, not \"absent\"";
}

TEST_F(EtcdClientTest, EncodeAndDecode) {
  Node node;
  node.NodeID = "n1";
  node.RAM = 64;
  auto encoded = store_.Encode(node);
  ASSERT_TRUE(encoded.ok());
  Node back;
  ASSERT_TRUE(store_.Decode(*encoded, back).ok());
  EXPECT_EQ(back.NodeID, "n1");
  EXPECT_EQ(back.RAM, 64u);
  EXPECT_TRUE(store_.Decode(*encoded, Target()).ok()) << "no target: read and discarded";
  // Zero bytes are not a valid encoded value, so decoding them is an error and does not yield an
  // empty object.
  EXPECT_FALSE(store_.Decode("", back).ok());
  std::optional<Node> nothing;
  EXPECT_FALSE(store_.Encode(nothing).ok()) << "an absent value cannot be encoded";
  // Encoding fails before anything is sent, which is why the key is still absent afterwards.
  EXPECT_FALSE(store_.Set("k", nothing).ok());
  EXPECT_FALSE(Raw("k"));
}

// A missing guard key gives ErrKeyNotFound and leaves the target key as it was: "first" survives
// the refused write, and "other" is not created. The error is about the guard, not about the key
// being written.
TEST_F(EtcdClientTest, SetWhileExistsWritesOnlyWhileTheGuardStands) {
  ASSERT_TRUE(store_.Set("guard", "g").ok());
  EXPECT_TRUE(store_.SetWhileExists("k", "first", "guard").ok());
  EXPECT_EQ(Raw("k")->value, Stored("first"));
  ASSERT_TRUE(store_.Remove("guard").ok());
  Error err = store_.SetWhileExists("k", "second", "guard");
  EXPECT_TRUE(err.Is(ErrKeyNotFound())) << err.Message();
  EXPECT_EQ(Raw("k")->value, Stored("first"));
  EXPECT_TRUE(store_.SetWhileExists("other", "x", "never-there").Is(ErrKeyNotFound()));
  EXPECT_FALSE(Raw("other"));
}

TEST_F(EtcdClientTest, SetIfVersionKeepsTheOtherWritersValue) {
  ASSERT_TRUE(store_.Set("k", "mine").ok());
  std::string value;
  // This read sees version 1, and the Set that follows moves the key to 2. The write conditioned
  // on 1 is refused, while the one conditioned on read->version + 1, which is 2, goes through.
  auto read = store_.GetWithVersion("k", value);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(store_.Set("k", "theirs").ok());  // another writer
  Error err = store_.SetIfVersion("k", read->version, "late", 0s);
  EXPECT_TRUE(err.Is(ErrKeyChanged()));
  EXPECT_EQ(err.node(), ErrKeyChanged().node()) << "returned unwrapped";
  EXPECT_EQ(err.Message(), "key changed since last read");
  EXPECT_EQ(Raw("k")->value, Stored("theirs"));

  EXPECT_TRUE(store_.SetIfVersion("k", read->version + 1, "current", 0s).ok());
  EXPECT_EQ(Raw("k")->value, Stored("current"));

  EXPECT_TRUE(store_.SetIfVersion("new", 0, "created", 0s).ok()) << "version 0 creates an absent key";
  EXPECT_TRUE(store_.SetIfVersion("new", 0, "again", 0s).Is(ErrKeyChanged())) << "but only an absent one";

  // A ttl above zero attaches a new lease of that length; the 0s in the calls above writes without
  // one.
  ASSERT_TRUE(store_.SetIfVersion("leased", 0, "x", 30s).ok());
  auto leased = Raw("leased");
  ASSERT_NE(leased->lease, 0);
  EXPECT_EQ(TimeToLive(store_, leased->lease)->granted_ttl, 30);
}

TEST_F(EtcdClientTest, SetIfNotExistsKeepsTheOldValue) {
  // The length 6 is given because the text holds a zero byte, at which the plain constructor would
  // stop: four characters, the zero and 0xff.
  const std::string raw = std::string("id-1\0\xff", 6);
  auto created = store_.SetIfNotExists("/MAC_ADDR/aa", raw);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  EXPECT_EQ(Raw("/MAC_ADDR/aa")->value, raw) << "written raw, byte for byte";

  auto again = store_.SetIfNotExists("/MAC_ADDR/aa", "id-2");
  ASSERT_TRUE(again.ok()) << "an existing key is no error";
  EXPECT_FALSE(*again);
  EXPECT_EQ(Raw("/MAC_ADDR/aa")->value, raw);

  // Put stores the value as given, which leaves a key that exists with zero bytes in it.
  // SetIfNotExists judges by the value, so it overwrites such a key and reports it as created.
  ASSERT_TRUE(store_.Put("empty", "").ok());
  EXPECT_TRUE(store_.SetIfNotExists("empty", "filled").value_or(false)) << "an empty value counts as absent";
  EXPECT_EQ(Raw("empty")->value, "filled");
  EXPECT_EQ(Raw("empty")->lease, 0);
}

// The ttl is a plain number of seconds here, not a duration, and the value is stored raw. A
// refused second call must leave the key on its first lease; otherwise a loser could prolong or
// shorten the winner's claim.
TEST_F(EtcdClientTest, SetIfNotExistsTxnTTLCreatesUnderALease) {
  auto created = store_.SetIfNotExistsTxnTTL("/macaddrprovider/aa", "kayam", 40);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  auto stored = Raw("/macaddrprovider/aa");
  EXPECT_EQ(stored->value, "kayam");
  EXPECT_EQ(TimeToLive(store_, stored->lease)->granted_ttl, 40);
  auto again = store_.SetIfNotExistsTxnTTL("/macaddrprovider/aa", "other", 40);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(Raw("/macaddrprovider/aa")->lease, stored->lease);
}

TEST_F(EtcdClientTest, TTLWritesExpire) {
  ASSERT_TRUE(store_.SetWithTTL("short", "x", 1s).ok());
  auto stored = Raw("short");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value, Stored("x"));
  EXPECT_NE(stored->lease, 0);
  EXPECT_TRUE(Eventually([&] { return !Raw("short"); })) << "gone when its lease ends";
}

TEST_F(EtcdClientTest, SetWithTTLOrExtendRenewsTheSameLease) {
  ASSERT_TRUE(store_.SetWithTTL("k", "first", 60s).ok());
  const int64_t lease = Raw("k")->lease;
  // After 2.1 s at most 58 whole seconds of the 60 can be left. A reading of 59 or more after the
  // next write therefore proves a renewal, and it also rules out that the lease was cut to the 5 s
  // passed in.
  std::this_thread::sleep_for(2100ms);
  const int64_t left = TimeToLive(store_, lease)->ttl;
  EXPECT_LE(left, 58);
  ASSERT_TRUE(store_.SetWithTTLOrExtend("k", "second", 5s).ok());
  auto stored = Raw("k");
  EXPECT_EQ(stored->value, Stored("second"));
  EXPECT_EQ(stored->lease, lease) << "the same lease";
  auto renewed = TimeToLive(store_, lease);
  EXPECT_GE(renewed->ttl, 59) << "renewed to its full time to live, not to the ttl given";
  EXPECT_EQ(renewed->granted_ttl, 60);

  // The ttl argument counts only when there is no lease to renew, as for a key stored without one
  // or a key that is absent. Both get a new lease, here of 45 s.
  ASSERT_TRUE(store_.Set("plain", "x").ok());
  ASSERT_TRUE(store_.SetWithTTLOrExtend("plain", "y", 45s).ok());
  auto now_leased = Raw("plain");
  ASSERT_NE(now_leased->lease, 0) << "a key without a lease gets a new one";
  EXPECT_EQ(TimeToLive(store_, now_leased->lease)->granted_ttl, 45);
  ASSERT_TRUE(store_.SetWithTTLOrExtend("absent", "z", 45s).ok());
  EXPECT_NE(Raw("absent")->lease, 0);
}

TEST_F(EtcdClientTest, RemoveRevokesTheLease) {
  ASSERT_TRUE(store_.SetWithTTL("k", "x", 60s).ok());
  const int64_t lease = Raw("k")->lease;
  ASSERT_TRUE(store_.Remove("k").ok());
  EXPECT_FALSE(Raw("k")) << "gone when Remove returns";
  // The key has to be gone at once, but the revocation is polled for, since it may finish after
  // Remove has returned.
  EXPECT_TRUE(Eventually([&] {
    auto ttl = TimeToLive(store_, lease);
    return !ttl.ok() || ttl->ttl == -1;
  })) << "the lease is revoked";
  EXPECT_TRUE(store_.Remove("k").ok()) << "an absent key is no error";
}

TEST_F(EtcdClientTest, RemoveIfExistsTellsWhetherItDeleted) {
  // The fallback of value_or is the opposite of the expected answer, so a store error fails the
  // check as well as a wrong answer does. The same form is used in the tests below.
  EXPECT_FALSE(store_.RemoveIfExists("k").value_or(true));
  ASSERT_TRUE(store_.Set("k", "x").ok());
  EXPECT_TRUE(store_.RemoveIfExists("k").value_or(false));
  EXPECT_FALSE(Raw("k"));
}

// The value acts as the owner's mark: the delete happens only if the stored bytes equal the ones
// given. A late or repeated release therefore cannot remove a reservation that has passed to
// another instance.
TEST_F(EtcdClientTest, RemoveIfValueDeletesOnlyForItsOwner) {
  ASSERT_TRUE(store_.SetIfNotExists("/MAC_ADDR/aa", "i-1").value_or(false));
  EXPECT_FALSE(store_.RemoveIfValue("/MAC_ADDR/aa", "i-2").value_or(true)) << "another instance's reservation";
  EXPECT_EQ(Raw("/MAC_ADDR/aa")->value, "i-1");
  EXPECT_TRUE(store_.RemoveIfValue("/MAC_ADDR/aa", "i-1").value_or(false));
  EXPECT_FALSE(Raw("/MAC_ADDR/aa"));
  EXPECT_FALSE(store_.RemoveIfValue("/MAC_ADDR/aa", "i-1").value_or(true)) << "a second release deletes nothing";
}

// Of writers racing for an empty prefix exactly one writes; a key under the
// prefix, whatever its name, holds every later writer off.
TEST_F(EtcdClientTest, CreateIfPrefixEmptyLetsOneWriterIn) {
  // This key must not count as being under "/nodeConfig/n1/". The closing slash of the prefix
  // keeps n1 and n10 apart.
  ASSERT_TRUE(store_.Set("/nodeConfig/n10/r0", "other node").ok());
  constexpr int kWriters = 8;
  std::atomic<int> won{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // A client for each thread means that the race is decided in the store and not by state the
      // writers share. Their keys differ as well, r0 to r7, so a check on the key alone would let
      // all eight in.
      EtcdClient own(db::testing::MakeBaseClient({etcd().endpoint()}));
      auto created = own.CreateIfPrefixEmpty("/nodeConfig/n1/", "/nodeConfig/n1/r" + std::to_string(i), "push", 30s);
      ASSERT_TRUE(created.ok()) << created.error().Message();
      if (*created) ++won;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(won.load(), 1);
  auto keys = store_.GetKeysWithPrefix("/nodeConfig/n1/");
  ASSERT_EQ(keys->size(), 1u);
  auto stored = Raw(keys->front());
  EXPECT_EQ(TimeToLive(store_, stored->lease)->granted_ttl, 30);
  EXPECT_EQ(store_.GetKeysWithPrefix("/nodeConfig/n10/")->size(), 1u) << "a longer id is another prefix";
  ASSERT_TRUE(store_.Remove(keys->front()).ok());
  // With its only key removed the prefix is empty again and the next writer gets in. The ttl of 0s
  // writes without a lease.
  EXPECT_TRUE(store_.CreateIfPrefixEmpty("/nodeConfig/n1/", "/nodeConfig/n1/again", "push", 0s).value_or(false));
}

// A write under a new lease leaves no lease behind that holds no key: the
// one it replaced, and one granted for a write that did not happen.
TEST_F(EtcdClientTest, ReplacedAndUnusedLeasesAreRevoked) {
  // Polls until the server no longer knows the lease, as the revocation may come after the write
  // that caused it has returned.
  auto revoked = [&](int64_t lease) {
    return Eventually([&] {
      auto ttl = TimeToLive(store_, lease);
      return !ttl.ok() || ttl->ttl == -1;
    });
  };
  ASSERT_TRUE(store_.SetWithTTL("k", "first", 600s).ok());
  const int64_t first = Raw("k")->lease;
  ASSERT_TRUE(store_.SetWithTTL("k", "second", 600s).ok());
  const int64_t second = Raw("k")->lease;
  EXPECT_NE(second, first);
  EXPECT_TRUE(revoked(first)) << "SetWithTTL";

  std::string value;
  auto read = store_.GetWithVersion("k", value);
  ASSERT_TRUE(store_.SetIfVersion("k", read->version, "third", 600s).ok());
  const int64_t third = Raw("k")->lease;
  EXPECT_TRUE(revoked(second)) << "SetIfVersion";
  EXPECT_EQ(Raw("k")->value, Stored("third"));

  auto leases = [&] {
    auto listed = etcd().Etcdctl({"lease", "list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    return listed.out;
  };
  // The snapshot below must not hold a lease that is still on its way out, or the later comparison
  // could never match. etcdctl prints lease ids in hexadecimal, hence the %x.
  ASSERT_TRUE(Eventually([&] { return leases().find(gotext::Sprintf("%x", first)) == std::string::npos; }));
  const std::string before = leases();
  // The first two writes brought the key to version 2, and "third" made it 3, so this condition on
  // 2 is stale. In the next call the key "k" itself lies under the prefix "k" and blocks the
  // creation. Both calls ask for a lease and then write nothing.
  EXPECT_TRUE(store_.SetIfVersion("k", read->version, "stale", 600s).Is(ErrKeyChanged()));
  EXPECT_FALSE(store_.CreateIfPrefixEmpty("k", "k/x", "taken", 600s).value_or(true));
  EXPECT_TRUE(Eventually([&] { return leases() == before; })) << "the two leases granted for nothing are gone";
  EXPECT_GT(TimeToLive(store_, third)->ttl, 0) << "the key's own lease lives on";
}

// Long-lived records share their leases: two writes close together hold
// one lease that outlives the ttl asked for; removing one record leaves the
// other and the lease alone; a lease revoked behind the client's back is
// replaced on the next write.
TEST_F(EtcdClientTest, SharedLeasesOutliveTheirTtlAndSurviveARemoval) {
  ASSERT_TRUE(store_.SetWithSharedLease("requests/a", "a", 2400s).ok());
  ASSERT_TRUE(store_.SetWithSharedLease("requests/b", "b", 2400s).ok());
  const int64_t lease = Raw("requests/a")->lease;
  ASSERT_NE(lease, 0);
  EXPECT_EQ(Raw("requests/b")->lease, lease);
  // The lease is granted for 100 s more than was asked. A write that joins it up to 100 s after
  // the grant still has its full 2400 s.
  EXPECT_EQ(TimeToLive(store_, lease)->granted_ttl, 2500) << "the ttl and the sharing window";
  // A client built on its own starts with its own SharedLeases, whereas a copy of store_ would use
  // the same ones.
  EtcdClient other(db::testing::MakeBaseClient({etcd().endpoint()}));
  ASSERT_TRUE(other.SetWithSharedLease("requests/c", "c", 2400s).ok());
  EXPECT_NE(Raw("requests/c")->lease, lease) << "another process has leases of its own";

  // etcd deletes every key attached to a lease when the lease is revoked. Removing one record must
  // therefore leave the shared lease alone, or "requests/b" would vanish with it.
  ASSERT_TRUE(store_.RemoveIfExists("requests/a").value_or(false));
  EXPECT_TRUE(Raw("requests/b")) << "the other record under the lease";
  EXPECT_GT(TimeToLive(store_, lease)->ttl, 0);

  // Revoking through the raw client leaves store_ still holding the dead lease id. The next write
  // has to notice that and obtain a new lease, not fail.
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  ASSERT_TRUE(store_.client()->Revoke(ctx, lease).ok());
  cancel();
  ASSERT_TRUE(store_.SetWithSharedLease("requests/d", "d", 2400s).ok());
  auto written = Raw("requests/d");
  ASSERT_TRUE(written);
  EXPECT_NE(written->lease, lease);
  EXPECT_GT(TimeToLive(store_, written->lease)->ttl, 0);
}

TEST_F(EtcdClientTest, KeysAndPagesByPrefix) {
  for (const char* key : {"g/b", "g/a", "g/a/1", "h/a"}) ASSERT_TRUE(store_.Set(key, key).ok());
  auto keys = store_.GetKeysWithPrefix("g/");
  ASSERT_TRUE(keys.ok());
  // Keys come back in byte order, whatever the order of writing, so "g/a/1" sorts between "g/a"
  // and "g/b".
  EXPECT_EQ(*keys, (std::vector<std::string>{"g/a", "g/a/1", "g/b"}));
  auto none = store_.GetKeysWithPrefix("x/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store_.RemoveFromPrefix("g/").ok());
  EXPECT_TRUE(store_.GetKeysWithPrefix("g/")->empty());
  EXPECT_EQ(store_.GetKeysWithPrefix("h/")->size(), 1u);

  ASSERT_TRUE(store_.Set("p/1", "one").ok());
  // Going through DAO tests the interface's own page methods. A page carries encoded values, which
  // the caller passes to Decode one by one.
  DAO& dao = store_;
  auto page = dao.GetManyByPrefix("p/", 10);
  ASSERT_TRUE(page.ok());
  std::string decoded;
  ASSERT_TRUE(dao.Decode(page->values.at("p/1"), decoded).ok()) << "pages hold the stored bytes";
  EXPECT_EQ(decoded, "one");
}

// A failed read is an error, never "absent": callers must not act on a
// record they could not read.
TEST_F(EtcdClientTest, AStoreFailureIsNotReadAsAbsent) {
  // The short timeout keeps the test quick, as the calls below run until it expires. The key is
  // written before the pause, so "absent" would be a plainly wrong answer.
  EtcdClient hasty(db::testing::MakeBaseClient({etcd().endpoint()}, 200ms));
  ASSERT_TRUE(hasty.Set("k", "x").ok());
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  std::string value;
  EXPECT_FALSE(hasty.Get("k", value).ok());
  EXPECT_FALSE(hasty.GetWithVersion("k", value).ok());
  EXPECT_FALSE(hasty.GetKeysWithPrefix("").ok());
  EXPECT_FALSE(hasty.Remove("k").ok());
}

// However many calls a request makes, they end with its store deadline: a
// call that ran out of it is not sent again, the later ones fail at once,
// and a transaction does not wait for the store to come back.
TEST_F(EtcdClientTest, CallsForARequestEndWithItsStoreDeadline) {
  // The client allows 2 s for a call but the request only 300 ms, so the request's deadline is the
  // one that must end the calls.
  EtcdClient patient(db::testing::MakeBaseClient({etcd().endpoint()}, 2s));
  ASSERT_TRUE(patient.Set("k", "x").ok());
  auto [ctx, done] = etcd::WithStoreDeadline(Context::Background(), std::chrono::steady_clock::now() + 300ms);
  std::shared_ptr<DAO> request = patient.ForRequest(ctx);
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  const uint64_t before = StoreMetrics::Now().attempts;
  for (int call = 0; call < 3; ++call) {
    auto read = request->Get("k", Target());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(platform::etcd::IsClientDeadline(read.error())) << read.error().Message();
  }
  // The first call uses up the 300 ms and the other two fail at once, each counted as one attempt.
  // The usual single retry would push the count above 3.
  EXPECT_EQ(StoreMetrics::Now().attempts - before, 3u) << "a call was sent again past the request's deadline";
  // Runs on another thread so that a transaction that hangs can be noticed. The server is resumed
  // before get(), which would otherwise block for as long as the removal did.
  auto removing = std::async(std::launch::async, [&] { return request->RemoveIfExists("k"); });
  const bool ended = removing.wait_for(30s) == std::future_status::ready;
  etcd().Resume();
  EXPECT_TRUE(ended) << "the transaction waited for the store";
  EXPECT_FALSE(removing.get().ok());
  done();
  // Reading through store_, after the server is back, shows that the abandoned removal was not
  // carried out late.
  EXPECT_TRUE(*store_.Get("k", Target())) << "removed although the request had ended";
  EXPECT_TRUE(*patient.ForRequest(Context::Background())->Get("k", Target())) << "no store deadline: none applies";
}

// A write made as one transaction, its lease grant included, ends at the
// request timeout like every other call: a stalled store does not hold it
// until the store is back.
TEST_F(EtcdClientTest, TransactionsEndAtTheRequestTimeoutWhenTheStoreStalls) {
  EtcdClient hasty(db::testing::MakeBaseClient({etcd().endpoint()}, 300ms));
  cent_common::Instance instance;
  instance.InstanceID = "i1";
  ASSERT_TRUE(hasty.Set("instances/i1", instance).ok());
  // Pairs a name for the trace with a call reduced to its Error. The list mixes writes with and
  // without a lease, because a lease grant is a separate request that can stall before the write
  // itself starts. The instance is stored before the pause, so its update and removal have
  // something to work on.
  const std::vector<std::pair<std::string, std::function<Error()>>> writes = {
      {"Set", [&] { return hasty.Set("k", "x"); }},
      {"SetIfNotExists", [&] { return hasty.SetIfNotExists("k", "x").error(); }},
      {"SetIfVersion with a lease", [&] { return hasty.SetIfVersion("k", 0, "x", 60s); }},
      {"RemoveIfExists", [&] { return hasty.RemoveIfExists("instances/i1").error(); }},
      {"UpdateInstanceInTransaction with a lease",
       [&] {
         return hasty
             .UpdateInstanceInTransaction(
                 "i1", [](cent_common::Instance&) -> Result<bool> { return true; }, 60s)
             .error;
       }},
  };
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    auto writing = std::async(std::launch::async, write);
    const bool ended = writing.wait_for(30s) == std::future_status::ready;
    // A future from std::async waits for its task when it is destroyed. Without the Resume, the
    // ASSERT below would leave the test and then hang on a write that is still stuck.
    if (!ended) etcd().Resume();
    ASSERT_TRUE(ended) << "waited for the store";
    Error err = writing.get();
    EXPECT_TRUE(platform::etcd::IsClientDeadline(err)) << err.Message();
  }
}

TEST_F(EtcdClientTest, LogLines) {
  // Verbosity 6 brings out the lines for ordinary calls; at 0, further down, only the "not found"
  // line of a read remains. The text is compared exactly, including the ttl in Go's form, where 5
  // minutes reads 5m0s.
  db::testing::LogToStderr(6);
  std::string logged = Logged([&] {
    ASSERT_TRUE(store_.Set("k", "x").ok());
    ASSERT_TRUE(store_.Get("k", Target()).ok());
    ASSERT_TRUE(store_.GetWithVersion("absent", Target()).ok());
    ASSERT_TRUE(store_.SetWithTTL("t", "x", 5min).ok());
    ASSERT_TRUE(store_.GetKeysWithPrefix("k").ok());
    ASSERT_TRUE(store_.Remove("k").ok());
  });
  EXPECT_EQ(logged,
            "EtcdClient.Set: key: k\n"
            "EtcdClient.Get: key: k\n"
            "EtcdClient.Get with version: key: absent\n"
            "EtcdClient.Get: key: absent not found\n"
            "EtcdClient.SetWithTtl: key: t, ttl 5m0s\n"
            "EtcdClient.GetKeysWithPrefix: returned 1 keys for k\n"
            "EtcdClient.Remove: key: k\n");

  db::testing::LogToStderr(0);
  EXPECT_EQ(Logged([&] { ASSERT_TRUE(store_.GetWithVersion("absent", Target()).ok()); }),
            "EtcdClient.Get: key: absent not found\n")
      << "at every verbosity";
}

TEST_F(EtcdClientTest, TransactionsAreTimed) {
  // The counters are compared as differences, since earlier tests may have raised them. The second
  // SetIfNotExists finds "k2" taken and writes nothing, but its transaction still counts, which
  // makes 2.
  uint64_t sets = StoreMetrics::Transactions("set");
  uint64_t creates = StoreMetrics::Transactions("set-if-not-exists");
  ASSERT_TRUE(store_.Set("k", "x").ok());
  ASSERT_TRUE(store_.SetIfNotExists("k2", "x").ok());
  ASSERT_TRUE(store_.SetIfNotExists("k2", "x").ok());
  EXPECT_EQ(StoreMetrics::Transactions("set") - sets, 1u);
  EXPECT_EQ(StoreMetrics::Transactions("set-if-not-exists") - creates, 2u);
}

// Nothing is trimmed or dropped: a doubled comma gives an empty endpoint, a blank after a comma
// stays in the text, and an empty value gives one empty endpoint, not an empty list. That is what
// lets String return exactly what was set.
TEST(EtcdEndpointsTest, SetSplitsAtEveryComma) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a:1,b:2,,d:4", {"a:1", "b:2", "", "d:4"}},
      {"", {""}},
      {"127.0.0.1:2379, 127.0.0.2:2379", {"127.0.0.1:2379", " 127.0.0.2:2379"}},
  };
  for (const Case& c : cases) {
    EtcdEndpoints endpoints;
    // A value set beforehand shows that Set replaces the list and does not append to it.
    ASSERT_TRUE(endpoints.Set("old").ok());
    EXPECT_TRUE(endpoints.Set(c.value).ok());
    EXPECT_EQ(endpoints.endpoints(), c.want) << c.value;
    EXPECT_EQ(endpoints.String(), c.value) << "the text form reads back";
  }
}

// Dots are refused only when they are the whole name, so "a..b" and "..x" pass while "." and ".."
// do not. A slash is refused anywhere, as it would move the key under another prefix. The length
// limit is inclusive: 256 bytes pass and 257 fail. The refusals carry a ValidationError, by which
// a caller can tell bad input from a store failure.
TEST(CheckKeyElementTest, OnlyPlainNames) {
  for (const char* good : {"n1", "node-1.local", "a..b", "..x", "UPPER_case"}) {
    EXPECT_TRUE(CheckKeyElement("node id", good).ok()) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "/n1", "n1/", "../n1"}) {
    Error err = CheckKeyElement("node id", bad);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_NE(err.As<cent_common::ValidationError>(), nullptr) << bad;
  }
  EXPECT_EQ(CheckKeyElement("node id", "a/b").Message(),
            "invalid node id \"a/b\": must not be empty, \".\" or \"..\", or contain \"/\"");
  EXPECT_TRUE(CheckKeyElement("node id", std::string(256, 'n')).ok());
  Error tooLong = CheckKeyElement("node id", std::string(257, 'n'));
  EXPECT_EQ(tooLong.Message(), "invalid node id: longer than 256 bytes");
  EXPECT_NE(tooLong.As<cent_common::ValidationError>(), nullptr);
}

// Kept apart from EtcdClientTest because these tests make the client through ConnectEtcdClient and
// need no ready-made one.
class NewEtcdClientTest : public kopa::testing::EtcdTest {};

TEST_F(NewEtcdClientTest, ConnectsAndLogs) {
  db::testing::LogToStderr(0);
  // Starts out as a placeholder, since the real result is assigned inside the lambda whose log
  // output is captured.
  Result<std::shared_ptr<EtcdClient>> store = Error();
  etcd::Config base;
  base.dial_timeout = 30s;  // replaced by 2 s
  std::string logged = Logged([&] { store = ConnectEtcdClient({etcd().endpoint()}, 7s, false, base); });
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(logged, " Connected to etcd\n");
  EXPECT_EQ((*store)->config().RequestTimeout, 7s);
  EXPECT_EQ((*store)->config().dial_timeout, 2s);
  EXPECT_EQ((*store)->config().endpoints, std::vector<std::string>{etcd().endpoint()});
  ASSERT_TRUE((*store)->Set("k", "x").ok());
  // This fixture has no TearDown that resets logging, so the test does it itself.
  klog::testing::Reset();
}

// The failure must end the process with status 255 and name the endpoints in Go's list form. The
// expected line is produced by the Go peer, not written by hand, so the spacing and brackets
// follow Go's own printing.
TEST(NewEtcdClientDeathTest, NoAnsweringEndpointIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs the test again in a new process: a fixed address
  // where nothing listens keeps the expected text the same.
  const std::vector<std::string> dead = {"127.0.0.1:1"};
  // The line as Go's Println form writes it: a blank after the text's own.
  nlohmann::json request = {{"mode", "sprintln"},
                            {"format", ""},
                            {"args", {gotext::testing::PeerArg("Failed to connect to etcd: "),
                                      gotext::testing::PeerArg(dead)}}};
  auto line = kopa::testing::CallGoPeer("fmt", request.dump());
  ASSERT_TRUE(line.ok) << line.out;
  // The block runs in the child process, where NewEtcdClient is expected not to return. A
  // substring match leaves room for other log lines before the fatal one.
  EXPECT_EXIT(
      {
        db::testing::LogToStderr(0);
        NewEtcdClient(dead, 1s, false, etcd::Config{});
      },
      ::testing::ExitedWithCode(255), ::testing::HasSubstr(line.out));
}

// Store TLS that cannot be loaded ends start-up; there is no plaintext fall-back.
TEST(NewEtcdClientDeathTest, UnloadableTLSIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  etcd::Config base;
  // The CA file does not exist, so making the client fails on loading it. The expected output has
  // the file error first and the fatal line after it, which shows that the cause is logged before
  // the process ends.
  base.tls = platform::etcd::TlsConfig{.ca_file = "/nonexistent/ca.pem"};
  EXPECT_EXIT(
      {
        db::testing::LogToStderr(0);
        NewEtcdClient({"127.0.0.1:2379"}, 1s, false, base);
      },
      ::testing::ExitedWithCode(255), "open /nonexistent/ca.pem: no such file or directory\n.*Failed to connect to etcd");
}

}  // namespace
}  // namespace kopa::db
