// Bounded polling for a condition that another thread or process brings
// about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kopa::testing {

// Whether condition held within limit, looking every 10 ms.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace kopa::testing
