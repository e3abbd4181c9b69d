// POSIX implementation of platform.h (Linux, 32- and 64-bit).
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <dlfcn.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "platform-internal.h"
#include "signal_safe_text.h"

namespace platform {
namespace {

// Reservations below 4 GiB; MAP_32BIT exists only on x86-64.
#if defined(__x86_64__)
constexpr int low_address_flag = MAP_32BIT;
#else
constexpr int low_address_flag = 0;
#endif

// munmap needs the length that VirtualFree(MEM_RELEASE) does not.
std::map<std::uint32_t, std::uint32_t>& reservations() {
  static std::map<std::uint32_t, std::uint32_t> sizes;
  return sizes;
}

std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

std::string native_path(const std::u16string& path) { return to_utf8(path); }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The platform's own arithmetic takes the real page size; only callers that
// ask for it see an injected failure.
std::uint32_t system_page_size() { return static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

// ---- Virtual memory ---------------------------------------------------------
std::uint32_t page_size() {
  if (injected_failure(Operation::page_size)) return 0;
  return system_page_size();
}

// Reservations of 2 MiB or more start on a 2 MiB boundary and ask Linux for
// transparent huge pages: the aligned 2 MiB blocks that a commit covers whole
// are then provided as one page each, where every 4 KiB page would otherwise
// cost a fault of its own at its first touch (under a hypervisor that shadows
// the page tables, far more than the page's zeroing). Nothing changes what is
// committed: a huge page only ever backs a block that is committed whole.
constexpr std::uint32_t huge_page_size = 2u << 20;

namespace {

void* map_without_access(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | low_address_flag, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// `size` bytes on a 2 MiB boundary, marked for huge pages; null when the
// address space has no such gap left (a crowded 32-bit process).
void* map_huge_aligned(std::uint32_t size) {
  if (size < huge_page_size || size > UINT32_MAX - huge_page_size) return nullptr;
  const std::size_t mapped = std::size_t{size} + huge_page_size;
  void* p = map_without_access(mapped);
  if (p == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + huge_page_size - 1) / huge_page_size * huge_page_size;
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (tail < start + mapped) munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
#if defined(MADV_HUGEPAGE)
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::uint32_t bulk_block_size() {
#if defined(MADV_HUGEPAGE)
  return huge_page_size;
#else
  return system_page_size();
#endif
}

std::uint32_t reserve(std::uint32_t size) {
  if (size == 0 || injected_failure(Operation::reserve)) return 0;
  void* p = map_huge_aligned(size);
  if (p == nullptr) p = map_without_access(size);
  if (p == nullptr) return 0;
  if (reinterpret_cast<std::uintptr_t>(p) > UINT32_MAX - size) {
    munmap(p, size);
    return 0;
  }
  const std::uint32_t base = to_address(p);
  reservations()[base] = size;
  return base;
}

namespace {

// The page-aligned span of [address, address + size) when it lies inside a
// reservation of ours: mprotect and madvise would happily change anything else.
bool reserved_span(std::uint32_t address, std::uint32_t size, std::uint32_t& start, std::size_t& length) {
  const std::uint32_t page = system_page_size();
  start = address - address % page;
  const std::uint64_t end = (std::uint64_t{address} + size + page - 1) / page * page;
  auto& all = reservations();
  auto it = all.upper_bound(start);
  if (it == all.begin()) return false;
  --it;
  if (end > std::uint64_t{it->first} + it->second) return false;
  length = static_cast<std::size_t>(end - start);
  return true;
}

}  // namespace

// A size of 0 is refused, as VirtualAlloc refuses it, so that both runners
// answer the firmware alike.
bool commit(std::uint32_t address, std::uint32_t size, Access access) {
  if (size == 0 || injected_failure(Operation::commit, pages_covered(address, size, system_page_size()))) {
    return false;
  }
  std::uint32_t start = 0;
  std::size_t length = 0;
  if (!reserved_span(address, size, start, length)) return false;
  const int prot = PROT_READ | PROT_WRITE | (access == Access::read_write_execute ? PROT_EXEC : 0);
  return mprotect(to_pointer(start), length, prot) == 0;
}

// The pages go back to the state of a fresh reservation: no access, and no
// memory behind them, so that a later commit finds zeros as on Windows.
bool decommit(std::uint32_t address, std::uint32_t size) {
  if (size == 0 || injected_failure(Operation::decommit, pages_covered(address, size, system_page_size()))) {
    return false;
  }
  std::uint32_t start = 0;
  std::size_t length = 0;
  if (!reserved_span(address, size, start, length)) return false;
  return mprotect(to_pointer(start), length, PROT_NONE) == 0 && madvise(to_pointer(start), length, MADV_DONTNEED) == 0;
}

#if !defined(MADV_POPULATE_WRITE) && defined(__linux__)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C libraries lack the name
#endif

// Older kernels refuse the advice (EINVAL) and the pages then come at their
// first touch, as without it.
void prefault(std::uint32_t address, std::uint32_t size) {
#if defined(MADV_POPULATE_WRITE)
  std::uint32_t start = 0;
  std::size_t length = 0;
  if (size == 0 || !reserved_span(address, size, start, length)) return;
  madvise(to_pointer(start), length, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)size;
#endif
}

bool release(std::uint32_t base) {
  if (injected_failure(Operation::release)) return false;
  auto& all = reservations();
  auto it = all.find(base);
  if (it == all.end()) return false;
  const bool ok = munmap(to_pointer(base), it->second) == 0;
  all.erase(it);
  return ok;
}

// ---- Files ------------------------------------------------------------------
FileInfo stat_path(const std::u16string& path) {
  struct stat st {};
  if (::stat(native_path(path).c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
std::FILE* open_regular_file(const std::u16string& path) {
  const int fd = ::open(native_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) ::close(fd);
  return file;
}

File open_read_write(const std::u16string& path) {
  if (injected_failure(Operation::open_file)) return {};
  const int fd = ::open(native_path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};
  // The lock stands for the Windows share mode that lets others read but not
  // write: a second opener for writing, another runner, is refused the same way.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return {};
  }
  return {fd};
}

void close(File& file) {
  if (file.handle >= 0) ::close(static_cast<int>(file.handle));
  file.handle = -1;
}

bool resize(File file, std::uint32_t length) {
  if (file.handle < 0 || injected_failure(Operation::resize_file)) return false;
  return ftruncate(static_cast<int>(file.handle), static_cast<off_t>(length)) == 0;
}

Mapping map_whole_file(File file) {
  if (file.handle < 0 || injected_failure(Operation::map_file)) return {};
  struct stat st {};
  const int fd = static_cast<int>(file.handle);
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > INT32_MAX) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | low_address_flag, fd, 0);
  if (p == MAP_FAILED) return {};
  if (reinterpret_cast<std::uintptr_t>(p) > UINT32_MAX - size) {
    munmap(p, size);
    return {};
  }
  return {static_cast<std::uint8_t*>(p), static_cast<std::uint32_t>(size), -1};
}

void unmap(Mapping& mapping) {
  if (mapping.base != nullptr) munmap(mapping.base, mapping.size);
  mapping = {};
}

bool replace_file(const std::u16string& from, const std::u16string& to) {
  return std::rename(native_path(from).c_str(), native_path(to).c_str()) == 0;
}

bool remove_file(const std::u16string& path) { return ::unlink(native_path(path).c_str()) == 0; }

// ---- Modules ----------------------------------------------------------------
Module load_module(const std::u16string& path) {
  if (injected_failure(Operation::load_module)) return nullptr;
  return dlopen(native_path(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(Module module, const std::string& name) {
  return module == nullptr ? nullptr : dlsym(module, name.c_str());
}

bool free_module(Module module) { return module != nullptr && dlclose(module) == 0; }

ModulePlace module_at(std::uint32_t address) {
  Dl_info found{};
  Dl_info runner{};
  if (dladdr(to_pointer(address), &found) == 0 || found.dli_fbase == nullptr) return {};
  ModulePlace place;
  place.found = true;
  place.runner = dladdr(reinterpret_cast<void*>(&module_at), &runner) != 0 && runner.dli_fbase == found.dli_fbase;
  place.path = from_utf8(found.dli_fname != nullptr ? found.dli_fname : "");
  place.offset = address - to_address(found.dli_fbase);
  return place;
}

// ---- Process ----------------------------------------------------------------
void set_arguments(int argc, char** argv) {
  arguments().assign(argv, argv + argc);
}

// Rebuilt the way Windows would show it: the program in quotes, then each
// argument after one space, quoted when it holds a space or ends in device.bin.
std::u16string command_line() {
  const auto& args = arguments();
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) text += ' ';
    const bool quoted = i == 0 || arg.find(' ') != std::string::npos || ends_with(arg, "device.bin");
    text += quoted ? "\"" + arg + "\"" : arg;
  }
  return from_utf8(text);
}

std::u16string executable_path() {
  if (injected_failure(Operation::executable_path)) return {};
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return from_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

void sleep_ms(std::uint32_t milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

// ---- Named mutex ------------------------------------------------------------
// A lock file in the temporary folder. While held it carries the holder's
// process id; a lock found free with an id still in it was left by a holder
// that died, which is what Windows calls abandoned. Like a Windows mutex it is
// recursive: a wait by the holder counts once more, and only the release of
// the last count gives it up, so that a release never frees a lock that
// another process has taken meanwhile.
namespace {
std::map<int, int>& mutex_holds() {
  static std::map<int, int> holds;
  return holds;
}
}  // namespace

Mutex create_mutex(const std::u16string& name) {
  std::string file;
  for (const char c : to_utf8(name)) file += (c == '/' || c == '\\') ? '_' : c;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + file + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return {fd < 0 ? -1 : fd};
}

WaitResult wait_mutex(Mutex mutex, std::uint32_t timeout_ms) {
  if (mutex.handle < 0 || injected_failure(Operation::mutex_wait)) return WaitResult::failed;
  const int fd = static_cast<int>(mutex.handle);
  int& holds = mutex_holds()[fd];
  if (holds > 0) {
    ++holds;
    return WaitResult::acquired;
  }
  std::uint32_t waited = 0;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::failed;
    if (waited >= timeout_ms) return WaitResult::timed_out;
    sleep_ms(10);
    waited += 10;
  }
  struct stat st {};
  const bool abandoned = fstat(fd, &st) == 0 && st.st_size > 0;
  const std::string pid = std::to_string(getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    flock(fd, LOCK_UN);
    return WaitResult::failed;
  }
  holds = 1;
  return abandoned ? WaitResult::abandoned : WaitResult::acquired;
}

void release_mutex(Mutex mutex) {
  if (mutex.handle < 0) return;
  const int fd = static_cast<int>(mutex.handle);
  int& holds = mutex_holds()[fd];
  if (holds == 0 || --holds > 0) return;
  if (ftruncate(fd, 0) == 0) flock(fd, LOCK_UN);
}

void close_mutex(Mutex& mutex) {
  if (mutex.handle >= 0) {
    mutex_holds().erase(static_cast<int>(mutex.handle));
    ::close(static_cast<int>(mutex.handle));
  }
  mutex.handle = -1;
}

// ---- User interface ---------------------------------------------------------
// The caption stays out of the line: the runner's messages already say what they are.
void message_box(const std::u16string& text, const std::u16string&) {
  std::string line = to_utf8(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

// ---- Text -------------------------------------------------------------------
char16_t folder_separator() { return u'/'; }
bool is_folder_separator(char16_t c) { return c == u'/' || c == u'\\'; }

std::string to_ansi(std::u16string_view text) { return to_utf8(text); }
std::u16string from_ansi(std::string_view text) { return from_utf8(text); }

int compare_ignore_case(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<wint_t>(std::towlower(a[i]));
    const auto y = static_cast<wint_t>(std::towlower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::FILE* open_c_file(const std::u16string& path, const char* mode) {
  return std::fopen(native_path(path).c_str(), mode);
}

// ---- Guarded native calls ---------------------------------------------------
namespace {
sigjmp_buf recovery_point;
volatile sig_atomic_t guard_active = 0;
volatile sig_atomic_t body_returned = 0;
// Only the thread that made the guarded call may go back to its recovery
// point: a thread of the firmware's own that faults must not resume there.
volatile pid_t guarded_thread = 0;
GuardedFault recorded_fault;
// The thread's stack between its lowest mapped address and the guarded
// call's frame, where a stack pointer may be followed without a fault.
volatile std::uintptr_t guarded_stack_low = 0;
volatile std::uintptr_t guarded_stack_top = 0;
std::uint8_t stack_copy[guarded_stack_copy_limit];
constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// What the timeout's watchdog sends the guarded thread: the signal of an
// exceeded CPU limit, which nothing else in the runner uses.
constexpr int timeout_signal = SIGXCPU;

pid_t current_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A fault may come from a broken stack, so the handler runs on its own.
void ensure_alternate_stack() {
  static std::vector<char> stack(64 * 1024);
  static bool installed = false;
  if (installed) return;
  stack_t st{};
  st.ss_sp = stack.data();
  st.ss_size = stack.size();
  installed = sigaltstack(&st, nullptr) == 0;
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

// A closed standard error leaves nothing to do about it.
void write_standard_error(const char* text, std::size_t length) {
  const ssize_t written = write(STDERR_FILENO, text, length);
  static_cast<void>(written);
}

// What an unhandled fault does: one line naming the thread and the fault,
// then the signal's default action ends the process.
void end_process_for(int signal, const siginfo_t* info) {
  char line[160];
  char* out = line;
  append_text(out, "devrunner: unhandled fault outside the guarded firmware call on thread ");
  append_number(out, static_cast<unsigned long>(current_thread()), 10);
  append_text(out, ": ");
  append_text(out, signal_name(signal));
  append_text(out, " at address ");
  append_number(out, reinterpret_cast<unsigned long>(info->si_addr), 16);
  *out++ = '\n';
  write_standard_error(line, static_cast<std::size_t>(out - line));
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

// The page-fault error code says how the memory was touched: bit 1 a write,
// bit 4 an instruction fetch.
MemoryAccess access_of(const ucontext_t& context) {
  const auto error = static_cast<std::uint32_t>(context.uc_mcontext.gregs[REG_ERR]);
  if ((error & 0x10) != 0) return MemoryAccess::execute;
  return (error & 0x2) != 0 ? MemoryAccess::write : MemoryAccess::read;
}

std::uintptr_t stack_pointer_of(const ucontext_t& context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RSP]);
#else
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_ESP]);
#endif
}

// Between the stack pointer and the top everything is mapped: the stack
// grows down without holes.
StackCopy copy_stack(std::uintptr_t stack_pointer) {
  if (sizeof(void*) != 4 || stack_pointer < guarded_stack_low || stack_pointer >= guarded_stack_top) return {};
  const std::size_t length = std::min<std::size_t>(guarded_stack_top - stack_pointer, sizeof stack_copy);
  std::memcpy(stack_copy, reinterpret_cast<const void*>(stack_pointer), length);
  return {static_cast<std::uint32_t>(stack_pointer), stack_copy, static_cast<std::uint32_t>(length)};
}

// Where the thread's stack begins, asked before the body runs (the signal
// handler may not ask) and once per thread: the system reads it from the
// process's memory map, which costs more than a resolver call should.
std::uintptr_t stack_low_of_this_thread() {
  static pid_t asked_for = 0;
  static std::uintptr_t low = UINTPTR_MAX;
  if (asked_for == current_thread()) return low;
  asked_for = current_thread();
  low = UINTPTR_MAX;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return UINTPTR_MAX;
  void* start = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &start, &size) == 0) low = reinterpret_cast<std::uintptr_t>(start);
  pthread_attr_destroy(&attributes);
  return low;
}

GuardedFault fault_of(int signal, const siginfo_t& info, const ucontext_t& context) {
  GuardedFault fault;
  fault.code = static_cast<std::uint32_t>(signal);
  fault.has_registers = true;
  fault.registers = registers_of(context);
  fault.stack = copy_stack(stack_pointer_of(context));
  // Sent by a program (raise, kill) rather than by the processor.
  if (info.si_code <= 0) {
    fault.kind = signal == timeout_signal ? FaultKind::timed_out : FaultKind::raised;
    return fault;
  }
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      fault.kind = FaultKind::access_violation;
      fault.address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.si_addr));
      if (signal == SIGSEGV) fault.access = access_of(context);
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

// ---- Watched writes ----
struct WriteWatch {
  std::uintptr_t base = 0;
  std::size_t size = 0;
  std::uintptr_t page_size = 0;  // asked beforehand: a signal handler may not ask
  WriteObserver observer = nullptr;
  pid_t watching_thread = 0;
  struct sigaction previous[2];
};
WriteWatch watch;
constexpr int watched_signals[] = {SIGSEGV, SIGTRAP};
constexpr greg_t trap_flag = 0x100;

// The pages that the thread's current store made writable, read-only again
// once the store's single step has trapped.
thread_local std::uintptr_t stepped_pages[2];
thread_local int stepped_page_count = 0;

std::uintptr_t page_of(std::uintptr_t address) { return address & ~(watch.page_size - 1); }

void make_writable(std::uintptr_t page, bool writable) {
  mprotect(reinterpret_cast<void*>(page), watch.page_size, PROT_READ | (writable ? PROT_WRITE : 0));
}

greg_t& flags_of(ucontext_t& context) { return context.uc_mcontext.gregs[REG_EFL]; }

bool is_firmware_write() {
  return (guard_active && current_thread() == guarded_thread) || current_thread() != watch.watching_thread;
}

// The single step after a firmware store: its pages go back to read-only.
bool end_stepped_store(ucontext_t& context) {
  if (stepped_page_count == 0) return false;
  for (int i = 0; i < stepped_page_count; ++i) make_writable(stepped_pages[i], false);
  stepped_page_count = 0;
  flags_of(context) &= ~trap_flag;
  return true;
}

// A write into a read-only page of the watched mapping. A store already
// being stepped that reaches into a second page is the same store.
bool take_watched_write(const siginfo_t& info, ucontext_t& context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  if (address < watch.base || address - watch.base >= watch.size || access_of(context) != MemoryAccess::write) {
    return false;
  }
  const std::uintptr_t page = page_of(address);
  if (stepped_page_count > 0) {
    if (stepped_page_count == 2) return false;
    stepped_pages[stepped_page_count++] = page;
    make_writable(page, true);
    return true;
  }
  const WriteKind kind = is_firmware_write() ? WriteKind::firmware_store : WriteKind::runner_write;
  watch.observer(kind, static_cast<std::uint32_t>(address - watch.base));
  make_writable(page, true);
  if (kind == WriteKind::firmware_store) {
    stepped_pages[0] = page;
    stepped_page_count = 1;
    flags_of(context) |= trap_flag;
  }
  return true;
}

bool take_watch_signal(int signal, const siginfo_t& info, void* context) {
  if (watch.observer == nullptr) return false;
  ucontext_t& registers = *static_cast<ucontext_t*>(context);
  if (signal == SIGTRAP) return end_stepped_store(registers);
  return signal == SIGSEGV && take_watched_write(info, registers);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  if (take_watch_signal(signal, *info, context)) return;
  if (guard_active && current_thread() == guarded_thread) {
    stepped_page_count = 0;
    recorded_fault = fault_of(signal, *info, *static_cast<const ucontext_t*>(context));
    siglongjmp(recovery_point, 1);
  }
  end_process_for(signal, info);
}

// A watchdog that stops a late body: it may come after the body returned, so
// the signal is taken only while that body still runs, and the handler stays
// in place for a signal still on its way.
void on_timeout(int signal, siginfo_t* info, void* context) {
  if (!guard_active || body_returned || current_thread() != guarded_thread) return;
  on_fault(signal, info, context);
}

void install_timeout_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_timeout;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  installed = sigaction(timeout_signal, &action, nullptr) == 0;
}

// A timer of the system's that signals the guarded thread itself, rather
// than a thread that waits: a second thread would make every signal that
// returns (a watched write) reload the thread pointer from a descriptor
// table that qemu-i386 before 8.0 shares between threads, after which the
// runner's thread-local data, errno included, would be the other thread's.
struct Watchdog {
  timer_t timer{};
  bool created = false;
};

void start_watchdog(Watchdog& watchdog, std::uint32_t timeout_ms) {
  install_timeout_handler();
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = timeout_signal;
  event._sigev_un._tid = current_thread();
  if (timer_create(CLOCK_MONOTONIC, &event, &watchdog.timer) != 0) return;
  watchdog.created = true;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
  timer_settime(watchdog.timer, 0, &when, nullptr);
}

void stop_watchdog(Watchdog& watchdog) {
  if (watchdog.created) timer_delete(watchdog.timer);
}
}  // namespace

bool run_guarded(void (*body)(void*), void* context, std::uint32_t timeout_ms) {
  ensure_alternate_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction previous[std::size(guarded_signals)];
  for (std::size_t i = 0; i < std::size(guarded_signals); ++i) {
    sigaction(guarded_signals[i], &action, &previous[i]);
  }
  Watchdog watchdog;
  volatile bool completed = false;
  recorded_fault = {};
  guarded_thread = current_thread();
  guarded_stack_low = stack_low_of_this_thread();
  guarded_stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  body_returned = 0;
  if (watch.observer != nullptr) protect_watched_mapping();
  guard_active = 1;
  if (timeout_ms != 0) start_watchdog(watchdog, timeout_ms);
  if (sigsetjmp(recovery_point, 1) == 0) {
    body(context);
    body_returned = 1;
    completed = true;
  }
  // Code that was left in the middle may have set the direction flag, which
  // compiled code expects clear.
  __asm__ volatile("cld");
  stop_watchdog(watchdog);
  guard_active = 0;
  for (std::size_t i = 0; i < std::size(guarded_signals); ++i) {
    sigaction(guarded_signals[i], &previous[i], nullptr);
  }
  return completed;
}

void leave_guarded() {
  // Code that calls here may have left the direction flag set, which the
  // compiled code below (and the C library) expect clear.
  __asm__ volatile("cld");
  if (!guard_active || current_thread() != guarded_thread) {
    static const char line[] = "devrunner: the runner's error raised outside the guarded firmware call\n";
    write_standard_error(line, sizeof line - 1);
    std::abort();
  }
  recorded_fault = {};
  recorded_fault.kind = FaultKind::runner_error;
  siglongjmp(recovery_point, 1);
}

GuardedFault last_guarded_fault() { return recorded_fault; }

std::string fault_code_text(std::uint32_t code) {
  const char* name = signal_name(static_cast<int>(code));
  return std::strcmp(name, "signal") == 0 ? "signal " + std::to_string(code) : name;
}

// ---- Watched writes ---------------------------------------------------------
bool can_watch_writes() { return true; }

bool watch_writes(const Mapping& mapping, WriteObserver observer) {
  if (watch.observer != nullptr || mapping.base == nullptr) return false;
  ensure_alternate_stack();
  watch.base = reinterpret_cast<std::uintptr_t>(mapping.base);
  watch.size = mapping.size;
  watch.page_size = system_page_size();
  watch.watching_thread = current_thread();
  watch.observer = observer;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
    sigaction(watched_signals[i], &action, &watch.previous[i]);
  }
  protect_watched_mapping();
  return true;
}

void protect_watched_mapping() {
  if (watch.observer == nullptr) return;
  mprotect(reinterpret_cast<void*>(watch.base), watch.size, PROT_READ);
}

void stop_watching_writes() {
  if (watch.observer == nullptr) return;
  mprotect(reinterpret_cast<void*>(watch.base), watch.size, PROT_READ | PROT_WRITE);
  for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
    sigaction(watched_signals[i], &watch.previous[i], nullptr);
  }
  watch = WriteWatch{};
}

void end_process_at_once(std::string_view line, int status) {
  write_standard_error(line.data(), line.size());
  _exit(status);
}

}  // namespace platform
