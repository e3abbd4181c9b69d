// Win32 implementation of platform.h (32-bit product, 64-bit test build).
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform-internal.h"

namespace platform {
namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Device addresses are 32-bit: in the 64-bit build anything above 4 GiB is refused.
bool below_four_gib(const void* base, std::uint64_t size) {
  return reinterpret_cast<std::uintptr_t>(base) + size <= (std::uint64_t{1} << 32);
}

}  // namespace

// ---- Virtual memory ---------------------------------------------------------
namespace {
std::uint32_t system_page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
}  // namespace

std::uint32_t page_size() {
  if (injected_failure(Operation::page_size)) return 0;
  return system_page_size();
}

// Large pages need a privilege that a developer's account does not have.
std::uint32_t bulk_block_size() { return system_page_size(); }

std::uint32_t reserve(std::uint32_t size) {
  if (size == 0 || injected_failure(Operation::reserve)) return 0;
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return 0;
  if (!below_four_gib(p, size)) {
    VirtualFree(p, 0, MEM_RELEASE);
    return 0;
  }
  return to_address(p);
}

// VirtualAlloc refuses a size of 0 itself; saying so here keeps the POSIX
// twin's answer visibly the same.
bool commit(std::uint32_t address, std::uint32_t size, Access access) {
  if (size == 0 || injected_failure(Operation::commit, pages_covered(address, size, system_page_size()))) {
    return false;
  }
  const DWORD protection = access == Access::read_write_execute ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
  return VirtualAlloc(to_pointer(address), size, MEM_COMMIT, protection) != nullptr;
}

bool decommit(std::uint32_t address, std::uint32_t size) {
  if (size == 0 || injected_failure(Operation::decommit, pages_covered(address, size, system_page_size()))) {
    return false;
  }
  return VirtualFree(to_pointer(address), size, MEM_DECOMMIT) != 0;
}

// The commit itself provides the pages (and charges them to the commit
// limit); their first touch costs a soft fault that no documented call
// takes ahead for private memory.
void prefault(std::uint32_t, std::uint32_t) {}

bool release(std::uint32_t base) {
  if (injected_failure(Operation::release)) return false;
  return VirtualFree(to_pointer(base), 0, MEM_RELEASE) != 0;
}

// ---- Files ------------------------------------------------------------------
FileInfo stat_path(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data) == 0) return {};
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool device = (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  const auto join = [](DWORD high, DWORD low) { return static_cast<std::int64_t>((std::uint64_t{high} << 32) | low); };
  return {true, !folder && !device, folder ? 0 : join(data.nFileSizeHigh, data.nFileSizeLow),
          join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
}

// Paths in the file system name no FIFOs here: the check comes first.
std::FILE* open_regular_file(const std::u16string& path) {
  return stat_path(path).regular ? _wfopen(wide(path), L"rb") : nullptr;
}

File open_read_write(const std::u16string& path) {
  if (injected_failure(Operation::open_file)) return {};
  HANDLE h = CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  return {reinterpret_cast<std::intptr_t>(h)};
}

void close(File& file) {
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}

bool resize(File file, std::uint32_t length) {
  if (file.handle == -1 || injected_failure(Operation::resize_file)) return false;
  HANDLE h = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER position;
  position.QuadPart = length;
  return SetFilePointerEx(h, position, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
}

Mapping map_whole_file(File file) {
  if (file.handle == -1 || injected_failure(Operation::map_file)) return {};
  HANDLE h = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) == 0 || size.QuadPart <= 0 || size.QuadPart > INT32_MAX) return {};
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) return {};
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view != nullptr && !below_four_gib(view, static_cast<std::uint64_t>(size.QuadPart))) {
    UnmapViewOfFile(view);
    view = nullptr;
  }
  if (view == nullptr) {
    CloseHandle(mapping);
    return {};
  }
  return {static_cast<std::uint8_t*>(view), static_cast<std::uint32_t>(size.QuadPart),
          reinterpret_cast<std::intptr_t>(mapping)};
}

void unmap(Mapping& mapping) {
  if (mapping.base != nullptr) UnmapViewOfFile(mapping.base);
  if (mapping.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping.handle));
  mapping = {};
}

// MoveFileExW rather than ReplaceFileW: it also puts a file where none was, and
// within one volume it is a single rename. ReplaceFileW's extra (keeping the
// old file's attributes and security) does not matter for the files we replace.
bool replace_file(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::u16string& path) { return DeleteFileW(wide(path)) != 0; }

// ---- Modules ----------------------------------------------------------------
Module load_module(const std::u16string& path) {
  if (injected_failure(Operation::load_module)) return nullptr;
  return reinterpret_cast<Module>(LoadLibraryW(wide(path)));
}

void* find_symbol(Module module, const std::string& name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name.c_str()));
}

bool free_module(Module module) { return module != nullptr && FreeLibrary(static_cast<HMODULE>(module)) != 0; }

ModulePlace module_at(std::uint32_t address) {
  HMODULE module = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(to_pointer(address)), &module)) return {};
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  ModulePlace place;
  place.found = true;
  place.runner = module == GetModuleHandleW(nullptr);
  place.path.assign(reinterpret_cast<const char16_t*>(path), length);
  place.offset = address - to_address(module);
  return place;
}

// ---- Process ----------------------------------------------------------------
void set_arguments(int, char**) {}

std::u16string command_line() { return reinterpret_cast<const char16_t*>(GetCommandLineW()); }

std::u16string executable_path() {
  if (injected_failure(Operation::executable_path)) return {};
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (n == 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

// ---- Named mutex ------------------------------------------------------------
Mutex create_mutex(const std::u16string& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, wide(name));
  return {h == nullptr ? -1 : reinterpret_cast<std::intptr_t>(h)};
}

WaitResult wait_mutex(Mutex mutex, std::uint32_t timeout_ms) {
  if (mutex.handle == -1 || injected_failure(Operation::mutex_wait)) return WaitResult::failed;
  switch (WaitForSingleObject(reinterpret_cast<HANDLE>(mutex.handle), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::acquired;
    case WAIT_ABANDONED:
      return WaitResult::abandoned;
    case WAIT_TIMEOUT:
      return WaitResult::timed_out;
    default:
      return WaitResult::failed;
  }
}

void release_mutex(Mutex mutex) {
  if (mutex.handle != -1) ReleaseMutex(reinterpret_cast<HANDLE>(mutex.handle));
}

void close_mutex(Mutex& mutex) {
  if (mutex.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(mutex.handle));
  mutex.handle = -1;
}

// ---- User interface ---------------------------------------------------------
void message_box(const std::u16string& text, const std::u16string& caption) {
  MessageBoxW(nullptr, wide(text), wide(caption), MB_OK);
}

// ---- Text -------------------------------------------------------------------
char16_t folder_separator() { return u'\\'; }
bool is_folder_separator(char16_t c) { return c == u'\\'; }

std::string to_ansi(std::u16string_view text) {
  if (text.empty()) return {};
  const auto* source = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, source, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, source, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string from_ansi(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

int compare_ignore_case(std::u16string_view a, std::u16string_view b) {
  const int result = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, reinterpret_cast<const wchar_t*>(a.data()),
                                    static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                                    static_cast<int>(b.size()));
  return result == 0 ? -1 : result - CSTR_EQUAL;
}

std::FILE* open_c_file(const std::u16string& path, const char* mode) {
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(wide(path), wide_mode.c_str());
}

// ---- Guarded native calls ---------------------------------------------------
namespace {
void* recovery_point[5];
volatile bool guard_active = false;
volatile bool body_returned = false;
// Only the thread that made the guarded call may go back to its recovery
// point: a thread of the firmware's own that meets an exception must not.
volatile DWORD guarded_thread = 0;
GuardedFault recorded_fault;
// The guarded call's frame: the body's frames lie below it.
volatile std::uintptr_t guarded_stack_top = 0;
std::uint8_t stack_copy[guarded_stack_copy_limit];
// A thread sent on to the recovery point from outside (the timeout, the
// 64-bit build's vectored handler) resumes on a stack of its own: its own
// may be broken.
alignas(16) unsigned char recovery_stack[16 * 1024];

[[noreturn]] void resume_at_recovery_point() { __builtin_longjmp(recovery_point, 1); }

// An exception that nothing handles, on any thread but the guarded one, ends
// the process with its code, as it would without the runner, after one line
// that names the thread and the exception.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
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
  if (sizeof(void*) != 4 || stack_pointer >= guarded_stack_top) return {};
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<const void*>(stack_pointer), &region, sizeof region) == 0) return {};
  const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;
  if (region.State != MEM_COMMIT || (region.Protect & readable) == 0 || (region.Protect & PAGE_GUARD) != 0) return {};
  const std::uintptr_t region_end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
  const std::size_t length =
      std::min<std::size_t>({guarded_stack_top, region_end, stack_pointer + sizeof stack_copy}) - stack_pointer;
  std::memcpy(stack_copy, reinterpret_cast<const void*>(stack_pointer), length);
  return {static_cast<std::uint32_t>(stack_pointer), stack_copy, static_cast<std::uint32_t>(length)};
}

GuardedFault fault_of(const EXCEPTION_RECORD& record, const CONTEXT& context) {
  GuardedFault fault;
  fault.kind = kind_of(record.ExceptionCode);
  fault.code = record.ExceptionCode;
  fault.has_registers = true;
  fault.registers = registers_of(context);
  fault.stack = copy_stack(stack_pointer_of(context));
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
  recorded_fault = fault_of(*record, *context);
  // As an __except block does: the frames between here and ours run their
  // unwind handlers and leave the chain before the body is abandoned.
  RtlUnwind(frame, nullptr, record, nullptr);
  resume_at_recovery_point();
}

bool call_with_guard(void (*body)(void*), void* context) {
  ExceptionRegistration registration{exception_chain(), reinterpret_cast<void*>(&on_guarded_exception)};
  set_exception_chain(&registration);
  volatile bool completed = false;
  if (__builtin_setjmp(recovery_point) == 0) {
    body(context);
    body_returned = true;
    completed = true;
  }
  // Whatever the body left on the chain goes with it.
  set_exception_chain(registration.next);
  return completed;
}
#else
// The 64-bit test build has no FS:[0] chain; a vectored handler takes the
// processor faults and breakpoints of the guarded thread.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (!guard_active || GetCurrentThreadId() != guarded_thread || kind_of(record.ExceptionCode) == FaultKind::raised) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  recorded_fault = fault_of(record, *info->ContextRecord);
  redirect_to_recovery_point(*info->ContextRecord);
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool call_with_guard(void (*body)(void*), void* context) {
  PVOID handler = AddVectoredExceptionHandler(1, on_exception);
  if (handler == nullptr) return false;
  volatile bool completed = false;
  if (__builtin_setjmp(recovery_point) == 0) {
    body(context);
    body_returned = true;
    completed = true;
  }
  RemoveVectoredExceptionHandler(handler);
  return completed;
}
#endif

// Stops a body that runs past its time: the guarded thread is suspended,
// its registers kept, and it is sent on to the recovery point. A body that
// returned meanwhile is left alone.
struct Watchdog {
  HANDLE thread = nullptr;   // the watchdog's own
  HANDLE target = nullptr;   // the guarded thread
  HANDLE finished = nullptr;
  DWORD timeout_ms = 0;
};

void stop_guarded_thread(HANDLE target) {
  if (SuspendThread(target) == static_cast<DWORD>(-1)) return;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  if (!body_returned && GetThreadContext(target, &context)) {
    recorded_fault = {};
    recorded_fault.kind = FaultKind::timed_out;
    recorded_fault.has_registers = true;
    recorded_fault.registers = registers_of(context);
    recorded_fault.stack = copy_stack(stack_pointer_of(context));
    redirect_to_recovery_point(context);
    SetThreadContext(target, &context);
  }
  ResumeThread(target);
}

DWORD WINAPI watch(LPVOID parameter) {
  const Watchdog& watchdog = *static_cast<const Watchdog*>(parameter);
  if (WaitForSingleObject(watchdog.finished, watchdog.timeout_ms) == WAIT_TIMEOUT) stop_guarded_thread(watchdog.target);
  return 0;
}

void start_watchdog(Watchdog& watchdog, std::uint32_t timeout_ms) {
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, GetCurrentThread(), process, &watchdog.target, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
  watchdog.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  watchdog.timeout_ms = timeout_ms;
  if (watchdog.finished != nullptr) watchdog.thread = CreateThread(nullptr, 0, watch, &watchdog, 0, nullptr);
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
}
}  // namespace

bool run_guarded(void (*body)(void*), void* context, std::uint32_t timeout_ms) {
  install_unhandled_exception_filter();
  recorded_fault = {};
  guarded_thread = GetCurrentThreadId();
  guarded_stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  body_returned = false;
  guard_active = true;
  Watchdog watchdog;
  if (timeout_ms != 0) start_watchdog(watchdog, timeout_ms);
  const bool completed = call_with_guard(body, context);
  // Code that was left in the middle may have set the direction flag, which
  // compiled code expects clear.
  __asm__ volatile("cld");
  stop_watchdog(watchdog);
  guard_active = false;
  return completed;
}

void leave_guarded() {
  // Code that calls here may have left the direction flag set, which the
  // compiled code below (and the C library) expect clear.
  __asm__ volatile("cld");
  if (!guard_active || GetCurrentThreadId() != guarded_thread) {
    static const char line[] = "devrunner: the runner's error raised outside the guarded firmware call\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
    std::abort();
  }
  recorded_fault = {};
  recorded_fault.kind = FaultKind::runner_error;
  resume_at_recovery_point();
}

GuardedFault last_guarded_fault() { return recorded_fault; }

std::string fault_code_text(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

// ---- Watched writes ---------------------------------------------------------
// Power-cut tests run the Linux runner; this one watches nothing.
bool can_watch_writes() { return false; }
bool watch_writes(const Mapping&, WriteObserver) { return false; }
void protect_watched_mapping() {}
void stop_watching_writes() {}

void end_process_at_once(std::string_view line, int status) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
