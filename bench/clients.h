// Many HTTP/1.1 keep-alive connections to one server, driven by one thread
// with epoll: the fleets of node agents the end-to-end benchmarks play.
// Pollers send their request again as soon as it is answered (long polls);
// idle clients send one request and then keep their connection open.
// Connections come from several loopback addresses, so that tens of
// thousands of them do not run out of source ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kopa::bench {

// Raises this process's file limit (and so its children's) as far as it may
// go; the number of files it may hold then.
inline rlim_t RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised{wanted, wanted};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

class Clients {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };

  explicit Clients(int port) : port_(port) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_fd_, &ev);
    loop_ = std::thread([this] { Run(); });
  }
  ~Clients() {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    loop_.join();
    for (auto& conn : conns_) close(conn->fd);
    close(epoll_);
    close(stop_fd_);
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // count connections that each send request(i) and send it again as soon as
  // it is answered.
  void AddPollers(size_t count, const std::function<Request(size_t)>& request) { Add(count, request, true); }
  // count connections that send request(i) once, read the answer and stay
  // open.
  void AddIdle(size_t count, const std::function<Request(size_t)>& request) { Add(count, request, false); }

  size_t open() const { return open_.load(); }
  // Requests sent and not answered yet.
  size_t waiting() const { return waiting_.load(); }
  uint64_t answers() const { return answers_.load(); }
  // Answers that held a task (a non-empty queue ID).
  uint64_t tasks() const { return tasks_.load(); }
  // When the latest answer, and the latest answer with a task, came.
  std::chrono::steady_clock::time_point last_answer_at() const { return At(last_answer_at_); }
  std::chrono::steady_clock::time_point last_task_at() const { return At(last_task_at_); }
  uint64_t failures() const { return failures_.load(); }

 private:
  struct Conn {
    int fd = -1;
    bool repeat = false;
    bool connected = false;
    bool pending = false;  // a request sent and not answered
    bool lost = false;
    std::string request;  // the whole request text
    size_t sent = 0;
    std::string in;
  };

  // Connects in batches, each when the one before is established, so that
  // the server's listen queue never overflows.
  void Add(size_t count, const std::function<Request(size_t)>& request, bool repeat) {
    constexpr size_t kBatch = 500;
    for (size_t first = 0; first < count; first += kBatch) {
      size_t last = std::min(count, first + kBatch);
      const size_t target = connected_.load() + (last - first);
      for (size_t i = first; i < last; ++i) Connect(request(i), repeat);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (connected_.load() < target) {
        if (std::chrono::steady_clock::now() > until) {
          fprintf(stderr, "clients: only %zu of %zu connected\n", connected_.load(), target);
          exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  void Connect(const Request& request, bool repeat) {
    auto conn = std::make_unique<Conn>();
    conn->repeat = repeat;
    conn->request = request.method + " " + request.path + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                    std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
    conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) {
      perror("clients: socket");
      exit(1);
    }
    int one = 1;
    setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(sources_++ % 32));
    bind(conn->fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(conn->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      perror("clients: connect");
      exit(1);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = conn.get();
    const int fd = conn->fd;
    {
      std::lock_guard<std::mutex> guard(mu_);
      conns_.push_back(std::move(conn));
    }
    ++open_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  static std::chrono::steady_clock::time_point At(const std::atomic<std::chrono::steady_clock::rep>& ticks) {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }

  void Run() {
    epoll_event events[256];
    for (;;) {
      int n = epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* conn = static_cast<Conn*>(events[i].data.ptr);
        if (conn == nullptr) return;
        if (conn->lost) continue;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          Lost(*conn);
          continue;
        }
        if (!conn->connected && (events[i].events & EPOLLOUT)) {
          conn->connected = true;
          conn->pending = true;
          ++connected_;
          ++waiting_;
        }
        if (events[i].events & EPOLLOUT) Send(*conn);
        if (events[i].events & EPOLLIN) Receive(*conn);
      }
    }
  }

  void Send(Conn& conn) {
    while (conn.sent < conn.request.size()) {
      ssize_t n = send(conn.fd, conn.request.data() + conn.sent, conn.request.size() - conn.sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      conn.sent += static_cast<size_t>(n);
    }
  }

  void Receive(Conn& conn) {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(conn.fd, chunk, sizeof chunk, 0);
      if (n == 0) return Lost(conn);
      if (n < 0) break;
      conn.in.append(chunk, static_cast<size_t>(n));
    }
    for (;;) {
      size_t head_end = conn.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      size_t at = conn.in.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) {
        fprintf(stderr, "clients: an answer without Content-Length: %s\n", conn.in.substr(0, head_end).c_str());
        exit(1);
      }
      size_t length = std::stoul(conn.in.substr(at + 16));
      if (conn.in.size() < head_end + 4 + length) return;
      std::string body = conn.in.substr(head_end + 4, length);
      if (conn.in.rfind("HTTP/1.1 200", 0) != 0) ++failures_;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      last_answer_at_ = now;
      if (body.find("\"id\":\"") != std::string::npos && body.find("\"id\":\"\"") == std::string::npos) {
        last_task_at_ = now;
        ++tasks_;
      }
      conn.in.erase(0, head_end + 4 + length);
      ++answers_;
      conn.pending = false;
      --waiting_;
      if (!conn.repeat) continue;
      conn.sent = 0;
      conn.pending = true;
      ++waiting_;
      Send(conn);
    }
  }

  void Lost(Conn& conn) {
    if (conn.lost) return;
    conn.lost = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
    if (conn.pending) --waiting_;
    conn.pending = false;
    conn.repeat = false;
    --open_;
    ++failures_;
  }

  const int port_;
  int epoll_ = -1;
  int stop_fd_ = -1;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  size_t sources_ = 0;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> connected_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> answers_{0};
  std::atomic<uint64_t> tasks_{0};
  std::atomic<std::chrono::steady_clock::rep> last_answer_at_{0};
  std::atomic<std::chrono::steady_clock::rep> last_task_at_{0};
  std::atomic<uint64_t> failures_{0};
  std::thread loop_;
};

}  // namespace kopa::bench
