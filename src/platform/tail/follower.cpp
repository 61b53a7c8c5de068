/*
 * ReadLine drives everything in a loop: it hands out a line already in buf_, else opens the file,
 * reads more, or checks whether the path was replaced or cut, and sleeps when none of that helps.
 * Buffered lines go out before a stored error ends the stream. File and buffer state belong to the
 * one reading thread; Stop shares just the flag, mutex and condition variable with it.
 */
#include "platform/tail/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errno_text.h"

namespace kopa::platform::tail {

namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

Follower::Follower(std::string path, FollowOptions options) : path_(std::move(path)), options_(options) {}

Follower::~Follower() { Close(); }

void Follower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Follower::Stop() {
  {
    // Setting the flag under the mutex keeps it from falling between the waiter's test and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

bool Follower::TakeLine(std::string& line) {
  const size_t end = buf_.find('\n', start_);
  if (end == std::string::npos) {
    // Moving the rest down waits until half the buffer is used up, which keeps the copying small.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    return false;
  }
  line.assign(buf_, start_, end - start_);
  start_ = end + 1;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return true;
}

bool Follower::TryOpen() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file still to come, or a link that points nowhere yet.
    if (errno != ENOENT && errno != ENOTDIR) err_ = PathError("open", path_, errno);
    return false;
  }
  struct stat st;
  // Asks the descriptor, not the path, so the identity is that of the file actually opened.
  if (::fstat(fd, &st) != 0) {
    err_ = PathError("stat", path_, errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  return true;
}

bool Follower::ReadMore() {
  const size_t size = buf_.size();
  buf_.resize(size + kReadSize);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + size, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err_ = PathError("read", path_, errno);
    // With n at 0 the resize below removes the unused space again.
    n = 0;
  }
  buf_.resize(size + static_cast<size_t>(n));
  offset_ += n;
  return n > 0;
}

bool Follower::FollowReplacement() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return false;  // between a rotation's steps: keep the old file
  if (st.st_dev == dev_ && st.st_ino == ino_) {
    if (st.st_size >= offset_) return false;
    // Cut shorter: start over, dropping a part line of the old content.
    (void)::lseek(fd_, 0, SEEK_SET);
    offset_ = 0;
    // Drops the unread tail, which would otherwise be glued to the new content.
    buf_.erase(start_);
    return true;
  }
  // Another file now: the rest of the old one first, its last part line
  // counting as a line.
  while (ReadMore()) {
  }
  if (buf_.size() > start_ && buf_.back() != '\n') buf_.push_back('\n');
  Close();
  return true;
}

Follower::Next Follower::ReadLine(std::string& line, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stopped_.load()) return Next::kEnd;
    if (TakeLine(line)) return Next::kLine;
    if (!err_.ok()) return Next::kEnd;
    if (fd_ < 0 && !TryOpen()) {
      if (!err_.ok()) return Next::kEnd;
    } else if (ReadMore() || FollowReplacement()) {
      continue;
    } else if (!err_.ok()) {
      return Next::kEnd;
    }
    // Reached with no file or nothing new; a zero timeout still gets one full attempt.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Next::kTimeout;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::min<std::chrono::nanoseconds>(options_.poll_interval, deadline - now),
                 [&] { return stopped_.load(); });
  }
}

}  // namespace kopa::platform::tail
