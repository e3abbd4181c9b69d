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
  std::size_t size = 0;
  std::uintptr_t page_size = 0;
  WriteObserver observer = nullptr;
  TornStoreEnd after_torn_store = nullptr;
  DWORD watching_thread = 0;
  PVOID handler = nullptr;
};
WriteWatch watch;
std::atomic<int> threads_stepping{0};

// The pages that the thread's current store made writable, read-only again
// once the store's single step has trapped.
thread_local std::uintptr_t stepped_pages[2];
thread_local int stepped_page_count = 0;
thread_local TornRest torn_rest;

std::uintptr_t page_of(std::uintptr_t address) { return address & ~(watch.page_size - 1); }

void make_writable(std::uintptr_t page, bool writable) {
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(page), watch.page_size, writable ? PAGE_READWRITE : PAGE_READONLY, &previous);
}

DWORD& flags_of(CONTEXT& context) { return context.EFlags; }

bool is_firmware_write() { return win32::in_guarded_body() || GetCurrentThreadId() != watch.watching_thread; }

void end_step() {
  for (int i = 0; i < stepped_page_count; ++i) make_writable(stepped_pages[i], false);
  if (stepped_page_count > 0) --threads_stepping;
  stepped_page_count = 0;
}

bool end_stepped_store(CONTEXT& context) {
  if (stepped_page_count == 0) return false;
  if (torn_rest.length > 0) {
    put_back(torn_rest);
    watch.after_torn_store();
  }
  end_step();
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
  if (address < watch.base || address - watch.base >= watch.size) return false;
  const std::uintptr_t page = page_of(address);
  if (stepped_page_count > 0) {
    if (stepped_page_count == 2) return false;
    stepped_pages[stepped_page_count++] = page;
    make_writable(page, true);
    return true;
  }
  const WriteKind kind = is_firmware_write() ? WriteKind::firmware_store : WriteKind::runner_write;
  const std::uint32_t width =
      kind == WriteKind::firmware_store ? x86_store_width(static_cast<const std::uint8_t*>(record.ExceptionAddress)) : 0;
  const std::uint32_t kept = watch.observer(kind, static_cast<std::uint32_t>(address - watch.base), width);
  make_writable(page, true);
  if (kind == WriteKind::firmware_store) {
    torn_rest = save_torn_rest(address, width, kept, watch.base + watch.size);
    ++threads_stepping;
    stepped_pages[0] = page;
    stepped_page_count = 1;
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

void abandon_stepped_store() { end_step(); }

}  // namespace win32

bool watch_writes(const Mapping& mapping, WriteObserver observer, TornStoreEnd after_torn_store) {
  if (watch.observer != nullptr || mapping.base == nullptr) return false;
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  watch.base = reinterpret_cast<std::uintptr_t>(mapping.base);
  watch.size = mapping.size;
  watch.page_size = system.dwPageSize;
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
  VirtualProtect(reinterpret_cast<void*>(watch.base), watch.size, PAGE_READONLY, &previous);
}

void stop_watching_writes() {
  if (watch.observer == nullptr) return;
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(watch.base), watch.size, PAGE_READWRITE, &previous);
  RemoveVectoredExceptionHandler(watch.handler);
  watch = WriteWatch{};
}

}  // namespace platform
