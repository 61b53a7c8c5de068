// Requests and responses of the etcd v3 API as plain values. Keys and values
// are byte strings held in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kopa::platform::etcd {

// The end of the range of every key that starts with prefix: the prefix with
// its last byte below 0xFF increased by one and the bytes after it dropped.
// A prefix without such a byte (empty, or all 0xFF) ranges to the end of the
// key space, written "\0".
std::string PrefixRangeEnd(std::string_view prefix);

struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;  // the store's revision when the request was served
  uint64_t raft_term = 0;
};

struct KeyValue {
  std::string key{};
  std::string value{};
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;  // writes since the key was created; 1 after the first
  int64_t lease = 0;    // 0 when the key has no lease
};

enum class SortOrder { kNone, kAscend, kDescend };
enum class SortTarget { kKey, kVersion, kCreate, kMod, kValue };

// A read of one key or of the range [key, range_end).
struct RangeRequest {
  std::string key{};
  std::string range_end{};  // empty: the one key; "\0": every key >= key
  int64_t limit = 0;        // 0: no limit
  int64_t revision = 0;     // 0: the newest revision
  // Keys come back in ascending key order anyway: an ascending sort by key is
  // sent as no sort, because the server drops the limit for any explicit sort.
  SortOrder sort_order = SortOrder::kNone;
  SortTarget sort_target = SortTarget::kKey;
  bool serializable = false;  // served by the member locally, without quorum
  bool keys_only = false;
  bool count_only = false;
  int64_t max_create_revision = 0;  // 0: no filter

  static RangeRequest Key(std::string key);
  // Every key that starts with prefix; the empty prefix selects every key.
  static RangeRequest Prefix(std::string_view prefix);
  // key and every key after it.
  static RangeRequest FromKey(std::string key);
};

struct PutRequest {
  std::string key{};
  std::string value{};
  int64_t lease = 0;     // 0: no lease
  bool prev_kv = false;  // return the previous key-value pair
};

struct DeleteRequest {
  std::string key{};
  std::string range_end{};  // as in RangeRequest
  bool prev_kv = false;

  static DeleteRequest Key(std::string key);
  static DeleteRequest Prefix(std::string_view prefix);
};

enum class CompareResult { kEqual, kGreater, kLess, kNotEqual };

// One condition of a transaction: key's target <result> operand. An absent
// key has version, create and mod revision 0; a value comparison on an absent
// key is false. With a range_end the condition must hold for every key of
// [key, range_end); an empty range compares as one absent key.
struct Compare {
  enum class Target { kVersion, kCreate, kMod, kValue };

  std::string key{};
  Target target = Target::kVersion;
  CompareResult result = CompareResult::kEqual;
  int64_t number = 0;   // for kVersion, kCreate and kMod
  std::string value{};  // for kValue
  std::string range_end{};  // empty: the one key

  static Compare Version(std::string key, CompareResult result, int64_t version);
  static Compare CreateRevision(std::string key, CompareResult result, int64_t revision);
  static Compare ModRevision(std::string key, CompareResult result, int64_t revision);
  static Compare Value(std::string key, CompareResult result, std::string value);
};

using Op = std::variant<RangeRequest, PutRequest, DeleteRequest>;

// If every compare holds, run success, otherwise failure; atomically.
struct TxnRequest {
  std::vector<Compare> compare{};
  std::vector<Op> success{};
  std::vector<Op> failure{};
};

struct RangeResponse {
  ResponseHeader header;
  std::vector<KeyValue> kvs{};
  bool more = false;  // more keys in the range beyond the limit
  int64_t count = 0;  // keys in the whole range, whatever the limit
};

struct PutResponse {
  ResponseHeader header;
  std::optional<KeyValue> prev_kv{};
};

struct DeleteResponse {
  ResponseHeader header;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs{};
};

// One response per op of the branch that ran, in op order.
using OpResponse = std::variant<RangeResponse, PutResponse, DeleteResponse>;

struct TxnResponse {
  ResponseHeader header;
  bool succeeded = false;  // true when the compares held and success ran
  std::vector<OpResponse> responses{};
};

struct LeaseGrantResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds granted
};

struct LeaseRevokeResponse {
  ResponseHeader header;
};

struct LeaseKeepAliveResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds, renewed to the full granted time to live
};

struct LeaseTimeToLiveResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds left; -1 when the lease has expired
  int64_t granted_ttl = 0;
  std::vector<std::string> keys{};  // only when asked for
};

struct StatusResponse {
  ResponseHeader header;
  std::string version{};
  int64_t db_size = 0;
  uint64_t leader = 0;
  uint64_t raft_index = 0;
  uint64_t raft_term = 0;
  uint64_t raft_applied_index = 0;
  std::vector<std::string> errors{};
  int64_t db_size_in_use = 0;
  bool is_learner = false;
};

struct Member {
  uint64_t id = 0;
  std::string name{};
  std::vector<std::string> peer_urls{};
  std::vector<std::string> client_urls{};
  bool is_learner = false;
};

enum class AlarmType { kNone = 0, kNoSpace = 1, kCorrupt = 2 };

struct AlarmMember {
  uint64_t member_id = 0;
  AlarmType alarm = AlarmType::kNone;
};

struct MemberListResponse {
  ResponseHeader header;
  std::vector<Member> members{};
};

enum class EventType { kPut, kDelete };

struct Event {
  EventType type = EventType::kPut;
  KeyValue kv;  // for a delete: the key and the deletion's mod revision
  std::optional<KeyValue> prev_kv{};
};

// A watch of one key or of [key, range_end), from start_revision (0: changes
// after the watch is made).
struct WatchRequest {
  std::string key{};
  std::string range_end{};
  int64_t start_revision = 0;
  bool prev_kv = false;

  static WatchRequest Key(std::string key);
  static WatchRequest Prefix(std::string_view prefix);
};

// One batch of events of one watch, in revision order.
struct WatchResponse {
  ResponseHeader header;
  std::vector<Event> events{};
};

}  // namespace kopa::platform::etcd
