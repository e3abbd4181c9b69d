// Win32 guard (guard.h): a frame-based exception handler on the 32-bit
// product (a vectored one in the 64-bit test build), a __builtin_setjmp
// recovery point, and a watchdog thread that stops a late body by
// suspending it and sending it on to the recovery point.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exceptions-win32.h"
#include "guard.h"
#include "platform-internal.h"
#include "watched_writes.h"

namespace platform {
namespace {
using win32::in_guarded_body;

// Once the time is up, how often the watchdog looks again for the body in
// its own code.
constexpr DWORD stop_retry_ms = 20;

struct Guard {
  void* recovery_point[5] = {};
  volatile bool active = false;     // the recovery point is set and the body not yet over
  volatile bool body_left = false;  // by any way: set before anything else that follows
  // Only the thread that made the guarded call may go back to its recovery
  // point: a thread of the firmware's own that meets an exception must not.
  volatile DWORD thread = 0;
  GuardedFault fault;
  // The guarded call's frame: the body's frames lie below it.
  std::uintptr_t stack_top = 0;
  // The timer, and where it may stop the body.
  std::uintptr_t stop_begin = 0;
  std::uintptr_t stop_end = 0;
  // The stop range of the call under way, timer or not, for the watched
  // writes' handler on the guarded thread.
  volatile std::uintptr_t code_begin = 0;
  volatile std::uintptr_t code_end = 0;
  volatile bool time_is_up = false;  // the stop range is not executable meanwhile
  const char* unstoppable_line = nullptr;
  int unstoppable_exit_code = 1;
};
Guard guard;
std::uint8_t stack_copy[guarded_stack_copy_limit];
// A thread sent on to the recovery point from outside (the timeout, the
// 64-bit build's vectored handler) resumes on a stack of its own: its own
// may be broken.
alignas(16) unsigned char recovery_stack[16 * 1024];

[[noreturn]] void resume_at_recovery_point() { __builtin_longjmp(guard.recovery_point, 1); }

bool in_stop_range(std::uintptr_t address) { return address >= guard.stop_begin && address < guard.stop_end; }

std::uintptr_t instruction_pointer_of(const CONTEXT& c) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(c.Rip);
#else
  return static_cast<std::uintptr_t>(c.Eip);
#endif
}

// Once the time is up, the stop range is not executable: the body's return
// into it from a library call faults there, and that fault is the timeout.
// An emulated processor may not say that the access was a fetch; the
// address of the instruction itself says it too.
bool is_return_after_time_up(const EXCEPTION_RECORD& record, const CONTEXT& context) {
  if (!guard.time_is_up || record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
    return false;
  }
  const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  return in_stop_range(address) && (record.ExceptionInformation[0] == 8 || address == instruction_pointer_of(context));
}

// An exception that nothing handles, on any thread but the guarded one, ends
// the process with its code, as it would without the runner, after one line
// that names the thread and the exception. A thread of the firmware's own
// that comes back into the firmware's code once the time is up waits there
// for the run's end instead.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (is_return_after_time_up(record, *info->ContextRecord)) {
    for (;;) Sleep(INFINITE);
  }
  char line[160];
  const int length = std::snprintf(line, sizeof line, "devrunner: unhandled exception 0x%08lx at %p on thread %lu\n",
                                   static_cast<unsigned long>(record.ExceptionCode), record.ExceptionAddress,
                                   static_cast<unsigned long>(GetCurrentThreadId()));
  DWORD written = 0;
  if (length > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
  return EXCEPTION_EXECUTE_HANDLER;
}

void install_unhandled_exception_filter() {
  static bool installed = false;
  if (!installed) SetUnhandledExceptionFilter(on_unhandled_exception);
  installed = true;
}

Registers registers_of(const CONTEXT& c) {
  const auto low = [](auto value) { return static_cast<std::uint32_t>(value); };
#if defined(__x86_64__)
  return {low(c.Rax), low(c.Rcx), low(c.Rdx), low(c.Rbx), low(c.Rsp),
          low(c.Rbp), low(c.Rsi), low(c.Rdi), low(c.Rip), low(c.EFlags)};
#else
  return {low(c.Eax), low(c.Ecx), low(c.Edx), low(c.Ebx), low(c.Esp),
          low(c.Ebp), low(c.Esi), low(c.Edi), low(c.Eip), low(c.EFlags)};
#endif
}

FaultKind kind_of(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
      return FaultKind::access_violation;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return FaultKind::divide_by_zero;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return FaultKind::illegal_instruction;
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP:
      return FaultKind::breakpoint;
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_STACK_OVERFLOW:
      return FaultKind::other;
    default:
      return FaultKind::raised;
  }
}

// An access violation's first parameter says how: 0 read, 1 write, 8 a fetch.
MemoryAccess access_of(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 2) return MemoryAccess::unknown;
  switch (record.ExceptionInformation[0]) {
    case 0: return MemoryAccess::read;
    case 1: return MemoryAccess::write;
    case 8: return MemoryAccess::execute;
  }
  return MemoryAccess::unknown;
}

std::uintptr_t stack_pointer_of(const CONTEXT& c) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(c.Rsp);
#else
  return static_cast<std::uintptr_t>(c.Esp);
#endif
}

// Only committed, readable pages of the stack are copied: a stack pointer
// that the body moved elsewhere is not followed.
StackCopy copy_stack(std::uintptr_t stack_pointer) {
  if (sizeof(void*) != 4 || stack_pointer >= guard.stack_top) return {};
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<const void*>(stack_pointer), &region, sizeof region) == 0) return {};
  const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;
  if (region.State != MEM_COMMIT || (region.Protect & readable) == 0 || (region.Protect & PAGE_GUARD) != 0) return {};
  const std::uintptr_t region_end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  const std::size_t length =
      std::min<std::size_t>({guard.stack_top, region_end, stack_pointer + sizeof stack_copy}) - stack_pointer;
  std::memcpy(stack_copy, reinterpret_cast<const void*>(stack_pointer), length);
  return {static_cast<std::uint32_t>(stack_pointer), stack_copy, static_cast<std::uint32_t>(length)};
}

// Where the body was when `kind` came: its registers and its stack.
GuardedFault fault_at(const CONTEXT& context, FaultKind kind, DWORD code) {
  GuardedFault fault;
  fault.kind = kind;
  fault.code = code;
  fault.has_registers = true;
  fault.registers = registers_of(context);
  fault.stack = copy_stack(stack_pointer_of(context));
  return fault;
}

GuardedFault timed_out_fault(const CONTEXT& context) { return fault_at(context, FaultKind::timed_out, 0); }

GuardedFault fault_of(const EXCEPTION_RECORD& record, const CONTEXT& context) {
  if (is_return_after_time_up(record, context)) return timed_out_fault(context);
  GuardedFault fault = fault_at(context, kind_of(record.ExceptionCode), record.ExceptionCode);
  if (fault.kind == FaultKind::access_violation) {
    fault.access = access_of(record);
    if (record.NumberParameters >= 2) fault.address = static_cast<std::uint32_t>(record.ExceptionInformation[1]);
  }
  return fault;
}

// Makes a thread, stopped or faulting, go on as if it had called
// resume_at_recovery_point on the recovery stack.
void redirect_to_recovery_point(CONTEXT& context) {
  const auto top = reinterpret_cast<std::uintptr_t>(recovery_stack + sizeof recovery_stack);
#if defined(__x86_64__)
  context.Rsp = top - 8;
  context.Rip = reinterpret_cast<DWORD64>(&resume_at_recovery_point);
#else
  context.Esp = static_cast<DWORD>(top - 4);
  context.Eip = reinterpret_cast<DWORD>(&resume_at_recovery_point);
#endif
}

// ---- The watchdog ----
struct Watchdog {
  HANDLE thread = nullptr;   // the watchdog's own
  HANDLE target = nullptr;   // the guarded thread
  HANDLE finished = nullptr;
  DWORD timeout_ms = 0;
};

// The watchdog of the guarded call under way, if any.
Watchdog* running_watchdog = nullptr;

void set_stop_range_executable(bool executable) {
  if (guard.stop_end <= guard.stop_begin) return;
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(guard.stop_begin), guard.stop_end - guard.stop_begin,
                 executable ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE, &previous);
}

// True when the body is over: it was in its own code and has been sent on
// to the recovery point, or it had already been left.
bool stop_in_own_code(HANDLE target) {
  if (SuspendThread(target) == static_cast<DWORD>(-1)) return false;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  bool over = false;
  // The context is asked before the guard's state: only then is the thread
  // surely suspended.
  if (GetThreadContext(target, &context)) {
    over = !guard.active || guard.body_left;
    if (!over && in_stop_range(instruction_pointer_of(context)) && !win32::store_being_stepped()) {
      guard.body_left = true;
      guard.fault = timed_out_fault(context);
      redirect_to_recovery_point(context);
      over = SetThreadContext(target, &context) != 0;
    }
  }
  ResumeThread(target);
  return over;
}

DWORD WINAPI watch(LPVOID parameter) {
  const Watchdog& watchdog = *static_cast<const Watchdog*>(parameter);
  if (WaitForSingleObject(watchdog.finished, watchdog.timeout_ms) != WAIT_TIMEOUT) return 0;
  for (DWORD waited = 0; !stop_in_own_code(watchdog.target); waited += stop_retry_ms) {
    if (!guard.time_is_up) {
      guard.time_is_up = true;
      set_stop_range_executable(false);
    }
    if (waited >= guard_stop_grace_ms) end_process_at_once(guard.unstoppable_line, guard.unstoppable_exit_code);
    if (WaitForSingleObject(watchdog.finished, stop_retry_ms) != WAIT_TIMEOUT) return 0;
  }
  return 0;
}

bool prepare_watchdog(Watchdog& watchdog, const GuardTimer& timer) {
  if (injected_failure(Operation::start_timer)) return false;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, GetCurrentThread(), process, &watchdog.target, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  watchdog.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watchdog.timeout_ms = timer.timeout_ms;
  guard.stop_begin = timer.stop_begin;
  guard.stop_end = timer.stop_end;
  return watchdog.finished != nullptr;
}

// Started only once the recovery point is set.
bool start_watchdog(Watchdog& watchdog) {
  watchdog.thread = CreateThread(nullptr, 0, watch, &watchdog, 0, nullptr);
  return watchdog.thread != nullptr;
}

void stop_watchdog(Watchdog& watchdog) {
  if (watchdog.thread != nullptr) {
    SetEvent(watchdog.finished);
    WaitForSingleObject(watchdog.thread, INFINITE);
    CloseHandle(watchdog.thread);
  }
  if (watchdog.finished != nullptr) CloseHandle(watchdog.finished);
  if (watchdog.target != nullptr) CloseHandle(watchdog.target);
  watchdog = {};
  if (guard.time_is_up) set_stop_range_executable(true);
  guard.time_is_up = false;
  guard.stop_begin = guard.stop_end = 0;
}

void refuse_timer() {
  guard.fault = {};
  guard.fault.kind = FaultKind::timer_refused;
}

// The body, once the recovery point is set and the watchdog (if any) runs.
bool run_body(void (*body)(void*), void* context, Watchdog* watchdog) {
  guard.active = true;
  if (watchdog != nullptr && !start_watchdog(*watchdog)) {
    guard.body_left = true;
    refuse_timer();
    return false;
  }
  body(context);
  guard.body_left = true;
  return true;
}

#if defined(__i386__)
// A frame-based handler on the thread's FS:[0] chain, below which the body
// runs: handlers that libraries register deeper in the chain (inside their
// own __try) see an exception first, and only what they leave unhandled, of
// any code, reaches the runner. A vectored handler would come first and take
// faults that a library meant to handle itself.
struct ExceptionRegistration {
  ExceptionRegistration* next;
  void* handler;
};

ExceptionRegistration* exception_chain() {
  ExceptionRegistration* head = nullptr;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void set_exception_chain(ExceptionRegistration* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl on_guarded_exception(EXCEPTION_RECORD* record, void* frame,
                                                               CONTEXT* context, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  if (!in_guarded_body()) return ExceptionContinueSearch;
  guard.body_left = true;
  win32::abandon_stepped_store();
  guard.fault = fault_of(*record, *context);
  // As an __except block does: the frames between here and ours run their
  // unwind handlers and leave the chain before the body is abandoned.
  RtlUnwind(frame, nullptr, record, nullptr);
  resume_at_recovery_point();
}

bool call_with_guard(void (*body)(void*), void* context, Watchdog* watchdog) {
  ExceptionRegistration registration{exception_chain(), reinterpret_cast<void*>(&on_guarded_exception)};
  set_exception_chain(&registration);
  volatile bool completed = false;
  if (__builtin_setjmp(guard.recovery_point) == 0) completed = run_body(body, context, watchdog);
  // Whatever the body left on the chain goes with it.
  set_exception_chain(registration.next);
  return completed;
}
#else
// The 64-bit test build has no FS:[0] chain; a vectored handler takes the
// processor faults and breakpoints of the guarded thread.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (win32::take_watch_exception(*info)) return EXCEPTION_CONTINUE_EXECUTION;
  if (!in_guarded_body() || kind_of(record.ExceptionCode) == FaultKind::raised) return EXCEPTION_CONTINUE_SEARCH;
  guard.body_left = true;
  win32::abandon_stepped_store();
  guard.fault = fault_of(record, *info->ContextRecord);
  redirect_to_recovery_point(*info->ContextRecord);
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool call_with_guard(void (*body)(void*), void* context, Watchdog* watchdog) {
  PVOID handler = AddVectoredExceptionHandler(1, on_exception);
  if (handler == nullptr) return false;
  volatile bool completed = false;
  if (__builtin_setjmp(guard.recovery_point) == 0) completed = run_body(body, context, watchdog);
  RemoveVectoredExceptionHandler(handler);
  return completed;
}
#endif
}  // namespace

bool run_guarded(void (*body)(void*), void* context, const GuardTimer& timer) {
  install_unhandled_exception_filter();
  guard.fault = {};
  guard.unstoppable_line = timer.unstoppable_line;
  guard.unstoppable_exit_code = timer.unstoppable_exit_code;
  Watchdog watchdog;
  const bool timed = timer.timeout_ms != 0;
  if (timed && !prepare_watchdog(watchdog, timer)) {
    stop_watchdog(watchdog);
    refuse_timer();
    return false;
  }
  guard.thread = GetCurrentThreadId();
  guard.code_begin = timer.stop_begin;
  guard.code_end = timer.stop_end;
  guard.stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  guard.body_left = false;
  // The runner's pages written since the last call are the firmware's to
  // watch again.
  protect_watched_mapping();
  running_watchdog = &watchdog;
  const bool completed = call_with_guard(body, context, timed ? &watchdog : nullptr);
  running_watchdog = nullptr;
  // Code that was left in the middle may have set the direction flag.
  clear_direction_flag();
  stop_watchdog(watchdog);
  guard.active = false;
  guard.code_begin = 0;
  guard.code_end = 0;
  return completed;
}

std::uint32_t running_code_offset(std::uintptr_t address) {
  if (!in_guarded_body() || address < guard.code_begin || address >= guard.code_end) {
    return not_in_running_code;
  }
  return static_cast<std::uint32_t>(address - guard.code_begin);
}

void leave_guarded() {
  // Code that calls here may have left the direction flag set.
  clear_direction_flag();
  if (!in_guarded_body()) {
    static const char line[] = "devrunner: the runner's error raised outside the guarded firmware call\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
    std::abort();
  }
  guard.body_left = true;
  guard.fault = {};
  guard.fault.kind = FaultKind::runner_error;
  resume_at_recovery_point();
}

namespace win32 {
bool in_guarded_body() { return guard.active && !guard.body_left && GetCurrentThreadId() == guard.thread; }

void end_watchdog_before_exit() {
  const Watchdog* watchdog = running_watchdog;
  if (watchdog == nullptr || watchdog->thread == nullptr || GetThreadId(watchdog->thread) == GetCurrentThreadId()) {
    return;
  }
  SetEvent(watchdog->finished);
  WaitForSingleObject(watchdog->thread, 1000);
}
}  // namespace win32

GuardedFault last_guarded_fault() { return guard.fault; }

std::string fault_code_text(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

}  // namespace platform
