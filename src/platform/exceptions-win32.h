#pragma once
// Shared by the Win32 guard (guard-win32.cpp) and watched writes
// (watched_writes-win32.cpp); not for other callers. A watched write is taken
// by a vectored handler, ahead of every frame-based one (the guard's and a
// library's own __try); the rules they keep are in guard.h.

#include <windows.h>

namespace platform::win32 {

// True when this thread is the guarded one and its body has not been left.
bool in_guarded_body();

// True when the exception was a watched write, or the end of a store's
// single step, and has been dealt with.
bool take_watch_exception(EXCEPTION_POINTERS& info);
// Some thread's firmware store is being single-stepped: its pages are
// writable until the step ends, so the watchdog does not stop the body now.
bool store_being_stepped();
// This thread leaves its body in the middle of a store's step: the store's
// pages go back to read-only, as the step's end would have made them.
void abandon_stepped_store();

}  // namespace platform::win32
