// POSIX implementation of platform.h (Linux, 32- and 64-bit).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include "low_address-posix.h"
#include "signals-posix.h"

namespace platform {
namespace {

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

File create_file(const std::u16string& path) {
  const int fd = ::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return {fd};
}

File create_new_file(const std::u16string& path) {
  const int fd = ::open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return {fd};
}

bool write_to_file(File file, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(static_cast<int>(file.handle), next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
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

bool create_folder(const std::u16string& path) {
  return ::mkdir(native_path(path).c_str(), 0777) == 0 || (errno == EEXIST && stat_path(path).exists);
}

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

std::optional<std::u16string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return from_utf8(value);
}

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

enum class LockPoll { taken, timed_out, failed };

// Tries `take` (a lock's non-blocking form) every 10 ms for up to
// `timeout_ms`, as long as it fails only because another holds the lock.
template <typename Take>
LockPoll poll_for_lock(std::uint32_t timeout_ms, Take take) {
  for (std::uint32_t waited = 0;; waited += 10) {
    if (take()) return LockPoll::taken;
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR) return LockPoll::failed;
    if (waited >= timeout_ms) return LockPoll::timed_out;
    sleep_ms(10);
  }
}
}  // namespace

namespace {

// A named mutex is a lock file in the temporary folder, named after it.
std::string mutex_file(const std::u16string& name) {
  std::string file;
  for (const char c : to_utf8(name)) file += (c == '/' || c == '\\') ? '_' : c;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + file + ".lock";
}

}  // namespace

Mutex create_mutex(const std::u16string& name) {
  const int fd = ::open(mutex_file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return {fd < 0 ? -1 : fd};
}

void forget_mutex(const std::u16string& name) { ::unlink(mutex_file(name).c_str()); }

WaitResult wait_mutex(Mutex mutex, std::uint32_t timeout_ms) {
  if (mutex.handle < 0 || injected_failure(Operation::mutex_wait)) return WaitResult::failed;
  const int fd = static_cast<int>(mutex.handle);
  int& holds = mutex_holds()[fd];
  if (holds > 0) {
    ++holds;
    return WaitResult::acquired;
  }
  switch (poll_for_lock(timeout_ms, [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0; })) {
    case LockPoll::taken:
      break;
    case LockPoll::timed_out:
      return WaitResult::timed_out;
    case LockPoll::failed:
      return WaitResult::failed;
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

// ---- File lock ---------------------------------------------------------------
namespace {

// The file is opened without O_CREAT first: where the kernel protects files in
// sticky folders, creating opens of another user's file are refused even when
// it may be read. A link in its place is not followed, so that no file is
// made wherever it points. For writing where the user may, reading otherwise.
int open_lock_file(const std::string& native, bool& writable) {
  constexpr int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  writable = true;
  int fd = ::open(native.c_str(), flags | O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    writable = false;
    fd = ::open(native.c_str(), flags | O_RDONLY);
  }
  if (fd < 0 && errno == ENOENT) {
    writable = true;
    fd = ::open(native.c_str(), flags | O_RDWR | O_CREAT, 0666);
  }
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Two locks, so that every other runner sees one: the whole file's flock,
// which runners that may only read the file hold exclusively, and a record
// lock on its first byte, the lock that wine's server takes for LockFileEx
// and that flock does not see. The record lock is exclusive where the file
// may be written; otherwise it is shared, which still keeps out a holder of
// an exclusive one.
bool take_both_locks(int fd, bool writable) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct flock first_byte {};
  first_byte.l_type = writable ? F_WRLCK : F_RDLCK;
  first_byte.l_whence = SEEK_SET;
  first_byte.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &first_byte) == 0) return true;
  const int refused = errno;
  flock(fd, LOCK_UN);
  errno = refused;
  return false;
}

}  // namespace

FileLock lock_file(const std::u16string& path, std::uint32_t timeout_ms, LockResult& result) {
  bool writable = false;
  const int fd = open_lock_file(native_path(path), writable);
  if (fd < 0) {
    result = LockResult::cannot_open;
    return {};
  }
  switch (poll_for_lock(timeout_ms, [fd, writable] { return take_both_locks(fd, writable); })) {
    case LockPoll::taken:
      result = LockResult::acquired;
      return {fd};
    case LockPoll::timed_out:
      result = LockResult::timed_out;
      break;
    case LockPoll::failed:
      result = LockResult::cannot_open;
      break;
  }
  ::close(fd);
  return {};
}

void unlock_file(FileLock& lock) {
  if (lock.handle >= 0) ::close(static_cast<int>(lock.handle));
  lock.handle = -1;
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

void end_process_at_once(std::string_view line, int status) {
  write_standard_error(line);
  _exit(status);
}

void write_standard_error(std::string_view text) { posix::write_standard_error(text.data(), text.size()); }

}  // namespace platform
