// Win32 watched writes (watched_writes.h): the mapping read-only, each write
// fault told, and a firmware store single-stepped with the trap flag before
// its pages go back to read-only. A vectored handler takes the faults ahead
// of any frame-based one.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "exceptions-win32.h"
#include "stepped_store.h"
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
  std::vector<std::uint8_t> pages_before;  // SteppedStore::pages_before
};
WriteWatch watch;
// Told apart by the thread's id: a thread's first use of thread_local
// storage allocates under mingw, which a vectored handler may not do.
SteppedStore stepped;

// Relies on the page size being a power of two: with 0x1000, address 0x12345 gives page 0x12000.
std::uintptr_t page_of(std::uintptr_t address) { return address & ~(watch.page_size - 1); }

void make_writable(std::uintptr_t page, bool writable) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(page), watch.page_size, writable ? PAGE_READWRITE : PAGE_READONLY, &previous);
}

DWORD& flags_of(CONTEXT& context) { return context.EFlags; }

bool is_firmware_write() { return win32::in_guarded_body() || GetCurrentThreadId() != watch.watching_thread; }

// The stepped pages read-only again, before they are compared: from then on
// every other thread's store into them faults.
void end_step() {
  for (int i = 0; i < stepped.page_count; ++i) make_writable(stepped.pages[i], false);
  const bool written_beside = changed_beside_store(stepped, watch.page_size);
  release_step(stepped);
  if (written_beside) end_for_concurrent_stores();
}

bool end_stepped_store(CONTEXT& context) {
  if (!steps_here(stepped, GetCurrentThreadId())) return false;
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
bool take_watched_write(const EXCEPTION_RECORD& record, CONTEXT& context) {
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
      record.ExceptionInformation[0] != 1) {
    return false;
  }
  const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  if (address < watch.base || address - watch.base >= watch.span) return false;
  const std::uintptr_t page = page_of(address);
  const DWORD thread = GetCurrentThreadId();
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
  const auto instruction = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  const std::uint32_t width = store ? x86_store_width(static_cast<const std::uint8_t*>(record.ExceptionAddress)) : 0;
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

LONG CALLBACK on_watch_exception(EXCEPTION_POINTERS* info) {
  return win32::take_watch_exception(*info) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace win32 {

bool take_watch_exception(EXCEPTION_POINTERS& info) {
  if (watch.observer == nullptr) return false;
  // A step on a thread with no open page is refused and goes on to the next handler.
  if (info.ExceptionRecord->ExceptionCode == EXCEPTION_SINGLE_STEP) return end_stepped_store(*info.ContextRecord);
  return take_watched_write(*info.ExceptionRecord, *info.ContextRecord);
}

bool store_being_stepped() { return stepped.thread.load() != 0; }

void abandon_stepped_store() {
  if (steps_here(stepped, GetCurrentThreadId())) end_step();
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
  watch.pages_before.assign(2 * watch.page_size, 0);
  stepped.pages_before = watch.pages_before.data();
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
  release_step(stepped);
  stepped.pages_before = nullptr;
  watch = WriteWatch{};
}

}  // namespace platform
