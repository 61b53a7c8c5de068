/*
 * Checks the text forms of queue keys and queue IDs, the rules for key elements, and the encodings
 * of tasks and queue records. Where agreement with Go matters, a test sends a batch of inputs to
 * the Go peer and matches the replies to them by position, so the reply count is asserted before
 * any reply is read. A reply carries an ok flag and an output text. The remaining tests compare
 * with literals written in their case tables.
 */
#include "kopaqueue/keys.h"

#include <gtest/gtest.h>

#include "kopaqueue/values.h"
#include "platform/gob/any.h"
#include "platform/gob/gob.h"
#include "support/go_peer.h"

namespace kopa::kopaqueue {
namespace {

using kopa::testing::CallGoPeer;

TEST(QueueKeyTest, KeysAndQueueIDsReadAsGoFormatsThem) {
  // The priorities lie on both sides of the four-digit padding: 5 is stored as 0005, 1000 and 9999
  // just fill it, and 12345 is wider and has to survive the round trip uncut.
  const std::vector<QueueKey> keys = {
      newQueueKey("cmd", "ready", 5, "1700000000000000000_x"),
      newQueueKey("cmd", "reserved", 1000, "1_a"),
      newQueueKey("n1-cancellation", "ready", 0, "t"),
      newQueueKey("controller", "ready", 9999, "t"),
      newQueueKey("controller", "ready", 12345, "t"),
  };
  std::vector<std::string> inputs;
  for (const QueueKey& key : keys) {
    // No field in the list holds a "|", so the joined text splits back in one way only.
    inputs.push_back(key.QueueName + "|" + key.State + "|" + std::to_string(key.Priority) + "|" + key.TaskID);
  }
  auto replies = CallGoPeer("queue-key", inputs);
  ASSERT_EQ(replies.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(replies[i].ok) << replies[i].out;
    // The peer answers with the key and the queue ID in one text, a line break between them.
    EXPECT_EQ(keys[i].getKey() + "\n" + keys[i].getQueueID(), replies[i].out) << inputs[i];
    auto back = queueKeyfromString(keys[i].getKey());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, keys[i]);
    // A queue ID does not hold the name of its queue, so the name has to be supplied again for the
    // round trip.
    auto fromID = queueKeyFromQueueID(keys[i].QueueName, keys[i].getQueueID());
    ASSERT_TRUE(fromID.ok()) << fromID.error().Message();
    EXPECT_EQ(*fromID, keys[i]);
  }
}

TEST(QueueKeyTest, PrioritiesParseExactlyAsGosParseUint) {
  // The last two entries are the greatest unsigned 64-bit number and the one after it, so they
  // test the overflow limit. The table holds no verdicts of its own; the peer's reply decides
  // which texts must parse.
  const std::vector<std::string> priorities = {"5",  "0005", "0",    "+5",  "-5",  " 5",  "5 ",
                                               "five", "",   "5_0",  "0x5", "1e3", "18446744073709551615",
                                               "18446744073709551616"};
  auto replies = CallGoPeer("queue-priority", priorities);
  ASSERT_EQ(replies.size(), priorities.size());
  for (size_t i = 0; i < priorities.size(); ++i) {
    // An empty priority gives "ready//x", which still has three elements. It must therefore fail
    // as a bad priority and not as a bad key.
    std::string id = "ready/" + priorities[i] + "/x";
    auto parsed = queueKeyFromQueueID("cmd", id);
    ASSERT_EQ(parsed.ok(), replies[i].ok) << id << ": Go says " << replies[i].out;
    if (parsed.ok()) {
      // Comparing the number as text also shows that leading zeros are dropped: "0005" must read
      // as 5.
      EXPECT_EQ(std::to_string(parsed->Priority), replies[i].out);
    } else {
      // The message quotes the whole ID, not just the part that failed to parse.
      EXPECT_EQ(parsed.error().Message(), "could not understand priority for key " + id);
      EXPECT_NE(parsed.error().As<MalformedKeyError>(), nullptr);
    }
  }
}

TEST(QueueKeyTest, MalformedKeysAndIDs) {
  struct Case {
    std::string text;
    // Chooses the parser: queue ID when true, full key when false.
    bool is_id;
    std::string error;
  };
  // A key has five elements and an ID three, and another count is reported as a bad key:
  // "queue/a/b/ready/0005/x" has six, "ready/5" two. Only a text of the right shape gets the error
  // about its priority.
  const std::vector<Case> cases = {
      {"queue/a/b/ready/0005/x", false, "could not understand key queue/a/b/ready/0005/x"},
      {"queue/cmd/ready/0005", false, "could not understand key queue/cmd/ready/0005"},
      {"queue/cmd/ready/five/x", false, "could not understand priority for key queue/cmd/ready/five/x"},
      {"ready/5", true, "could not understand key ready/5"},
      {"ready/5/x/y", true, "could not understand key ready/5/x/y"},
      {"ready/+5/x", true, "could not understand priority for key ready/+5/x"},
      {"ready/five/x", true, "could not understand priority for key ready/five/x"},
  };
  for (const Case& c : cases) {
    auto parsed = c.is_id ? queueKeyFromQueueID("cmd", c.text) : queueKeyfromString(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error);
    EXPECT_EQ(parsed.error().TypeName(), "*kopaqueue.MalformedKeyError");
  }
}

TEST(QueueKeyTest, ParsingAKeyTakesItsFieldsAndAnIDNamesItsQueuesKey) {
  // The first element is not compared with "queue", and the parsed key equals one built from the
  // other four fields alone.
  auto key = queueKeyfromString("anything/cmd/ready/0005/x");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, newQueueKey("cmd", "ready", 5, "x"));

  // The priority is padded again, so both spellings name one key.
  auto padded = queueKeyFromQueueID("cmd", "reserved/0005/x");
  auto plain = queueKeyFromQueueID("cmd", "reserved/5/x");
  ASSERT_TRUE(padded.ok() && plain.ok());
  EXPECT_EQ(padded->getKey(), "queue/cmd/reserved/0005/x");
  EXPECT_EQ(plain->getKey(), padded->getKey());
  // A state other than ready or reserved parses and names no stored key.
  auto odd = queueKeyFromQueueID("cmd", "other/5/x");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->getKey(), "queue/cmd/other/0005/x");
}

TEST(QueueKeyTest, KeyElementsAreChecked) {
  struct Case {
    std::string text;
    // The comparison below relies on a successful check having an empty message, so one
    // expectation covers accepted and refused names.
    std::string error;  // empty: accepted
  };
  // Only the exact names "." and ".." are refused for their dots; "..." and "a.b" pass.
  const std::vector<Case> cases = {
      {"n1", ""},
      {"n1-cancellation", ""},
      {"a.b", ""},
      {"...", ""},
      {"", "invalid queue name \"\": it must not be empty"},
      {"a/b", "invalid queue name \"a/b\": it must not contain \"/\""},
      {"/", "invalid queue name \"/\": it must not contain \"/\""},
      {".", "invalid queue name \".\": it must not be \".\" or \"..\""},
      {"..", "invalid queue name \"..\": it must not be \".\" or \"..\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckKeyElement("queue name", c.text).Message(), c.error) << c.text;
  }
}

TEST(QueueValuesTest, NoTaskIsTheEmptyTextAndBadTextIsAnError) {
  auto encoded = Encode(nullptr);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, "");
  // Success with a null task is the answer for an empty value, distinct from the errors below.
  auto decoded = Decode("");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, nullptr);
  EXPECT_FALSE(Decode("not Base64!").ok());
  // This text passes the Base64 step, so the failure has to come from reading the decoded bytes as
  // a task.
  EXPECT_FALSE(Decode("AAAA").ok()) << "Base64 of bytes that hold no task";
}

// The queue's records under their registered names, both ways with Go.
TEST(QueueValuesTest, RecordsTravelUnderTheirRegisteredNames) {
  // The names need their C++ types bound before the first decode, because the values are expected
  // to arrive as registered ones.
  registerGobTypes();
  const std::vector<std::string> names = {"PostResponse", "DoneRequest", "ReleaseRequest", "TaskResponse"};
  auto fromGo = CallGoPeer("queue-record-encode", names);
  ASSERT_EQ(fromGo.size(), names.size());
  std::vector<std::string> streams;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(fromGo[i].ok) << fromGo[i].out;
    gob::Any value;
    ASSERT_TRUE(gob::Decode(fromGo[i].out, value).ok()) << names[i];
    ASSERT_EQ(value.kind(), gob::Any::Kind::kRegistered) << names[i];
    // Each decodes to the C++ record bound to the name, and encodes back.
    if (auto* r = value.As<PostResponse>()) {
      EXPECT_EQ(r->ID, "ready/1000/1_a");
    } else if (auto* r = value.As<DoneRequest>()) {
      EXPECT_EQ(r->ID, "reserved/5/2_b");
    } else if (auto* r = value.As<ReleaseRequest>()) {
      EXPECT_EQ(r->ID, "reserved/7/3_c");
    } else if (auto* r = value.As<TaskResponse>()) {
      EXPECT_EQ(r->Task + " " + r->ID, "dGFzaw== reserved/1000/4_d");
    }
    // The chain above passes silently over a value of any other type; this check makes that a
    // failure.
    EXPECT_TRUE(value.As<PostResponse>() || value.As<DoneRequest>() || value.As<ReleaseRequest>() ||
                value.As<TaskResponse>())
        << names[i] << " decoded as " << value.TypeName();
    auto again = gob::Encode(value);
    ASSERT_TRUE(again.ok());
    // Streams go in pairs, the C++ encoding at an even index and Go's own right after it. The loop
    // below steps by two on that account and finds the record's name at i / 2.
    streams.push_back(*again);
    streams.push_back(fromGo[i].out);
  }
  auto decoded = CallGoPeer("queue-record-decode", streams);
  ASSERT_EQ(decoded.size(), streams.size());
  for (size_t i = 0; i < decoded.size(); i += 2) {
    ASSERT_TRUE(decoded[i].ok) << decoded[i].out;
    // Compares what Go reads from both streams rather than their bytes, so the two encoders may
    // differ in layout.
    EXPECT_EQ(decoded[i].out, decoded[i + 1].out) << names[i / 2];
  }
}

}  // namespace
}  // namespace kopa::kopaqueue
