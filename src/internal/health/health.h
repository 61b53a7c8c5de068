// The process's two health switches, liveness and readiness. Start-up owns
// the one Health of the process and turns them on; the health endpoints read
// them from request threads.
#pragma once

#include <atomic>

namespace kopa::health {

class Health {
 public:
  void SetLivez(bool on);
  bool IsLivez() const;
  void SetReadyz(bool on);
  bool IsReadyz() const;

 private:
  std::atomic<bool> livez_{false};
  std::atomic<bool> readyz_{false};
};

}  // namespace kopa::health
