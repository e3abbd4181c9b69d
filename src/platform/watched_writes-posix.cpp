// POSIX watched writes (watched_writes.h): the mapping read-only, each write
// fault told, and a firmware store single-stepped with the trap flag before
// its pages go back to read-only. The faults come through the guard's
// handler (signals-posix.h).
#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "signals-posix.h"
#include "stepped_store.h"
#include "watched_writes.h"
#include "x86_store.h"

namespace platform {
namespace {

struct WriteWatch {
  std::uintptr_t base = 0;
  std::size_t size = 0;  // the file's bytes
  std::size_t span = 0;  // the mapping's whole pages
  std::uintptr_t page_size = 0;  // asked beforehand: a signal handler may not ask
  WriteObserver observer = nullptr;
  TornStoreEnd after_torn_store = nullptr;
  pid_t watching_thread = 0;
  struct sigaction previous[2];
  std::vector<std::uint8_t> pages_before;  // SteppedStore::pages_before
};
WriteWatch watch;
SteppedStore stepped;
constexpr int watched_signals[] = {SIGSEGV, SIGTRAP};
constexpr greg_t trap_flag = 0x100;

std::uint32_t this_thread() { return static_cast<std::uint32_t>(posix::current_thread()); }

std::uintptr_t page_of(std::uintptr_t address) { return address & ~(watch.page_size - 1); }

void make_writable(std::uintptr_t page, bool writable) {
  mprotect(reinterpret_cast<void*>(page), watch.page_size, PROT_READ | (writable ? PROT_WRITE : 0));
}

greg_t& flags_of(ucontext_t& context) { return context.uc_mcontext.gregs[REG_EFL]; }

bool is_firmware_write() { return posix::in_guarded_body() || posix::current_thread() != watch.watching_thread; }

// The stepped pages read-only again, before they are compared: from then on
// every other thread's store into them faults.
void end_step() {
  for (int i = 0; i < stepped.page_count; ++i) make_writable(stepped.pages[i], false);
  const bool written_beside = changed_beside_store(stepped, watch.page_size);
  release_step(stepped);
  if (written_beside) end_for_concurrent_stores();
}

// The single step after a firmware store: its pages go back to read-only.
bool end_stepped_store(ucontext_t& context) {
  if (!steps_here(stepped, this_thread())) return false;
  if (stepped.torn_rest.torn) {
    put_back(stepped.torn_rest, stepped.pages[0], stepped.pages[stepped.page_count - 1] + watch.page_size);
    watch.after_torn_store();
  }
  end_step();
  flags_of(context) &= ~trap_flag;
  return true;
}

// The store being stepped reaches into a second page.
bool take_second_page(std::uintptr_t address, std::uintptr_t page) {
  if (stepped.page_count == 2) return false;
  if (address < stepped.first_byte) stepped.first_byte = address;
  keep_page(stepped, page, watch.page_size);
  make_writable(page, true);
  return true;
}

// A write into a read-only page of the watched mapping.
bool take_watched_write(const siginfo_t& info, ucontext_t& context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const bool watched = address >= watch.base && address - watch.base < watch.span;
  if (!watched || posix::access_of(context) != MemoryAccess::write) return false;
  const std::uintptr_t page = page_of(address);
  const std::uint32_t thread = this_thread();
  if (steps_here(stepped, thread)) return take_second_page(address, page);
  const WriteKind kind = is_firmware_write() ? WriteKind::firmware_store : WriteKind::runner_write;
  const bool stepped_elsewhere =
      kind == WriteKind::firmware_store ? !claim_step(stepped, thread) : stepped.thread.load() != 0;
  if (stepped_elsewhere) end_for_concurrent_stores();
  const std::uintptr_t offset = address - watch.base;
  // A firmware store past the file's end reaches no file: it lands untold,
  // as it does unwatched.
  const bool told = kind == WriteKind::runner_write || offset < watch.size;
  const bool store = told && kind == WriteKind::firmware_store;
  const std::uintptr_t instruction = posix::instruction_pointer(context);
  const std::uint32_t width = store ? x86_store_width(reinterpret_cast<const std::uint8_t*>(instruction)) : 0;
  const std::uint32_t code_offset = store ? running_code_offset(instruction) : not_in_running_code;
  const std::uint32_t kept = told ? watch.observer(kind, static_cast<std::uint32_t>(offset), width, code_offset) : 0;
  if (kind == WriteKind::firmware_store) {
    stepped.first_byte = address;
    stepped.width = width;
    keep_page(stepped, page, watch.page_size);
    save_torn_rest(stepped.torn_rest, address, width, kept, watch.base + watch.size);
    flags_of(context) |= trap_flag;
  }
  make_writable(page, true);
  return true;
}

}  // namespace

namespace posix {

bool take_watch_signal(int signal, const siginfo_t& info, ucontext_t& context) {
  if (watch.observer == nullptr) return false;
  if (signal == SIGTRAP) return end_stepped_store(context);
  return signal == SIGSEGV && take_watched_write(info, context);
}

bool store_being_stepped() { return steps_here(stepped, this_thread()); }

void abandon_stepped_store() {
  if (steps_here(stepped, this_thread())) end_step();
}

}  // namespace posix

bool watch_writes(const Mapping& mapping, WriteObserver observer, TornStoreEnd after_torn_store) {
  if (watch.observer != nullptr || mapping.base == nullptr) return false;
  posix::ensure_alternate_stack();
  watch.base = reinterpret_cast<std::uintptr_t>(mapping.base);
  watch.size = mapping.size;
  watch.page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  watch.span = (mapping.size + watch.page_size - 1) & ~(watch.page_size - 1);
  watch.watching_thread = posix::current_thread();
  watch.observer = observer;
  watch.after_torn_store = after_torn_store;
  watch.pages_before.assign(2 * watch.page_size, 0);
  stepped.pages_before = watch.pages_before.data();
  for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
    posix::install_handler(watched_signals[i], posix::on_fault, &watch.previous[i]);
  }
  protect_watched_mapping();
  return true;
}

void protect_watched_mapping() {
  if (watch.observer == nullptr) return;
  mprotect(reinterpret_cast<void*>(watch.base), watch.span, PROT_READ);
}

void stop_watching_writes() {
  if (watch.observer == nullptr) return;
  mprotect(reinterpret_cast<void*>(watch.base), watch.span, PROT_READ | PROT_WRITE);
  for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
    sigaction(watched_signals[i], &watch.previous[i], nullptr);
  }
  release_step(stepped);
  stepped.pages_before = nullptr;
  watch = WriteWatch{};
}

}  // namespace platform
