/*
 * Forwards bytes between clients and a target port from a single thread running a poll loop. Once
 * that thread is started it alone touches the sockets; the constructor opens the listener before
 * it starts and the destructor closes what is left after joining it. Cut and Restore only set a
 * flag and raise a request counter, then wait until the loop reports that count as applied.
 */
#include "platform/etcd/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "support/subprocess.h"

namespace kopa::platform::etcd::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a write to a
// closed peer into an error instead of a SIGPIPE that would kill the test process.
bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : port_(kopa::testing::FreePort()), target_port_(target_port) {
  // Listening before the thread starts lets clients connect as soon as the constructor returns.
  // After a failure listen_fd_ is -1, and Run tries again on each uncut pass.
  if (!Listen()) std::perror("proxy listen");
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  thread_.join();
  for (auto [a, b] : pairs_) {
    ::close(a);
    ::close(b);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Run calls this again after a cut, on the same port_, so the endpoint stays valid. SO_REUSEADDR
// allows that bind while old connections are still in TIME_WAIT.
bool TcpProxy::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  return true;
}

void TcpProxy::Cut() {
  // The flag must change before the counter is raised, because Run reads them in the opposite
  // order.
  cut_ = true;
  int wanted = ++requested_;
  while (applied_ < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void TcpProxy::Restore() {
  cut_ = false;
  int wanted = ++requested_;
  while (applied_ < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void TcpProxy::Run() {
  char buffer[64 * 1024];
  while (!stop_) {
    // Read before cut_: a request arriving after this line gets a higher number and is not
    // reported as applied until a later pass has acted on it.
    int wanted = requested_;
    if (cut_) {
      for (auto [a, b] : pairs_) {
        ::close(a);
        ::close(b);
      }
      pairs_.clear();
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
    } else if (listen_fd_ < 0) {
      Listen();
    }
    applied_ = wanted;

    std::vector<pollfd> fds;
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    for (auto [a, b] : pairs_) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    // With a listener, fds[0] is the listener and pair i sits at 1 + 2i and 2 + 2i; without one,
    // pairs start at 0.
    const size_t first_pair = listen_fd_ >= 0 ? 1 : 0;
    std::vector<std::pair<int, int>> alive;
    if (listen_fd_ >= 0 && (fds[0].revents & POLLIN)) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target = Loopback(target_port_);
      if (client >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        // Goes into alive, not pairs_, because the new pair has no entry in fds this round and the
        // loop below indexes fds by position in pairs_.
        alive.emplace_back(client, upstream);
        ++accepted_;
      } else {
        if (client >= 0) ::close(client);
        ::close(upstream);
      }
    }
    for (size_t i = 0; i < pairs_.size(); ++i) {
      auto [a, b] = pairs_[i];
      bool open = true;
      for (auto [from, to, revents] :
           {std::tuple{a, b, fds[first_pair + 2 * i].revents}, std::tuple{b, a, fds[first_pair + 2 * i + 1].revents}}) {
        // Hang-ups and errors are read too, so that recv reports them and the pair gets closed.
        if (!open || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of stream (n == 0), a read error or a failed write in either direction closes both
        // sockets of the pair.
        open = n > 0 && WriteAll(to, buffer, n);
      }
      if (open) {
        alive.emplace_back(a, b);
      } else {
        ::close(a);
        ::close(b);
      }
    }
    pairs_.swap(alive);
  }
}

}  // namespace kopa::platform::etcd::testing
