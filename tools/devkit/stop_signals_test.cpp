#include "stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Atomic, because a signal handler writes it while the test reads it.
std::atomic<int> seen_by_old_handler{0};
void old_handler(int signal) { seen_by_old_handler = signal; }

// The disposition that a StopSignals replaces, here a counting handler, for
// as long as the test lives.
struct OldHandler {
  struct sigaction before_int{}, before_term{};
  OldHandler() {
    struct sigaction counting{};
    counting.sa_handler = old_handler;
    sigemptyset(&counting.sa_mask);
    sigaction(SIGINT, &counting, &before_int);
    sigaction(SIGTERM, &counting, &before_term);
    seen_by_old_handler = 0;
  }
  ~OldHandler() {
    sigaction(SIGINT, &before_int, nullptr);
    sigaction(SIGTERM, &before_term, nullptr);
  }
};

TEST(StopSignals, EachSignalWakesAWaitOnAnotherThreadAsStopped) {
  // Declared outside the loop so that it outlives each StopSignals, which puts this handler back
  // at its end.
  const OldHandler old;
  for (const int signal : {SIGINT, SIGTERM}) {
    // A new one each round: its destructor clears the noted signal, which would otherwise stop the
    // next wait at once.
    const devkit::StopSignals stops;
    int stopped_by = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      try {
        devkit::pause_unless_stopped(30s);
      } catch (const devkit::Stopped& stop) {
        stopped_by = stop.signal;
      }
    });
    // Gives the thread time to start waiting. A signal that came sooner would still wake it, as
    // the byte stays in the pipe.
    std::this_thread::sleep_for(20ms);
    kill(getpid(), signal);
    // The join also makes it sound to read stopped_by, a plain int, afterwards.
    waiter.join();
    EXPECT_EQ(stopped_by, signal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the wait did not wake";
    // Every later wait, and every check, throws too.
    EXPECT_THROW(devkit::pause_unless_stopped(30s), devkit::Stopped);
    EXPECT_THROW(devkit::throw_if_stopped(), devkit::Stopped);
  }
  EXPECT_EQ(seen_by_old_handler, 0) << "a signal that stopped devkit is not raised again";
}

TEST(StopSignals, ASignalThatStoppedNothingGoesToTheOldDispositionAtTheEnd) {
  const OldHandler old;
  {
    const devkit::StopSignals stops;
    devkit::pause_unless_stopped(1ms);
    // raise returns only after the handler has run, so the next check cannot come too early.
    raise(SIGTERM);
    EXPECT_EQ(seen_by_old_handler, 0);
  }
  // The destructor restored the old handler first and then raised the signal again, before the
  // block was left.
  EXPECT_EQ(seen_by_old_handler, SIGTERM);
  devkit::pause_unless_stopped(1ms);  // a plain pause once no StopSignals lives
}

TEST(StopSignals, AForgottenStopWakesNoWaitAndTheNextSignalStopsAgain) {
  const OldHandler old;
  {
    const devkit::StopSignals stops;
    raise(SIGINT);
    EXPECT_THROW(devkit::throw_if_stopped(), devkit::Stopped);
    devkit::forget_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(devkit::pause_unless_stopped(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms) << "the pipe still woke the wait";
    raise(SIGTERM);
    try {
      devkit::pause_unless_stopped(30s);
      ADD_FAILURE() << "the second signal stopped nothing";
    } catch (const devkit::Stopped& stop) {
      EXPECT_EQ(stop.signal, SIGTERM);
    }
  }
  EXPECT_EQ(seen_by_old_handler, 0);
}

}  // namespace
