// A loopback TCP proxy for tests that need a connection to the store to break
// and stay broken while the store itself goes on.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kopa::platform::etcd::testing {

class TcpProxy {
 public:
  // Forwards 127.0.0.1:<free port> to 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes every connection and refuses new ones until Restore.
  void Cut();
  void Restore();
  // Connections forwarded so far.
  int accepted() const { return accepted_; }

 private:
  void Run();
  bool Listen();

  const int port_;
  const int target_port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  int listen_fd_ = -1;
  std::vector<std::pair<int, int>> pairs_;  // (client, upstream), owned by Run
  std::atomic<int> applied_{0};             // Cut/Restore wait until Run applied them
  std::atomic<int> requested_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace kopa::platform::etcd::testing
