// POSIX implementation of snapshot.h (Linux).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "low_address-posix.h"
#include "signals-posix.h"
#include "snapshot.h"

namespace platform {
namespace {

std::size_t span_of(std::uint32_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (std::size_t{size} + page - 1) / page * page;
}

bool below_four_gib(const void* base, std::size_t size) {
  return reinterpret_cast<std::uintptr_t>(base) <= UINT32_MAX - size;
}

}  // namespace

bool can_fork() { return true; }

// Whatever the C library still buffers would otherwise be written by every
// child too. What the guard sets up on its first call (the stack's bounds,
// the handlers' zeroed stack) is set up here once: each child would pay for
// it again, the stack's pages in faults, on every run.
std::int32_t fork_process() {
  std::fflush(nullptr);
  posix::learn_stack_of_this_thread();
  posix::ensure_alternate_stack();
  return static_cast<std::int32_t>(fork());
}

void end_with_parent(std::int32_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request was made.
  if (getppid() != parent) _exit(1);
}

std::int32_t parent_process_id() { return static_cast<std::int32_t>(getppid()); }

ChildEnd wait_for_child(std::int32_t child) {
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) return {};
  ChildEnd end;
  end.waited = true;
  end.status = static_cast<std::uint32_t>(status);
  end.exited = WIFEXITED(status);
  end.exit_code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

std::optional<SharedMemory> attach_shared_memory(std::string_view id) {
  if (id.empty() || id.size() > 10) return std::nullopt;
  long long value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  const int segment = static_cast<int>(value);
  shmid_ds info {};
  if (shmctl(segment, IPC_STAT, &info) != 0 || info.shm_segsz == 0) return std::nullopt;
  void* base = shmat(segment, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) return std::nullopt;
  return SharedMemory{static_cast<std::uint8_t*>(base), static_cast<std::size_t>(info.shm_segsz)};
}

bool descriptor_is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

bool read_word(int descriptor, std::uint32_t& word) {
  std::uint8_t bytes[4];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = read(descriptor, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::memcpy(&word, bytes, sizeof word);
  return true;
}

bool write_word(int descriptor, std::uint32_t word) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &word, sizeof bytes);
  std::size_t put = 0;
  while (put < sizeof bytes) {
    const ssize_t n = write(descriptor, bytes + put, sizeof bytes - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}

void close_descriptor(int descriptor) { ::close(descriptor); }

std::optional<std::string> read_line(int descriptor, std::size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = read(descriptor, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() == limit) return std::nullopt;
    line += c;
  }
}

bool write_text(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(descriptor, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int create_output_file(const std::u16string& path) {
  return ::open(to_utf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool take_standard_streams(int errors) {
  const int nothing_in = ::open("/dev/null", O_RDONLY);
  const int nothing_out = ::open("/dev/null", O_WRONLY);
  const bool taken = nothing_in >= 0 && nothing_out >= 0 && errors >= 0 && dup2(nothing_in, STDIN_FILENO) >= 0 &&
                     dup2(nothing_out, STDOUT_FILENO) >= 0 && dup2(errors, STDERR_FILENO) >= 0;
  for (const int descriptor : {nothing_in, nothing_out, errors}) {
    if (descriptor > STDERR_FILENO) ::close(descriptor);
  }
  return taken;
}

// The file stays open, and locked as the open step locks a container, for
// the rest of the process.
bool map_file_in_place(const std::u16string& path, const Mapping& memory) {
  if (memory.base == nullptr) return false;
  File file = open_read_write(path);
  if (file.handle < 0) return false;
  const int descriptor = static_cast<int>(file.handle);
  struct stat st {};
  if (fstat(descriptor, &st) != 0 || st.st_size != static_cast<off_t>(memory.size) ||
      mmap(memory.base, span_of(memory.size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, descriptor, 0) !=
          memory.base) {
    close(file);
    return false;
  }
  return true;
}

std::optional<std::string> read_standard_input(std::size_t limit) {
  std::string bytes;
  char block[4096];
  while (bytes.size() < limit) {
    const std::size_t wanted = std::min(sizeof block, limit - bytes.size());
    const ssize_t n = read(STDIN_FILENO, block, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::optional<Mapping> private_memory(std::uint32_t size) {
  if (size == 0) return std::nullopt;
  const std::size_t span = span_of(size);
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | low_address_flag, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  if (!below_four_gib(p, span)) {
    munmap(p, span);
    return std::nullopt;
  }
  return Mapping{static_cast<std::uint8_t*>(p), size, -1};
}

// The shared copy takes the private memory's place in one step, so that no
// moment leaves the address unmapped.
bool share_with_later_children(const Mapping& memory) {
  if (memory.base == nullptr) return false;
  const std::size_t span = span_of(memory.size);
  void* shared = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  std::memcpy(shared, memory.base, span);
  if (mremap(shared, span, span, MREMAP_MAYMOVE | MREMAP_FIXED, memory.base) == MAP_FAILED) {
    munmap(shared, span);
    return false;
  }
  return true;
}

void release_memory(Mapping& memory) {
  if (memory.base != nullptr) munmap(memory.base, span_of(memory.size));
  memory = {};
}

void forbid_core_files() {
  rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

void end_process_as_crash(std::uint32_t fault_code) {
  const int signal = fault_code != 0 && fault_code < static_cast<std::uint32_t>(NSIG) ? static_cast<int>(fault_code)
                                                                                      : SIGABRT;
  for (const int ending : {signal, SIGABRT}) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(ending, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ending);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(ending);
  }
  _exit(128 + SIGABRT);
}

void wait_to_be_ended() {
  for (;;) pause();
}

}  // namespace platform
