#include "kopaqueue/background.h"

#include <atomic>
#include <memory>

#include "utils/worker_pool.h"

namespace kopa::kopaqueue {
namespace {

constexpr int kThreads = 2;
constexpr int kMaxBacklog = 1000;

}  // namespace

void RunInBackground(std::function<void()> job) {
  // Never destroyed: the workers may still be busy when the process ends.
  static auto* pool = new utils::WorkerPool(kThreads);
  static std::atomic<int> backlog{0};
  if (backlog.fetch_add(1) >= kMaxBacklog) {
    backlog.fetch_sub(1);
    job();
    return;
  }
  pool->Submit([job = std::move(job)] {
    job();
    backlog.fetch_sub(1);
  });
}

}  // namespace kopa::kopaqueue
