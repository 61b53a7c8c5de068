/*
 * Drives an in-memory index of ready tasks through its public calls, with no store behind it.
 * Reset gives it a full read at some revision, ApplyWatch gives it later events, and NotePut,
 * NoteGone and Observe give it what this process learned from its own writes and reads. These
 * sources can arrive in the wrong order, so the tests pick small revision numbers by hand and
 * check that the newer revision wins. Claims are the other shared state: an entry claimed in one
 * step stays hidden from later claims until something frees it.
 */
#include "kopaqueue/ready_index.h"

#include <gtest/gtest.h>

#include "cent_common/messages.h"
#include "kopaqueue/values.h"

namespace kopa::kopaqueue {
namespace {

// Both revisions get the same number, as for a key written once; the checks here look at
// mod_revision only.
etcdv3::KeyValue Kv(std::string key, int64_t revision, std::string value = "v") {
  etcdv3::KeyValue kv;
  kv.key = std::move(key);
  kv.value = std::move(value);
  kv.mod_revision = revision;
  kv.create_revision = revision;
  return kv;
}

etcdv3::Event Put(std::string key, int64_t revision, std::string value = "v") {
  return etcdv3::Event{etcdv3::EventType::kPut, Kv(std::move(key), revision, std::move(value))};
}

// As in etcd's own delete events, mod_revision is the revision of the deletion, not of the last
// put.
etcdv3::Event Delete(std::string key, int64_t revision) {
  return etcdv3::Event{etcdv3::EventType::kDelete, Kv(std::move(key), revision, "")};
}

std::vector<std::string> Keys(const std::vector<ReadyEntry>& entries) {
  std::vector<std::string> keys;
  for (const ReadyEntry& e : entries) keys.push_back(e.key);
  return keys;
}

// Every key the index would hand out now, in order; the claims are given back.
std::vector<std::string> Available(ReadyIndex& index) {
  // SIZE_MAX lifts the count limit. Entries claimed earlier by the test are not in this result, so
  // the loop below does not free them, and a test can still check that they are held.
  auto claimed = index.Claim(SIZE_MAX);
  for (const ReadyEntry& e : claimed) index.Unclaim(e.key);
  return Keys(claimed);
}

TEST(ReadyIndexTest, ClaimsComeInKeyOrderAndAClaimedEntryGoesToOneClaimer) {
  ReadyIndex index;
  EXPECT_FALSE(index.synced());
  // The keys are given out of order, and r/0001/z has the highest revision but the smallest key,
  // so only ordering by key puts it first.
  index.Reset({Kv("r/1000/b", 3), Kv("r/0001/z", 4), Kv("r/1000/a", 2)}, 4);
  EXPECT_TRUE(index.synced());
  auto first = index.Claim(2);
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"r/0001/z", "r/1000/a"}));
  EXPECT_EQ(first[1].mod_revision, 2);
  EXPECT_EQ(Keys(index.Claim(5)), (std::vector<std::string>{"r/1000/b"}));
  EXPECT_TRUE(index.Claim(5).empty());
  index.Unclaim("r/1000/a");
  EXPECT_EQ(Keys(index.Claim(5)), (std::vector<std::string>{"r/1000/a"}));
}

TEST(ReadyIndexTest, ClaimKeepsWithinTheByteBudgetButAlwaysTakesOne) {
  ReadyIndex index;
  index.Reset({Kv("a", 1, std::string(100, 'x')), Kv("b", 2, std::string(100, 'x')), Kv("c", 3, "x")}, 3);
  // The value of a alone, 100 bytes, is over the budget of 50; it is handed out all the same, or a
  // large task could never be claimed.
  EXPECT_EQ(Keys(index.Claim(10, 50)), (std::vector<std::string>{"a"}));
  // The values of b and c come to 101 bytes, which fits in 110.
  EXPECT_EQ(Keys(index.Claim(10, 110)), (std::vector<std::string>{"b", "c"}));
}

TEST(ReadyIndexTest, TheWatchAddsAndRemovesInRevisionOrder) {
  ReadyIndex index;
  index.Reset({Kv("b", 5)}, 5);
  // The deletion of b is applied but not counted.
  EXPECT_EQ(index.ApplyWatch({Put("a", 6), Put("c", 7), Delete("b", 8)}), 2u) << "two puts are news";
  EXPECT_EQ(Available(index), (std::vector<std::string>{"a", "c"}));
  // A put of a key the index already holds is news too when its revision is higher, here 9 after
  // 6, and it replaces the stored value.
  EXPECT_EQ(index.ApplyWatch({Put("a", 9, "new")}), 1u);
  auto claimed = index.Claim(1);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].value, "new");
  EXPECT_EQ(claimed[0].mod_revision, 9);
}

TEST(ReadyIndexTest, AKeyThisProcessRemovedIsNotBroughtBackByALateWatchEvent) {
  ReadyIndex index;
  index.Reset({}, 10);
  EXPECT_TRUE(index.NotePut({"a", "v", 11}));  // posted here, before the watch tells
  EXPECT_EQ(Available(index), (std::vector<std::string>{"a"}));
  // The index has to remember revision 12 after the entry is gone; without it the put at 11 below
  // would look new and bring the key back.
  index.NoteGone("a", 12);  // reserved here
  EXPECT_EQ(index.ApplyWatch({Put("a", 11)}), 0u) << "no news: the post was noted";
  EXPECT_TRUE(Available(index).empty()) << "the watch's put is older than the removal";
  index.ApplyWatch({Delete("a", 12)});
  // Revision 13 is above the removal at 12, so the same key may come back.
  EXPECT_EQ(index.ApplyWatch({Put("a", 13)}), 1u);  // released back, by anyone
  EXPECT_EQ(Available(index), (std::vector<std::string>{"a"}));
}

TEST(ReadyIndexTest, AWriteTheWatchAlreadyDeliveredIsNotAddedAgain) {
  ReadyIndex index;
  index.Reset({}, 10);
  EXPECT_EQ(index.ApplyWatch({Put("a", 11), Delete("a", 12)}), 1u);
  // The key was last seen deleted at 12, so a put noted at 11 is old news although the index holds
  // no entry for it.
  EXPECT_FALSE(index.NotePut({"a", "v", 11})) << "the watch brought it first";  // the poster hears back late
  EXPECT_TRUE(Available(index).empty());
}

TEST(ReadyIndexTest, WhatAFailedMoveSawReplacesTheEntryAndFreesTheClaim) {
  ReadyIndex index;
  index.Reset({Kv("a", 5), Kv("b", 6)}, 6);
  auto claimed = index.Claim(2);
  ASSERT_EQ(claimed.size(), 2u);
  // No value at revision 9 means the key was absent then, which removes the entry along with its
  // claim.
  index.Observe("a", std::nullopt, 9);      // taken by another process
  // The newer value replaces the entry and frees the claim, so b can be claimed again below with
  // revision 8.
  index.Observe("b", Kv("b", 8, "x"), 9);  // extended meanwhile
  auto again = index.Claim(5);
  ASSERT_EQ(Keys(again), (std::vector<std::string>{"b"}));
  EXPECT_EQ(again[0].mod_revision, 8);
  // Revision 7 is below 9, where a was seen absent, so this put must not restore it.
  index.ApplyWatch({Put("a", 7)});  // the watch catching up with older news
  EXPECT_EQ(Available(index), std::vector<std::string>{}) << "b is still claimed; a stays gone";
}

TEST(ReadyIndexTest, AnEntrySetAsideIsSkippedUntilItsValueChanges) {
  ReadyIndex index;
  index.Reset({Kv("a", 5), Kv("b", 6)}, 6);
  auto claimed = index.Claim(1);
  ASSERT_EQ(Keys(claimed), std::vector<std::string>{"a"});
  // The call names the revision it judged, so the mark belongs to that value and not to the key
  // for good.
  EXPECT_TRUE(index.SetAside("a", 5));
  EXPECT_FALSE(index.SetAside("a", 5)) << "reported once";
  EXPECT_EQ(Available(index), std::vector<std::string>{"b"});
  // The claim on a was never given back by Unclaim, yet after this put the entry is available
  // again.
  index.ApplyWatch({Put("a", 7, "fixed")});
  EXPECT_EQ(Available(index), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadyIndexTest, ReadingAgainKeepsClaimsAndNewerLocalWrites) {
  ReadyIndex index;
  index.Reset({Kv("a", 5), Kv("b", 6)}, 6);
  auto claimed = index.Claim(1);
  index.MarkUnsynced();
  EXPECT_FALSE(index.synced());
  // Revisions 20 and 21 lie above the read at 19 that follows, so that read can neither drop c nor
  // restore b.
  index.NotePut({"c", "v", 20});
  index.NoteGone("b", 21);
  // A read at revision 19 still shows b; it knows nothing of c.
  index.Reset({Kv("a", 5), Kv("b", 6), Kv("d", 18)}, 19);
  EXPECT_TRUE(index.synced());
  EXPECT_EQ(Available(index), (std::vector<std::string>{"c", "d"})) << "a stays claimed, b stays gone";
  // The three are a, c and d: a claimed entry still counts.
  EXPECT_EQ(index.size(), 3u);
}

TEST(ReadyIndexTest, PagesLeaveOutClaimedEntriesAndGoOnAfterTheGivenKey) {
  ReadyIndex index;
  index.Reset({Kv("r/a", 1), Kv("r/b", 2), Kv("r/b0", 3), Kv("r/c", 4), Kv("r/d", 5)}, 5);
  ASSERT_EQ(Keys(index.Claim(1)), (std::vector<std::string>{"r/a"}));
  // A key that extends the last key of a page is on the next page.
  EXPECT_EQ(Keys(index.Unclaimed("", 2)), (std::vector<std::string>{"r/b", "r/b0"}));
  // The given key itself is left out, so a caller passes the last key of one page to get the next.
  EXPECT_EQ(Keys(index.Unclaimed("r/b0", 2)), (std::vector<std::string>{"r/c", "r/d"}));
  EXPECT_TRUE(index.Unclaimed("r/d", 2).empty());
  // An entry set aside for reservations still shows to queries.
  index.SetAside("r/c", 4);
  EXPECT_EQ(Keys(index.Unclaimed("r/b0", 5)), (std::vector<std::string>{"r/c", "r/d"}));
  EXPECT_EQ(index.Unclaimed("r/b0", 1).front().mod_revision, 4);
}

TEST(ReadyIndexTest, AKeyIsClaimedOnlyAtItsRevisionAndOnlyOnce) {
  ReadyIndex index;
  index.Reset({Kv("a", 3), Kv("b", 4)}, 4);
  EXPECT_FALSE(index.ClaimKey("a", 2)) << "an older revision";
  EXPECT_FALSE(index.ClaimKey("z", 3)) << "no such key";
  EXPECT_TRUE(index.ClaimKey("a", 3));
  EXPECT_FALSE(index.ClaimKey("a", 3)) << "already claimed";
  EXPECT_EQ(Keys(index.Claim(5)), (std::vector<std::string>{"b"})) << "reservations pass the claimed key";
  index.Unclaim("a");
  index.ApplyWatch({Put("a", 7, "changed")});
  // The claim was given back, so only the revision, 3 against the stored 7, can refuse this call.
  EXPECT_FALSE(index.ClaimKey("a", 3)) << "the task changed since it was read";
  EXPECT_EQ(index.ClaimKey("a", 7), "changed") << "the claim gives the stored text";
}

TEST(ReadyIndexTest, ValuesAreDecodedOnceAndPagesCarryTheTaskWithoutTheText) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  task->RequestId = "t";
  auto value = Encode(task);
  ASSERT_TRUE(value.ok());
  ReadyIndex index;
  index.Reset({Kv("a", 1, *value), Kv("b", 2, "not a task")}, 2);
  auto page = index.Unclaimed("", 10);
  ASSERT_EQ(page.size(), 2u);
  // The text is left out of pages; the decoded form stands in for it.
  EXPECT_EQ(page[0].value, "");
  ASSERT_TRUE(page[0].decoded && page[0].decoded->task);
  EXPECT_EQ(page[0].decoded->task->GetRequestId(), "t");
  // A value that does not decode is still listed, with its error in place of a task.
  EXPECT_FALSE(page[1].decoded->error.ok());
  EXPECT_EQ(index.Unclaimed("", 1)[0].decoded, page[0].decoded) << "decoded once, then shared";
  // Listing the entry did not lose its text: the claim returns it whole.
  EXPECT_EQ(index.ClaimKey("a", 1), *value);
}

}  // namespace
}  // namespace kopa::kopaqueue
