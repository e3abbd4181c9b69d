// POSIX guard (guard.h): signal handlers on an alternate stack, a
// sigsetjmp recovery point, and a timer of the system's that signals the
// guarded thread itself.
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform-internal.h"
#include "watched_writes.h"
#include "signal_safe_text.h"
#include "signals-posix.h"

namespace platform {
namespace {

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// What the timer sends the guarded thread: the signal of an exceeded CPU
// limit, which nothing else in the runner uses.
constexpr int timeout_signal = SIGXCPU;
// Once the time is up, how often the timer looks again for the body in its
// own code.
constexpr std::uint32_t stop_retry_ms = 10;

struct Guard {
  sigjmp_buf recovery_point;
  volatile sig_atomic_t active = 0;     // the recovery point is set and the body not yet over
  volatile sig_atomic_t body_left = 0;  // by any way: set before anything else that follows
  // Only the thread that made the guarded call may go back to its recovery
  // point: a thread of the firmware's own that faults must not resume there.
  volatile pid_t thread = 0;
  GuardedFault fault;
  // The thread's stack between its lowest address and the guarded call's
  // frame, where a stack pointer may be followed.
  std::uintptr_t stack_low = 0;
  std::uintptr_t stack_top = 0;
  // The timer, and where it may stop the body.
  std::uintptr_t stop_begin = 0;
  std::uintptr_t stop_end = 0;
  // The stop range of the call under way, timer or not, for the watched
  // writes' handler on the guarded thread.
  volatile std::uintptr_t code_begin = 0;
  volatile std::uintptr_t code_end = 0;
  timer_t timer{};
  bool timer_created = false;
  volatile sig_atomic_t time_is_up = 0;  // the stop range is not executable meanwhile
  std::uint32_t stop_retries_left = 0;
  const char* unstoppable_line = nullptr;
  int unstoppable_exit_code = 1;
};
Guard guard;
std::uint8_t stack_copy[guarded_stack_copy_limit];

// The stack is copied through a pipe: the system reads the memory for the
// write and stops at the first byte it cannot read, where a copy of our own
// would fault inside the handler (a stack with no fixed limit reaches below
// what is mapped).
int probe_pipe[2] = {-1, -1};

void open_probe_pipe() {
  if (probe_pipe[0] >= 0) return;
  if (pipe2(probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    probe_pipe[0] = probe_pipe[1] = -1;
    return;
  }
  fcntl(probe_pipe[1], F_SETPIPE_SZ, static_cast<int>(guarded_stack_copy_limit));
}

std::size_t copy_readable(std::uint8_t* to, std::uintptr_t from, std::size_t length) {
  if (probe_pipe[1] < 0) return 0;
  const ssize_t written = write(probe_pipe[1], reinterpret_cast<const void*>(from), length);
  if (written <= 0) return 0;
  std::size_t copied = 0;
  while (copied < static_cast<std::size_t>(written)) {
    const ssize_t n = read(probe_pipe[0], to + copied, static_cast<std::size_t>(written) - copied);
    if (n <= 0) break;
    copied += static_cast<std::size_t>(n);
  }
  return copied;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGXCPU: return "SIGXCPU";
  }
  return "signal";
}

// What an unhandled fault does: one line naming the thread and the fault,
// then the signal's default action ends the process.
void end_process_for(int signal, const siginfo_t* info) {
  char line[160];
  char* out = line;
  append_text(out, "devrunner: unhandled fault outside the guarded firmware call on thread ");
  append_number(out, static_cast<unsigned long>(posix::current_thread()), 10);
  append_text(out, ": ");
  append_text(out, signal_name(signal));
  append_text(out, " at address ");
  append_number(out, reinterpret_cast<unsigned long>(info->si_addr), 16);
  *out++ = '\n';
  posix::write_standard_error(line, static_cast<std::size_t>(out - line));
  // The signal stays blocked until this handler returns; then, with the
  // default action in place, it ends the process as any unhandled one would.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

Registers registers_of(const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  const auto low = [](greg_t value) { return static_cast<std::uint32_t>(value); };
  Registers r;
#if defined(__x86_64__)
  r = {low(g[REG_RAX]), low(g[REG_RCX]), low(g[REG_RDX]), low(g[REG_RBX]), low(g[REG_RSP]),
       low(g[REG_RBP]), low(g[REG_RSI]), low(g[REG_RDI]), low(g[REG_RIP]), low(g[REG_EFL])};
#else
  r = {low(g[REG_EAX]), low(g[REG_ECX]), low(g[REG_EDX]), low(g[REG_EBX]), low(g[REG_ESP]),
       low(g[REG_EBP]), low(g[REG_ESI]), low(g[REG_EDI]), low(g[REG_EIP]), low(g[REG_EFL])};
#endif
  return r;
}

#if defined(__x86_64__)
constexpr int stack_pointer_register = REG_RSP;
constexpr int instruction_pointer_register = REG_RIP;
#else
constexpr int stack_pointer_register = REG_ESP;
constexpr int instruction_pointer_register = REG_EIP;
#endif

std::uintptr_t register_value(const ucontext_t& context, int which) {
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[which]);
}

StackCopy copy_stack(std::uintptr_t stack_pointer) {
  if (sizeof(void*) != 4 || stack_pointer < guard.stack_low || stack_pointer >= guard.stack_top) return {};
  const std::size_t length = std::min<std::size_t>(guard.stack_top - stack_pointer, sizeof stack_copy);
  const std::size_t copied = copy_readable(stack_copy, stack_pointer, length);
  if (copied == 0) return {};
  return {static_cast<std::uint32_t>(stack_pointer), stack_copy, static_cast<std::uint32_t>(copied)};
}

// Where the thread's stack begins, asked before the body runs (the signal
// handler may not ask) and once per thread: the system reads it from the
// process's memory map, which costs more than a resolver call should. A
// child forked from the process (a snapshot boot's run) keeps the thread and
// its stack, and asks nothing again.
std::uintptr_t stack_low_of_this_thread() {
  static pthread_t asked_for{};
  static std::uintptr_t low = UINTPTR_MAX;
  static std::uintptr_t high = 0;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (high != 0 && pthread_equal(asked_for, pthread_self()) && frame >= low && frame < high) return low;
  asked_for = pthread_self();
  low = UINTPTR_MAX;
  high = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return UINTPTR_MAX;
  void* start = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &start, &size) == 0) {
    low = reinterpret_cast<std::uintptr_t>(start);
    high = low + size;
  }
  pthread_attr_destroy(&attributes);
  return low;
}

bool in_stop_range(std::uintptr_t address) { return address >= guard.stop_begin && address < guard.stop_end; }

// Once the time is up, the stop range is not executable: the body's return
// into it from a library call faults there, and that fault is the timeout.
bool is_return_after_time_up(int signal, const siginfo_t& info, const ucontext_t& context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const bool fetch = posix::access_of(context) == MemoryAccess::execute ||
                     address == register_value(context, instruction_pointer_register);
  return guard.time_is_up && signal == SIGSEGV && in_stop_range(address) && fetch;
}

// A thread of the firmware's own that comes back into the firmware's code
// once the time is up waits there for the run's end.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

// Where the body was when `kind` came: its registers and its stack.
GuardedFault fault_at(const ucontext_t& context, FaultKind kind, int signal) {
  GuardedFault fault;
  fault.kind = kind;
  fault.code = static_cast<std::uint32_t>(signal);
  fault.has_registers = true;
  fault.registers = registers_of(context);
  fault.stack = copy_stack(register_value(context, stack_pointer_register));
  return fault;
}

GuardedFault timed_out_fault(const ucontext_t& context) { return fault_at(context, FaultKind::timed_out, timeout_signal); }

GuardedFault fault_of(int signal, const siginfo_t& info, const ucontext_t& context) {
  if (is_return_after_time_up(signal, info, context)) return timed_out_fault(context);
  GuardedFault fault = fault_at(context, FaultKind::other, signal);
  // Sent by a program (raise, kill) rather than by the processor.
  if (info.si_code <= 0) {
    fault.kind = FaultKind::raised;
    return fault;
  }
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      fault.kind = FaultKind::access_violation;
      fault.address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.si_addr));
      if (signal == SIGSEGV) fault.access = posix::access_of(context);
      break;
    case SIGFPE:
      fault.kind = info.si_code == FPE_INTDIV ? FaultKind::divide_by_zero : FaultKind::other;
      break;
    case SIGILL:
      fault.kind = FaultKind::illegal_instruction;
      break;
    case SIGTRAP:
      fault.kind = FaultKind::breakpoint;
      break;
    default:
      fault.kind = FaultKind::other;
  }
  return fault;
}

[[noreturn]] void leave_body(const GuardedFault& fault) {
  guard.fault = fault;
  siglongjmp(guard.recovery_point, 1);
}

void set_stop_range_executable(bool executable) {
  if (guard.stop_end <= guard.stop_begin) return;
  const int access = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
  mprotect(reinterpret_cast<void*>(guard.stop_begin), guard.stop_end - guard.stop_begin, access);
}

bool arm_timer(std::uint32_t milliseconds) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  return timer_settime(guard.timer, 0, &when, nullptr) == 0;
}

// The time is up while the body runs outside its own code: it is stopped as
// it comes back, or, failing that within the grace, the process ends here.
void try_again_later() {
  if (!guard.time_is_up) {
    guard.time_is_up = 1;
    set_stop_range_executable(false);
  }
  if (guard.stop_retries_left == 0 || !arm_timer(stop_retry_ms)) {
    end_process_at_once(guard.unstoppable_line, guard.unstoppable_exit_code);
  }
  --guard.stop_retries_left;
}

// A late signal (the body was left, or the guard is over) is let go; the
// handler stays in place for one still on its way.
void on_timeout(int, siginfo_t*, void* context) {
  if (!posix::in_guarded_body()) return;
  const ucontext_t& registers = *static_cast<const ucontext_t*>(context);
  if (!in_stop_range(register_value(registers, instruction_pointer_register)) || posix::store_being_stepped()) {
    try_again_later();
    return;
  }
  guard.body_left = 1;
  leave_body(timed_out_fault(registers));
}

// A timer that signals the guarded thread itself, rather than a thread that
// waits: a second thread would make every signal that returns (a watched
// write) reload the thread pointer from a descriptor table that qemu-i386
// before 8.0 shares between threads, after which the runner's thread-local
// data, errno included, would be the other thread's.
bool create_timer(const GuardTimer& timer) {
  static bool handler_installed = false;
  if (!handler_installed) {
    posix::install_handler(timeout_signal, on_timeout, nullptr);
    handler_installed = true;
  }
  if (injected_failure(Operation::start_timer)) return false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = timeout_signal;
  event._sigev_un._tid = posix::current_thread();
  if (timer_create(CLOCK_MONOTONIC, &event, &guard.timer) != 0) return false;
  guard.timer_created = true;
  guard.stop_begin = timer.stop_begin;
  guard.stop_end = timer.stop_end;
  guard.stop_retries_left = guard_stop_grace_ms / stop_retry_ms;
  return true;
}

void delete_timer() {
  if (guard.timer_created) timer_delete(guard.timer);
  guard.timer_created = false;
  if (guard.time_is_up) set_stop_range_executable(true);
  guard.time_is_up = 0;
  guard.stop_begin = guard.stop_end = 0;
}

void refuse_timer() {
  guard.fault = {};
  guard.fault.kind = FaultKind::timer_refused;
}

}  // namespace

namespace posix {

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void ensure_alternate_stack() {
  static std::vector<char> stack(64 * 1024);
  static bool installed = false;
  if (installed) return;
  stack_t st{};
  st.ss_sp = stack.data();
  st.ss_size = stack.size();
  installed = sigaltstack(&st, nullptr) == 0;
}

void install_handler(int signal, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int blocked : guarded_signals) sigaddset(&action.sa_mask, blocked);
  sigaddset(&action.sa_mask, timeout_signal);
  sigaction(signal, &action, previous);
}

bool in_guarded_body() { return guard.active && !guard.body_left && current_thread() == guard.thread; }

void learn_stack_of_this_thread() { stack_low_of_this_thread(); }

void on_fault(int signal, siginfo_t* info, void* context) {
  ucontext_t& registers = *static_cast<ucontext_t*>(context);
  if (take_watch_signal(signal, *info, registers)) return;
  if (!in_guarded_body()) {
    if (is_return_after_time_up(signal, *info, registers)) wait_for_the_end();
    end_process_for(signal, info);
  }
  guard.body_left = 1;
  abandon_stepped_store();
  leave_body(fault_of(signal, *info, registers));
}

}  // namespace posix

bool run_guarded(void (*body)(void*), void* context, const GuardTimer& timer) {
  posix::ensure_alternate_stack();
  open_probe_pipe();
  guard.fault = {};
  guard.unstoppable_line = timer.unstoppable_line;
  guard.unstoppable_exit_code = timer.unstoppable_exit_code;
  if (timer.timeout_ms != 0 && !create_timer(timer)) {
    refuse_timer();
    return false;
  }
  struct sigaction previous[std::size(guarded_signals)];
  for (std::size_t i = 0; i < std::size(guarded_signals); ++i) {
    posix::install_handler(guarded_signals[i], posix::on_fault, &previous[i]);
  }
  guard.thread = posix::current_thread();
  guard.code_begin = timer.stop_begin;
  guard.code_end = timer.stop_end;
  guard.stack_low = stack_low_of_this_thread();
  guard.stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  guard.body_left = 0;
  protect_watched_mapping();
  volatile bool completed = false;
  if (sigsetjmp(guard.recovery_point, 1) == 0) {
    guard.active = 1;
    if (guard.timer_created && !arm_timer(timer.timeout_ms)) {
      guard.body_left = 1;
      refuse_timer();
    } else {
      body(context);
      guard.body_left = 1;
      completed = true;
    }
  }
  // Code that was left in the middle may have set the direction flag.
  clear_direction_flag();
  delete_timer();
  guard.active = 0;
  guard.code_begin = 0;
  guard.code_end = 0;
  for (std::size_t i = 0; i < std::size(guarded_signals); ++i) {
    sigaction(guarded_signals[i], &previous[i], nullptr);
  }
  return completed;
}

std::uint32_t running_code_offset(std::uintptr_t address) {
  if (!posix::in_guarded_body() || address < guard.code_begin || address >= guard.code_end) {
    return not_in_running_code;
  }
  return static_cast<std::uint32_t>(address - guard.code_begin);
}

void leave_guarded() {
  // Code that calls here may have left the direction flag set.
  clear_direction_flag();
  if (!posix::in_guarded_body()) {
    static const char line[] = "devrunner: the runner's error raised outside the guarded firmware call\n";
    posix::write_standard_error(line, sizeof line - 1);
    std::abort();
  }
  guard.body_left = 1;
  GuardedFault fault;
  fault.kind = FaultKind::runner_error;
  leave_body(fault);
}

GuardedFault last_guarded_fault() { return guard.fault; }

std::string fault_code_text(std::uint32_t code) {
  const char* name = signal_name(static_cast<int>(code));
  return std::strcmp(name, "signal") == 0 ? "signal " + std::to_string(code) : name;
}

}  // namespace platform
