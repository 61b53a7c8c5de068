#include "kopaqueue/decoded_tasks.h"

#include <functional>
#include <string_view>

#include "kopaqueue/values.h"

namespace kopa::kopaqueue {
namespace {

// Enough for the pages of every queue that many nodes query at once.
constexpr size_t kSharedCapacity = 8192;

}  // namespace

DecodedTask DecodedTasks::Get(const ReadyEntry& entry) {
  size_t hash = std::hash<std::string_view>()(entry.value);
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = slots_.find(entry.key);
    if (it != slots_.end() && it->second.mod_revision == entry.mod_revision && it->second.value_hash == hash) {
      return it->second.decoded;
    }
  }
  // Decoded outside the lock: threads that race here decode twice, which is
  // harmless, instead of queueing behind one decode.
  DecodedTask decoded;
  auto task = Decode(entry.value);
  if (task.ok()) {
    decoded.task = std::move(*task);
  } else {
    decoded.error = task.error();
  }
  std::lock_guard<std::mutex> guard(mu_);
  auto [it, inserted] = slots_.try_emplace(entry.key);
  it->second = Slot{entry.mod_revision, hash, decoded};
  if (inserted) {
    order_.push_back(entry.key);
    while (slots_.size() > capacity_) {
      slots_.erase(order_.front());
      order_.pop_front();
    }
  }
  return decoded;
}

DecodedTasks& SharedDecodedTasks() {
  // Never destroyed: queries may run while the process ends.
  static auto* shared = new DecodedTasks(kSharedCapacity);
  return *shared;
}

}  // namespace kopa::kopaqueue
