#pragma once
// The guarded native call: the runner calls firmware code (and, through it,
// libraries and its own host services) so that whatever that code does, the
// call comes back. It is one mechanism with its timer; the watched writes of
// the power cut (watched_writes.h) share its handlers on POSIX.
//
// Who may jump back to the recovery point, and when:
// 1. The recovery point exists before anything may jump to it: the guard is
//    active, and its timer armed, only once it has been set.
// 2. Only the thread that made the guarded call jumps, and only while its
//    body has not been left. Every way out of the body (its return, a fault,
//    leave_guarded, the timer) first records that the body has been left;
//    whatever comes after that (a timer firing late, a fault in the runner's
//    own code after the return) finds it and never jumps into frames that
//    are gone or were already left.
// 3. The timer stops the body only while the body executes the code of the
//    stop range (the device's code area): there it holds no lock of the
//    runner's or of a library's. Elsewhere (inside a library call, a host
//    service, a store being single-stepped) it tries again a little later,
//    and makes the stop range's code non-executable, so that the body is
//    stopped as it comes back into it. When the retries run out it ends the
//    process at once with one line on standard error, without any step that
//    could wait on a lock the body may hold.
// 4. A handler of the guard or the watched writes runs with the signals of
//    the others blocked, so that none interrupts another half-way.
// Nothing here is reentrant: one guarded call at a time.

#include <cstdint>
#include <string>

namespace platform {

// A body's time limit. `stop_begin`..`stop_end` are committed pages of
// read/write/execute memory (the device's code area as far as it is
// committed): the only code in which the timer stops the body.
struct GuardTimer {
  std::uint32_t timeout_ms = 0;  // 0: no limit
  std::uint32_t stop_begin = 0;
  std::uint32_t stop_end = 0;
  // What the process says on standard error when it ends because the body
  // could not be stopped (one line, ending in a line feed).
  const char* unstoppable_line = "devrunner: a guarded call ran past its time outside the code it may be stopped in\n";
  // And the exit code it ends with.
  int unstoppable_exit_code = 1;
};

// How long the timer keeps trying to stop a body that runs outside the stop
// range once its time is up, before it ends the process.
inline constexpr std::uint32_t guard_stop_grace_ms = 2000;

// Runs `body(context)` with every exception of this thread that nothing inside
// the body handles caught: a processor fault, a breakpoint, an exception
// raised by a library (Windows: of any code; POSIX: SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGTRAP, sent or not), or a call of `leave_guarded` from code
// inside the body abandons the body's frames without unwinding them and
// returns false. With a timeout, a body still running after that long is
// stopped the same way (see above); a timer that cannot be set up fails the
// call before the body runs (FaultKind::timer_refused). An exception on any
// other thread never comes back here: nothing handles it, and it ends the
// process with a line on standard error that names the thread.
bool run_guarded(void (*body)(void*), void* context, const GuardTimer& timer = {});
[[noreturn]] void leave_guarded();

// Where `address` lies in the stop range of the guarded call under way (the
// device's code area, which every firmware call gives, with or without a
// time limit), counted from its start; nothing outside it, between calls,
// and on any thread but the guarded one, whose call may begin or end at any
// moment meanwhile. For the watched writes' handler, which names the
// instruction that stores.
inline constexpr std::uint32_t not_in_running_code = 0xFFFFFFFF;
std::uint32_t running_code_offset(std::uintptr_t address);

// The 32-bit x86 registers where a guarded body was left (in the 64-bit
// test builds, the low halves of their 64-bit namesakes).
struct Registers {
  std::uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esp = 0, ebp = 0, esi = 0, edi = 0, eip = 0, eflags = 0;
};

enum class FaultKind {
  none,                 // the body returned
  runner_error,         // leave_guarded
  access_violation,
  divide_by_zero,
  illegal_instruction,
  breakpoint,
  raised,               // raised by code: RaiseException, or a signal sent to the thread
  timed_out,
  timer_refused,        // the body did not run: its time limit could not be set up
  other,                // any other processor exception
};
enum class MemoryAccess { unknown, read, write, execute };

// A copy of the stack where the body was left, from the stack pointer up
// towards the guarded call's own frame (at most guarded_stack_copy_limit
// bytes, and only as far as the memory there can be read): the body's frames,
// kept before the runner's own calls overwrite them. Empty where the stack
// pointer lay off the thread's stack, and in the 64-bit builds, whose stack
// addresses do not fit 32 bits. The bytes stay valid until the next guarded
// call.
inline constexpr std::uint32_t guarded_stack_copy_limit = 64 * 1024;
struct StackCopy {
  std::uint32_t address = 0;  // of the first byte: the stack pointer
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
};

struct GuardedFault {
  FaultKind kind = FaultKind::none;
  std::uint32_t code = 0;  // the exception code (Windows) or the signal number (POSIX)
  MemoryAccess access = MemoryAccess::unknown;  // access violations
  std::uint32_t address = 0;                    // access violations: the address touched
  bool has_registers = false;                   // the runner's error has none
  Registers registers;
  StackCopy stack;
};

// Why the last guarded call that returned false was left; recorded by the
// guard before the jump back, read after it.
GuardedFault last_guarded_fault();
// A fault's code as this system names it: the signal ("SIGSEGV") on POSIX,
// the exception code ("0xc0000005") on Windows.
std::string fault_code_text(std::uint32_t code);

}  // namespace platform
