// Follows a growing text file by polling, line by line, from its beginning:
// the file need not exist yet, and when the path comes to name another file
// (rotated, replaced, a symbolic link re-pointed) the rest of the old file is
// read first and the new one is then followed from its beginning. A file cut
// shorter is read again from its beginning. Lines have no length limit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/base/error.h"

namespace kopa::platform::tail {

struct FollowOptions {
  // How often the file is looked at while nothing new has come.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(250);
};

class Follower {
 public:
  enum class Next {
    kLine,     // a whole line, without its line feed
    kTimeout,  // no new line within the timeout
    kEnd,      // stopped, or the file cannot be read (Err)
  };

  explicit Follower(std::string path, FollowOptions options = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Waits at most timeout for the next line. One thread reads.
  Next ReadLine(std::string& line, std::chrono::nanoseconds timeout);
  // Ends the stream; a waiting ReadLine returns kEnd. Any thread.
  void Stop();
  // Why the stream ended; ok while it runs and after Stop.
  const Error& Err() const { return err_; }

 private:
  bool TakeLine(std::string& line);
  // Opens the path when it exists; false while it does not.
  bool TryOpen();
  // Reads what is there; false at the end of the file.
  bool ReadMore();
  // Checks whether the path names another file now, or the file shrank, and
  // moves over; true when there may be something new to read.
  bool FollowReplacement();
  void Close();

  std::string path_;
  FollowOptions options_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string buf_;
  size_t start_ = 0;  // where the unread part of buf_ begins
  Error err_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kopa::platform::tail
