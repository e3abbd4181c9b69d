#pragma once
// A FIFO where the runner expects a file, and a watch on it that a test calls
// while the runner runs (RunnerTest::run's `while_running`): once `patience`
// has passed, it opens the FIFO for writing if a reader waits on it, which
// ends that wait, and remembers that the runner was held up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace e2e {

class FifoWatch {
 public:
  FifoWatch(const std::filesystem::path& path, std::chrono::seconds patience)
      : path_(path), deadline_(std::chrono::steady_clock::now() + patience) {
    made_ = mkfifo(path.c_str(), 0600) == 0;
  }

  bool made() const { return made_; }
  bool held_up_the_runner() const { return held_up_; }

  void operator()() {
    if (std::chrono::steady_clock::now() < deadline_) return;
    // Without a reader the open fails at once (ENXIO) and nothing changes.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    held_up_ = true;
    close(fd);
  }

 private:
  std::filesystem::path path_;
  std::chrono::steady_clock::time_point deadline_;
  bool made_ = false;
  bool held_up_ = false;
};

}  // namespace e2e
