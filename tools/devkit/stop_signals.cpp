#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "refused.h"

namespace devkit {
namespace {

// The handler's whole state: lock-free, so that it may touch it.
std::atomic<int> noted_signal{0};
std::atomic<bool> stop_thrown{false};
int stop_pipe[2] = {-1, -1};  // [0] read by the waits, [1] written by the handler
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void note_stop(int signal) {
  const int saved_errno = errno;
  noted_signal = signal;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);  // a full pipe already wakes every wait
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Refused("cannot make a pipe for stop signals: " + std::string(std::strerror(errno)));
  }
  stop_thrown = false;
  struct sigaction stop{};
  stop.sa_handler = note_stop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, &old_interrupt_);
  sigaction(SIGTERM, &stop, &old_terminate_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_interrupt_, nullptr);
  sigaction(SIGTERM, &old_terminate_, nullptr);
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  stop_pipe[0] = stop_pipe[1] = -1;
  const int unheeded = stop_thrown ? 0 : noted_signal.load();
  noted_signal = 0;
  if (unheeded != 0) raise(unheeded);
}

void throw_if_stopped() {
  if (const int signal = noted_signal) {
    stop_thrown = true;
    throw Stopped{signal};
  }
}

void forget_stop() {
  // The signal first: one that comes while the pipe drains is noted again.
  noted_signal = 0;
  stop_thrown = false;
  char bytes[64];
  while (stop_pipe[0] >= 0 && read(stop_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

void pause_unless_stopped(std::chrono::milliseconds pause, int wake) {
  pollfd waits[2] = {{stop_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};  // a descriptor of -1 is passed over
  poll(waits, 2, static_cast<int>(pause.count()));
  throw_if_stopped();
}

}  // namespace devkit
