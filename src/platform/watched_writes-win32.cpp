// Win32 watched writes (watched_writes.h): the mapping read-only, each write
// fault told, and a firmware store single-stepped with the trap flag before
// its pages go back to read-only. A vectored handler takes the faults ahead
// of any frame-based one.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "exceptions-win32.h"
#include "torn_store.h"
#include "watched_writes.h"
#include "x86_store.h"

namespace platform {
namespace {

constexpr DWORD trap_flag = 0x100;

struct WriteWatch {
  std::uintptr_t base = 0;
  std::size_t size = 0;  // the file's bytes
  std::size_t span = 0;  // the mapping's whole pages
  std::uintptr_t page_size = 0;
  WriteObserver observer = nullptr;
  TornStoreEnd after_torn_store = nullptr;
  DWORD watching_thread = 0;
  PVOID handler = nullptr;
};
WriteWatch watch;

// The store that a thread is single-stepping: the pages that it made
// writable, read-only again once the step has trapped, and what a torn one
// puts back. One slot per thread stepping at once, claimed by its id: a
// thread's first use of thread_local storage allocates under mingw, which
// a vectored handler may not do.
struct SteppedStore {
  std::atomic<DWORD> thread{0};
  std::uintptr_t pages[2] = {};
  int page_count = 0;
  TornRest torn_rest;
};
constexpr int most_threads_stepping = 64;
SteppedStore stepped_stores[most_threads_stepping];
std::atomic<int> threads_stepping{0};

SteppedStore* store_stepped_here() {
  const DWORD thread = GetCurrentThreadId();
  for (SteppedStore& store : stepped_stores) {
    if (store.thread.load() == thread) return &store;
  }
  return nullptr;
}

// Fails closed: a store that cannot be stepped cannot be watched.
SteppedStore& claim_stepped_store() {
  const DWORD thread = GetCurrentThreadId();
  for (SteppedStore& store : stepped_stores) {
    DWORD free = 0;
    if (store.thread.compare_exchange_strong(free, thread)) {
      ++threads_stepping;
      return store;
    }
  }
  static constexpr char line[] =
      "devrunner: more firmware threads store into the container at once than can be watched\n";
  end_process_at_once({line, sizeof line - 1}, 1);
}

std::uintptr_t page_of(std::uintptr_t address) { return address & ~(watch.page_size - 1); }

void make_writable(std::uintptr_t page, bool writable) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(page), watch.page_size, writable ? PAGE_READWRITE : PAGE_READONLY, &previous);
}

DWORD& flags_of(CONTEXT& context) { return context.EFlags; }

bool is_firmware_write() { return win32::in_guarded_body() || GetCurrentThreadId() != watch.watching_thread; }

void end_step(SteppedStore& store) {
  for (int i = 0; i < store.page_count; ++i) make_writable(store.pages[i], false);
  store.page_count = 0;
  --threads_stepping;
  store.thread.store(0);
}

bool end_stepped_store(CONTEXT& context) {
  SteppedStore* const store = store_stepped_here();
  if (store == nullptr) return false;
  if (store->torn_rest.torn) {
    put_back(store->torn_rest, store->pages[0], store->pages[store->page_count - 1] + watch.page_size);
    watch.after_torn_store();
  }
  end_step(*store);
  flags_of(context) &= ~trap_flag;
  return true;
}

// A write into a read-only page of the watched mapping. A store already
// being stepped that reaches into a second page is the same store.
bool take_watched_write(const EXCEPTION_RECORD& record, CONTEXT& context) {
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
      record.ExceptionInformation[0] != 1) {
    return false;
  }
  const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  if (address < watch.base || address - watch.base >= watch.span) return false;
  const std::uintptr_t page = page_of(address);
  if (SteppedStore* const stepped = store_stepped_here()) {
    if (stepped->page_count == 2) return false;
    stepped->pages[stepped->page_count++] = page;
    make_writable(page, true);
    return true;
  }
  const WriteKind kind = is_firmware_write() ? WriteKind::firmware_store : WriteKind::runner_write;
  const std::uintptr_t offset = address - watch.base;
  // A firmware store past the file's end reaches no file: it lands untold,
  // as it does unwatched.
  const bool told = kind == WriteKind::runner_write || offset < watch.size;
  const bool store = told && kind == WriteKind::firmware_store;
  const auto instruction = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  const std::uint32_t width = store ? x86_store_width(static_cast<const std::uint8_t*>(record.ExceptionAddress)) : 0;
  const std::uint32_t code_offset = store ? running_code_offset(instruction) : not_in_running_code;
  const std::uint32_t kept = told ? watch.observer(kind, static_cast<std::uint32_t>(offset), width, code_offset) : 0;
  make_writable(page, true);
  if (kind == WriteKind::firmware_store) {
    SteppedStore& store = claim_stepped_store();
    save_torn_rest(store.torn_rest, address, width, kept, watch.base + watch.size);
    store.pages[0] = page;
    store.page_count = 1;
    flags_of(context) |= trap_flag;
  }
  return true;
}

LONG CALLBACK on_watch_exception(EXCEPTION_POINTERS* info) {
  return win32::take_watch_exception(*info) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace win32 {

bool take_watch_exception(EXCEPTION_POINTERS& info) {
  if (watch.observer == nullptr) return false;
  if (info.ExceptionRecord->ExceptionCode == EXCEPTION_SINGLE_STEP) return end_stepped_store(*info.ContextRecord);
  return take_watched_write(*info.ExceptionRecord, *info.ContextRecord);
}

bool store_being_stepped() { return threads_stepping.load() > 0; }

void abandon_stepped_store() {
  if (SteppedStore* const store = store_stepped_here()) end_step(*store);
}

}  // namespace win32

bool watch_writes(const Mapping& mapping, WriteObserver observer, TornStoreEnd after_torn_store) {
  if (watch.observer != nullptr || mapping.base == nullptr) return false;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  watch.base = reinterpret_cast<std::uintptr_t>(mapping.base);
  watch.size = mapping.size;
  watch.page_size = system.dwPageSize;
  watch.span = (mapping.size + watch.page_size - 1) & ~(watch.page_size - 1);
  watch.watching_thread = GetCurrentThreadId();
  watch.handler = AddVectoredExceptionHandler(1, on_watch_exception);
  if (watch.handler == nullptr) {
    watch = WriteWatch{};
    return false;
  }
  watch.observer = observer;
  watch.after_torn_store = after_torn_store;
  protect_watched_mapping();
  return true;
}

void protect_watched_mapping() {
  if (watch.observer == nullptr) return;
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(watch.base), watch.span, PAGE_READONLY, &previous);
}

void stop_watching_writes() {
  if (watch.observer == nullptr) return;
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(watch.base), watch.span, PAGE_READWRITE, &previous);
  RemoveVectoredExceptionHandler(watch.handler);
  watch = WriteWatch{};
}

}  // namespace platform
