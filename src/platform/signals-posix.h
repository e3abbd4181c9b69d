#pragma once
// Shared by the POSIX guard (guard-posix.cpp) and watched writes
// (watched_writes-posix.cpp), which take the same synchronous signals in one
// handler; not for other callers. The rules they keep are in guard.h.

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>

#include "guard.h"

namespace platform::posix {

pid_t current_thread();
// A fault may come from a broken stack, so the handlers run on their own.
void ensure_alternate_stack();
// Installs `handler` on the alternate stack, with every signal of the guard
// and the watched writes blocked while it runs.
void install_handler(int signal, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous);

// The guard's handler of the synchronous signals; a watched write is taken
// first (take_watch_signal), everything else goes to the guard.
void on_fault(int signal, siginfo_t* info, void* context);
// True when this thread is the guarded one and its body has not been left.
bool in_guarded_body();
// Learns where this thread's stack lies, before a fork: the children make
// their guarded calls on the same stack and need not ask the system again.
void learn_stack_of_this_thread();

// True when the signal was a watched write, or the end of a store's single
// step, and has been dealt with.
bool take_watch_signal(int signal, const siginfo_t& info, ucontext_t& context);
// A firmware store of this thread is being single-stepped: its pages are
// writable until the step ends.
bool store_being_stepped();
// The body is being left in the middle of a store's step: its pages go back
// to read-only, as the step's end would have made them.
void abandon_stepped_store();

// The instruction that the thread was at.
inline std::uintptr_t instruction_pointer(const ucontext_t& context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
#else
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_EIP]);
#endif
}

// The page-fault error code says how the memory was touched: bit 1 a write,
// bit 4 an instruction fetch.
inline MemoryAccess access_of(const ucontext_t& context) {
  const auto error = static_cast<unsigned long>(context.uc_mcontext.gregs[REG_ERR]);
  if ((error & 0x10) != 0) return MemoryAccess::execute;
  return (error & 0x2) != 0 ? MemoryAccess::write : MemoryAccess::read;
}

// A closed standard error leaves nothing to do about it.
inline void write_standard_error(const char* text, std::size_t length) {
  const ssize_t written = write(STDERR_FILENO, text, length);
  static_cast<void>(written);
}

}  // namespace platform::posix
