/*
 * Builds etcd requests and compare conditions from keys and prefixes. The prefix builders share
 * two helpers that turn a prefix into a start key and an exclusive end, and fields not set here
 * keep their defaults from the header.
 */
#include "platform/etcd/types.h"

namespace kopa::platform::etcd {
namespace {

// The first key of a prefix range: the empty prefix cannot be sent as key "".
std::string PrefixStart(std::string_view prefix) { return prefix.empty() ? std::string(1, '\0') : std::string(prefix); }

}  // namespace

// Scans from the last byte backwards: "ab" gives "ac", "a\xFF" gives "b", and "\xFF" falls through
// to the single zero byte.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    // Without the unsigned cast, 0xFF would be -1 where char is signed and would pass the test
    // below.
    auto byte = static_cast<unsigned char>(end[i - 1]);
    if (byte < 0xFF) {
      end[i - 1] = static_cast<char>(byte + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');
}

RangeRequest RangeRequest::Key(std::string key) {
  RangeRequest r;
  r.key = std::move(key);
  return r;
}

RangeRequest RangeRequest::Prefix(std::string_view prefix) {
  RangeRequest r;
  r.key = PrefixStart(prefix);
  r.range_end = PrefixRangeEnd(prefix);
  return r;
}

RangeRequest RangeRequest::FromKey(std::string key) {
  RangeRequest r;
  // The length is explicit because a "\0" literal would convert to an empty string.
  r.key = key.empty() ? std::string(1, '\0') : std::move(key);
  r.range_end = std::string(1, '\0');
  return r;
}

DeleteRequest DeleteRequest::Key(std::string key) {
  DeleteRequest r;
  r.key = std::move(key);
  return r;
}

// An empty prefix deletes every key in the store.
DeleteRequest DeleteRequest::Prefix(std::string_view prefix) {
  DeleteRequest r;
  r.key = PrefixStart(prefix);
  r.range_end = PrefixRangeEnd(prefix);
  return r;
}

// range_end is left out of the initializer in these four builders, so it stays empty and the
// condition covers one key.
Compare Compare::Version(std::string key, CompareResult result, int64_t version) {
  return Compare{std::move(key), Target::kVersion, result, version, {}};
}

Compare Compare::CreateRevision(std::string key, CompareResult result, int64_t revision) {
  return Compare{std::move(key), Target::kCreate, result, revision, {}};
}

Compare Compare::ModRevision(std::string key, CompareResult result, int64_t revision) {
  return Compare{std::move(key), Target::kMod, result, revision, {}};
}

// number is only a 0 placeholder here; the operand travels in value.
Compare Compare::Value(std::string key, CompareResult result, std::string value) {
  return Compare{std::move(key), Target::kValue, result, 0, std::move(value)};
}

WatchRequest WatchRequest::Key(std::string key) {
  WatchRequest r;
  r.key = std::move(key);
  return r;
}

WatchRequest WatchRequest::Prefix(std::string_view prefix) {
  WatchRequest r;
  r.key = PrefixStart(prefix);
  r.range_end = PrefixRangeEnd(prefix);
  return r;
}

}  // namespace kopa::platform::etcd
