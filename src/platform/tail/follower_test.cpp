/*
 * Drives a Follower against real files in temporary directories, appending, renaming, removing and
 * truncating between reads. Apart from the stop test, reader and writer are the same thread, so
 * the file's state at each read is known. Short timeouts prove that nothing comes; long ones
 * merely bound a failing run.
 */
#include "platform/tail/follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/subprocess.h"

namespace kopa::platform::tail {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Creates the file if needed, even for an empty text. The stream closes on return, so the bytes
// are in the file before the next read.
void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

class FollowerTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir.path() + "/" + name; }

  // Reads lines until n have come or a read times out.
  std::vector<std::string> Lines(Follower& f, size_t n, std::chrono::nanoseconds timeout = 5s) {
    // The count is tested before reading, so no extra read waits out its timeout once n lines are
    // there.
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < n && f.ReadLine(line, timeout) == Follower::Next::kLine) lines.push_back(line);
    return lines;
  }

  kopa::testing::TempDir dir;
  FollowOptions fast{.poll_interval = 5ms};
};

TEST_F(FollowerTest, WholeLinesOnlyAndAFileThatComesLater) {
  const std::string path = Path("app.log");
  Follower f(path, fast);
  std::string line;
  EXPECT_EQ(f.ReadLine(line, 30ms), Follower::Next::kTimeout) << "no file yet";
  Append(path, "one\ntw");
  EXPECT_EQ(Lines(f, 1), std::vector<std::string>{"one"});
  EXPECT_EQ(f.ReadLine(line, 30ms), Follower::Next::kTimeout) << "a part line waits";
  // Completes "tw" to "two"; the second line feed makes an empty line, which must be delivered
  // too.
  Append(path, "o\n\nthree\n");
  EXPECT_EQ(Lines(f, 3), (std::vector<std::string>{"two", "", "three"}));
  // Timeouts are not errors and leave the stream usable.
  EXPECT_TRUE(f.Err().ok());
}

TEST_F(FollowerTest, LinesOfAnyLength) {
  const std::string path = Path("long.log");
  // 204807 characters exceed three reads of 64 KiB, so the line has to be pieced together in the
  // buffer.
  const std::string longLine(200 * 1024 + 7, 'x');
  Append(path, longLine + "\nshort\n");
  Follower f(path, fast);
  EXPECT_EQ(Lines(f, 2), (std::vector<std::string>{longLine, "short"}));
}

struct RotationCase {
  std::string name;
  // Moves the followed path to a new file after the old one got its last lines.
  std::function<void(const std::string& dir, const std::string& followed)> rotate;
};

TEST_F(FollowerTest, FollowsTheNewFileAfterTheRestOfTheOld) {
  const std::vector<RotationCase> cases = {
      {"renamed away and recreated",
       [](const std::string& d, const std::string& followed) {
         fs::rename(followed, d + "/old.1");
         Append(followed, "");
       }},
      {"removed and recreated",
       [](const std::string&, const std::string& followed) {
         // The follower still holds the removed file open, so its unread lines remain readable.
         fs::remove(followed);
         Append(followed, "");
       }},
      {"link re-pointed, old file removed",
       [](const std::string& d, const std::string& followed) {
         const std::string old = fs::read_symlink(followed);
         fs::remove(followed);
         fs::remove(d + "/" + old);
         Append(d + "/second", "");
         // The relative target is resolved from the link's own directory.
         fs::create_symlink("second", followed);
       }},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    kopa::testing::TempDir d;
    const std::string followed = d.path() + "/app.INFO";
    // The case name selects the setup: only names starting with "link" get a symbolic link as the
    // followed path.
    if (c.name.starts_with("link")) {
      Append(d.path() + "/first", "");
      fs::create_symlink("first", followed);
    }
    Follower f(followed, fast);
    Append(followed, "a1\na2\n");
    // This read makes the follower open the old file; the constructor does not, and without it the
    // rotation would go unnoticed.
    EXPECT_EQ(Lines(f, 2), (std::vector<std::string>{"a1", "a2"}));
    // Written just before the rotation, not yet read; the last line unfinished.
    Append(followed, "a3\na4");
    c.rotate(d.path(), followed);
    Append(followed, "b1\nb2\n");
    // "a4" never got its line feed, yet comes out as a line of its own and is not joined with
    // "b1".
    EXPECT_EQ(Lines(f, 4), (std::vector<std::string>{"a3", "a4", "b1", "b2"}));
  }
}

TEST_F(FollowerTest, AFileCutShorterIsReadAgain) {
  const std::string path = Path("cut.log");
  Append(path, "first line that is long\n");
  Follower f(path, fast);
  EXPECT_EQ(Lines(f, 1), std::vector<std::string>{"first line that is long"});
  // The cut is noticed by size: 24 bytes were read, and the new content has 6. Content of 24 bytes
  // or more would not look cut.
  fs::resize_file(path, 0);
  Append(path, "again\n");
  EXPECT_EQ(Lines(f, 1), std::vector<std::string>{"again"});
}

TEST_F(FollowerTest, StopEndsAWaitingRead) {
  // With a poll interval of 10s, ending within 5s shows that Stop woke the wait and not the next
  // poll.
  Follower f(Path("quiet.log"), {.poll_interval = 10s});
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    f.Stop();
  });
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.ReadLine(line, 60s), Follower::Next::kEnd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  EXPECT_TRUE(f.Err().ok());
}

TEST_F(FollowerTest, AnUnreadableFileEndsTheStream) {
  // A directory can be opened for reading, but reading it fails, so the message names read and not
  // open.
  fs::create_directory(Path("adir"));
  Follower f(Path("adir"), fast);
  std::string line;
  EXPECT_EQ(f.ReadLine(line, 1s), Follower::Next::kEnd);
  EXPECT_EQ(f.Err().Message(), "read " + Path("adir") + ": is a directory") << "as Go's *os.PathError reads";
}

}  // namespace
}  // namespace kopa::platform::tail
