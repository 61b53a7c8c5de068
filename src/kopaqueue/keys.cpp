/*
 * Builds store keys and queue IDs from their parts and parses them back. Both parsers split at
 * every slash and insist on an exact number of parts, so a slash inside a name or task ID would
 * make the key unreadable; CheckKeyElement exists to refuse such texts beforehand. Parse failures
 * are MalformedKeyError, while a refused element is a plain error.
 */
#include "kopaqueue/keys.h"

#include <vector>

#include "platform/gotext/print.h"
#include "platform/gotext/strconv.h"

namespace kopa::kopaqueue {
namespace {

// Empty parts are kept, so "a//b" gives three parts and an empty text gives one. The parts are
// views into text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Go's strconv.ParseUint(text, 10, 64): digits only, no sign.
bool ParsePriority(std::string_view text, uint64_t& out) {
  auto parsed = gotext::ParseUint(text, 10, 64);
  if (!parsed.ok()) return false;
  out = *parsed;
  return true;
}

Error Malformed(std::string_view format, std::string_view text) {
  return MakeError<MalformedKeyError>(gotext::Sprintf(format, text));
}

}  // namespace

QueueKey newQueueKey(std::string queueName, std::string state, uint64_t priority, std::string taskID) {
  return QueueKey{std::move(queueName), std::move(state), priority, std::move(taskID)};
}

// The padding makes byte order follow number order up to 9999: 0005 sorts before 0010, whereas a
// bare 10 would sort before 5.
std::string QueueKey::getKey() const {
  return gotext::Sprintf("%s/%s/%s/%04d/%s", "queue", QueueName, State, Priority, TaskID);
}

// The priority is not padded here, but parsing reads 5 and 0005 as the same number, so an ID still
// leads back to the padded key.
std::string QueueKey::getQueueID() const { return gotext::Sprintf("%s/%v/%s", State, Priority, TaskID); }

Result<QueueKey> queueKeyfromString(std::string_view key) {
  auto parts = Split(key, '/');
  if (parts.size() != 5) return Malformed("could not understand key %v", key);
  uint64_t priority = 0;
  if (!ParsePriority(parts[3], priority)) return Malformed("could not understand priority for key %v", key);
  return newQueueKey(std::string(parts[1]), std::string(parts[2]), priority, std::string(parts[4]));
}

Result<QueueKey> queueKeyFromQueueID(std::string_view queueName, std::string_view id) {
  auto parts = Split(id, '/');
  if (parts.size() != 3) return Malformed("could not understand key %v", id);
  uint64_t priority = 0;
  if (!ParsePriority(parts[1], priority)) return Malformed("could not understand priority for key %v", id);
  return newQueueKey(std::string(queueName), std::string(parts[0]), priority, std::string(parts[2]));
}

Result<std::vector<std::string>> TaskKeysInEveryState(std::string_view queueName, std::string_view id) {
  auto key = queueKeyFromQueueID(queueName, id);
  if (!key.ok()) return key.error();
  std::vector<std::string> keys;
  // The state in the given ID is overwritten, so ready/5/abc and reserved/5/abc yield the same two
  // keys.
  for (std::string_view state : {kReady, kReserved}) {
    key->State = std::string(state);
    keys.push_back(key->getKey());
  }
  return keys;
}

std::string QueuePrefix(std::string_view queueName) { return gotext::Sprintf("%s/%s/", "queue", queueName); }

std::string StatePrefix(std::string_view queueName, std::string_view state) {
  return gotext::Sprintf("%s/%s/%s", "queue", queueName, state);
}

Error CheckKeyElement(std::string_view kind, std::string_view text) {
  std::string_view problem;
  if (text.empty()) {
    problem = "it must not be empty";
  } else if (text.find('/') != std::string_view::npos) {
    problem = "it must not contain \"/\"";
  } else if (text == "." || text == "..") {
    problem = "it must not be \".\" or \"..\"";
  } else {
    return Error();
  }
  return NewError(gotext::Sprintf("invalid %s %q: %s", kind, text, problem));
}

bool IsTakenForGood(std::string_view queueID) {
  // The length test comes first because it keeps the index in range. The slash test makes the
  // whole first element match: ready/5/abc passes, while a bare "ready" or readyx/5/abc does not.
  return queueID.size() > kReady.size() && queueID.starts_with(kReady) && queueID[kReady.size()] == '/';
}

}  // namespace kopa::kopaqueue
