#include "guard.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform.h"
#include "watched_writes.h"

namespace {

using Clock = std::chrono::steady_clock;

class Guard : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_faults(); }
};

// A store into reserved but never committed memory, as firmware that runs
// past its committed area makes.
void write_to(void* address) { *static_cast<volatile int*>(address) = 1; }

void leave_early(void* reached) {
  *static_cast<bool*>(reached) = true;
  platform::leave_guarded();
}

void finish(void* reached) { *static_cast<bool*>(reached) = true; }

void set_direction_flag_and_leave(void*) {
  __asm__ volatile("std");
  platform::leave_guarded();
}

bool direction_flag_set() {
  std::uintptr_t flags = 0;
  __asm__ volatile("pushf\n\tpop %0" : "=r"(flags));
  return (flags & 0x400) != 0;
}

void breakpoint(void*) { __asm__ volatile("int3"); }

// An exception raised by a library the body calls, the way its platform
// raises one: a signal to the thread, or RaiseException with a code of its own.
void raise_exception(void*) {
#if defined(_WIN32)
  RaiseException(0xE0000001u, 0, 0, nullptr);
#else
  raise(SIGBUS);
#endif
}

// Firmware that starts a thread of its own, which faults while the guarded
// call waits for it.
void fault_on_another_thread(void* uncommitted) { std::thread(write_to, uncommitted).join(); }

TEST_F(Guard, GuardedCallsSurviveFaultsAndEarlyExits) {
  const std::uint32_t reserved = platform::reserve(platform::page_size());
  ASSERT_NE(reserved, 0u);
  void* const uncommitted = platform::to_pointer(reserved);
  EXPECT_FALSE(platform::run_guarded(write_to, uncommitted));
  bool reached = false;
  EXPECT_FALSE(platform::run_guarded(leave_early, &reached));
  EXPECT_TRUE(reached);
  reached = false;
  EXPECT_TRUE(platform::run_guarded(finish, &reached));
  EXPECT_TRUE(reached);
  EXPECT_FALSE(platform::run_guarded(write_to, uncommitted)) << "the guard works more than once";
  EXPECT_TRUE(platform::release(reserved));
  EXPECT_FALSE(platform::run_guarded(set_direction_flag_and_leave, nullptr));
  EXPECT_FALSE(direction_flag_set()) << "code left in the middle may have set the direction flag";
}

void divide_by_zero(void*) {
  __asm__ volatile("xorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
}

void invalid_instruction(void*) { __asm__ volatile("ud2"); }

// Whatever ends a guarded call, the guard says what it was, with the
// registers where the processor was.
TEST_F(Guard, GuardedCallsRecordWhatEndedThem) {
  const std::uint32_t reserved = platform::reserve(platform::page_size());
  ASSERT_NE(reserved, 0u);
  struct Case {
    const char* name;
    void (*body)(void*);
    platform::FaultKind kind;
  };
  const Case cases[] = {
      {"store into uncommitted memory", write_to, platform::FaultKind::access_violation},
      {"division by zero", divide_by_zero, platform::FaultKind::divide_by_zero},
      {"ud2", invalid_instruction, platform::FaultKind::illegal_instruction},
      {"int3", breakpoint, platform::FaultKind::breakpoint},
      {"the runner's error", leave_early, platform::FaultKind::runner_error},
      {"an exception raised by a library", raise_exception, platform::FaultKind::raised},
  };
  bool reached = false;
  for (const Case& c : cases) {
    void* const context = c.body == write_to ? static_cast<void*>(platform::to_pointer(reserved)) : &reached;
#if defined(_WIN32) && !defined(__i386__)
    if (c.kind == platform::FaultKind::raised) continue;  // the 64-bit test build's vectored guard leaves them
#endif
    EXPECT_FALSE(platform::run_guarded(c.body, context)) << c.name;
    const platform::GuardedFault fault = platform::last_guarded_fault();
    EXPECT_EQ(fault.kind, c.kind) << c.name;
    EXPECT_EQ(fault.has_registers, c.kind != platform::FaultKind::runner_error) << c.name;
  }
  EXPECT_FALSE(platform::run_guarded(write_to, platform::to_pointer(reserved)));
  const platform::GuardedFault fault = platform::last_guarded_fault();
  EXPECT_EQ(fault.address, reserved);
  EXPECT_EQ(fault.access, platform::MemoryAccess::write);
  EXPECT_NE(fault.registers.esp, 0u);
  EXPECT_TRUE(platform::run_guarded(finish, &reached)) << "the guard is whole after them";
  EXPECT_EQ(platform::last_guarded_fault().kind, platform::FaultKind::none);
  EXPECT_TRUE(platform::release(reserved));
}

using GuardDeathTest = Guard;

TEST_F(GuardDeathTest, AFaultOnAnotherThreadEndsTheProcessInsteadOfTheGuardedCall) {
  const std::uint32_t reserved = platform::reserve(platform::page_size());
  ASSERT_NE(reserved, 0u);
  void* const uncommitted = platform::to_pointer(reserved);
  EXPECT_EXIT(
      {
        platform::run_guarded(fault_on_another_thread, uncommitted);
        std::fprintf(stderr, "the guarded call came back\n");
        std::exit(0);
      },
      [](int status) { return status != 0; }, "devrunner: unhandled .* on thread ");
  EXPECT_TRUE(platform::release(reserved));
}

// Machine code in a page of its own, committed read/write/execute below
// 4 GiB as the device's code area is: the only code the timer may stop.
class FirmwareCode {
 public:
  FirmwareCode() {
    base_ = platform::reserve(platform::page_size());
    if (base_ != 0 && !platform::commit(base_, platform::page_size(), platform::Access::read_write_execute)) base_ = 0;
  }
  ~FirmwareCode() {
    if (base_ != 0) platform::release(base_);
  }
  FirmwareCode(const FirmwareCode&) = delete;
  FirmwareCode& operator=(const FirmwareCode&) = delete;

  bool ready() const { return base_ != 0; }
  std::uint32_t begin() const { return base_; }
  std::uint32_t end() const { return base_ + platform::page_size(); }
  platform::GuardTimer timer(std::uint32_t timeout_ms) const { return {timeout_ms, begin(), end()}; }

  // jmp $: spins in its own code for ever.
  void spin() { place({0xEB, 0xFE}); }
  // Calls `callback()` over and over, the way firmware calls a library.
  void call_over_and_over(void (*callback)()) {
    const auto target = reinterpret_cast<std::uintptr_t>(callback);
    std::vector<std::uint8_t> code;
    if (sizeof(void*) == 8) {
      // sub rsp, 40 (the stack aligned and the callee's shadow space), then
      // movabs rax, target; call rax; jmp back to the movabs.
      code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};
      for (int i = 0; i < 8; ++i) code.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
      code.insert(code.end(), {0xFF, 0xD0, 0xEB, 0xF2});
    } else {
      // mov eax, target; call eax; jmp back to the mov.
      code = {0xB8};
      for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
      code.insert(code.end(), {0xFF, 0xD0, 0xEB, 0xF7});
    }
    place(code);
  }

  static void run(void* code) { reinterpret_cast<void (*)()>(code)(); }
  void* entry() const { return platform::to_pointer(base_); }

 private:
  void place(const std::vector<std::uint8_t>& code) { std::memcpy(platform::to_pointer(base_), code.data(), code.size()); }
  std::uint32_t base_ = 0;
};

TEST_F(Guard, ABodyPastItsTimeoutIsStoppedInItsOwnCode) {
  FirmwareCode code;
  ASSERT_TRUE(code.ready());
  code.spin();
  EXPECT_FALSE(platform::run_guarded(FirmwareCode::run, code.entry(), code.timer(100)));
  const platform::GuardedFault fault = platform::last_guarded_fault();
  EXPECT_EQ(fault.kind, platform::FaultKind::timed_out);
  EXPECT_TRUE(fault.has_registers);
  EXPECT_EQ(fault.registers.eip, code.begin()) << "stopped in the loop";
  bool reached = false;
  EXPECT_TRUE(platform::run_guarded(finish, &reached, code.timer(10000))) << "a body within its time";
  EXPECT_TRUE(reached);
}

// What the firmware's library calls do: runs of the body outside its own
// code, counted, so that a test sees whether one was cut short.
volatile int calls_entered = 0;
volatile int calls_left = 0;

void spend_outside() {
  calls_entered = calls_entered + 1;
  const auto until = Clock::now() + std::chrono::milliseconds(30);
  while (Clock::now() < until) {
  }
  calls_left = calls_left + 1;
}

// Stopped inside a library call, a body would leave its locks held: the
// timer lets the call finish and stops the body as it comes back.
TEST_F(Guard, TheTimerNeverStopsABodyOutsideItsOwnCode) {
  FirmwareCode code;
  ASSERT_TRUE(code.ready());
  code.call_over_and_over(spend_outside);
  calls_entered = 0;
  calls_left = 0;
  EXPECT_FALSE(platform::run_guarded(FirmwareCode::run, code.entry(), code.timer(100)));
  const platform::GuardedFault fault = platform::last_guarded_fault();
  EXPECT_EQ(fault.kind, platform::FaultKind::timed_out);
  EXPECT_GE(fault.registers.eip, code.begin());
  EXPECT_LT(fault.registers.eip, code.end());
  EXPECT_GT(calls_entered, 0);
  EXPECT_EQ(calls_entered, calls_left) << "no call was stopped half-way";
  code.spin();
  EXPECT_FALSE(platform::run_guarded(FirmwareCode::run, code.entry(), code.timer(50)))
      << "the code is executable again for the next call";
  EXPECT_EQ(platform::last_guarded_fault().kind, platform::FaultKind::timed_out);
}

void spin_outside_for_ever() {
  for (volatile int forever = 1; forever != 0;) {
  }
}

TEST_F(GuardDeathTest, ABodyThatNeverComesBackEndsTheProcessAtOnce) {
  FirmwareCode code;
  ASSERT_TRUE(code.ready());
  code.call_over_and_over(spin_outside_for_ever);
  platform::GuardTimer timer = code.timer(100);
  timer.unstoppable_line = "the body could not be stopped\n";
  EXPECT_EXIT(platform::run_guarded(FirmwareCode::run, code.entry(), timer), ::testing::ExitedWithCode(1),
              "the body could not be stopped");
  timer.unstoppable_exit_code = 5;
  EXPECT_EXIT(platform::run_guarded(FirmwareCode::run, code.entry(), timer), ::testing::ExitedWithCode(5),
              "the body could not be stopped");
}

// A body that faults after its time, while outside the code the timer may
// stop, is reported as that fault: the timer never turns it into another.
void fault_late(void* uncommitted) {
  const auto until = Clock::now() + std::chrono::milliseconds(150);
  while (Clock::now() < until) {
  }
  write_to(uncommitted);
}

TEST_F(Guard, AFaultAfterTheDeadlineIsReportedAsThatFault) {
  FirmwareCode code;
  ASSERT_TRUE(code.ready());
  const std::uint32_t reserved = platform::reserve(platform::page_size());
  ASSERT_NE(reserved, 0u);
  EXPECT_FALSE(platform::run_guarded(fault_late, platform::to_pointer(reserved), code.timer(50)));
  const platform::GuardedFault fault = platform::last_guarded_fault();
  EXPECT_EQ(fault.kind, platform::FaultKind::access_violation);
  EXPECT_EQ(fault.address, reserved);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool reached = false;
  EXPECT_TRUE(platform::run_guarded(finish, &reached)) << "no late timer comes back to the call that ended";
  EXPECT_TRUE(platform::release(reserved));
}

TEST_F(Guard, ATimerThatCannotBeSetUpIsARefusal) {
  FirmwareCode code;
  ASSERT_TRUE(code.ready());
  platform::fail_after(platform::Operation::start_timer);
  bool reached = false;
  EXPECT_FALSE(platform::run_guarded(finish, &reached, code.timer(1000)));
  EXPECT_FALSE(reached) << "the body does not run without its limit";
  EXPECT_EQ(platform::last_guarded_fault().kind, platform::FaultKind::timer_refused);
  platform::clear_faults();
  EXPECT_TRUE(platform::run_guarded(finish, &reached, code.timer(1000)));
  EXPECT_TRUE(reached);
}

// A watched store whose observer takes longer than the body's time: the
// timer's signal waits for the store's handling and single step, and the
// store's page is read-only again afterwards.
int stores_told = 0;

std::uint32_t slow_observer(platform::WriteKind, std::uint32_t, std::uint32_t width, std::uint32_t) {
  ++stores_told;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return width;
}

void store_into(void* mapping) { *static_cast<volatile std::uint8_t*>(mapping) = 1; }

TEST_F(Guard, ATimerDuringAWatchedStoreWaitsForItsStep) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "guard_test_watched";
  std::filesystem::remove(path);
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::vector<char> zeros(platform::page_size(), 0);
  std::fwrite(zeros.data(), 1, zeros.size(), file);
  std::fclose(file);
  platform::File opened = platform::open_read_write(platform::from_utf8(path.string()));
  platform::Mapping mapping = platform::map_whole_file(opened);
  ASSERT_NE(mapping.base, nullptr);
  stores_told = 0;
  ASSERT_TRUE(platform::watch_writes(mapping, slow_observer, nullptr));
  const platform::GuardTimer no_stop_range{50, 0, 0};
  EXPECT_TRUE(platform::run_guarded(store_into, mapping.base, no_stop_range))
      << "outside its own code the body is let finish";
  EXPECT_TRUE(platform::run_guarded(store_into, mapping.base));
  EXPECT_EQ(stores_told, 2) << "the page was read-only again for the second store";
  platform::stop_watching_writes();
  platform::unmap(mapping);
  platform::close(opened);
  std::filesystem::remove(path);
}

#if defined(__i386__) && !defined(_WIN32)
// With no fixed limit the system reports the stack as reaching down to the
// mapping below it, far past what is mapped: the stack pointer of a fault
// there is followed only as far as memory can be read.
void fault_with_stack_pointer_at(void* address) { __asm__ volatile("movl %0, %%esp\n\tud2" : : "r"(address)); }

// Whether the guard came back from a fault with the stack pointer at the
// lowest address that the system reports for a stack with no limit.
bool survives_a_fault_low_on_an_unlimited_stack() {
  rlimit unlimited{};
  unlimited.rlim_cur = unlimited.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_STACK, &unlimited);
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attributes, &low, &size);
  return !platform::run_guarded(fault_with_stack_pointer_at, static_cast<char*>(low) + 64);
}

TEST_F(GuardDeathTest, AStackWithNoFixedLimitIsCopiedOnlyWhereReadable) {
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "left: %d\n", survives_a_fault_low_on_an_unlimited_stack() ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "left: 1");
}
#endif

}  // namespace
