#pragma once
// The one place that touches the operating system. Everything here is a thin,
// exact wrapper; callers decide what a failure means. Device addresses are
// 32-bit in every build: in 64-bit builds reservations, mappings and scratch
// regions are placed below 4 GiB, or the call fails.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Functions of the calling interface with separately built 32-bit code (the
// host services that the firmware calls) use the 32-bit standard calling
// convention: the callee removes its arguments. Only 32-bit x86 has it;
// elsewhere they are ordinary functions.
#if defined(__i386__)
#define DEVRUNNER_STDCALL __attribute__((stdcall))
#else
#define DEVRUNNER_STDCALL
#endif

namespace platform {

// ---- Fault injection -------------------------------------------------------
// Tests make an operation fail on demand: `fail_after(op, n)` lets the next n
// calls succeed and fails every call after them until `clear_faults()`;
// `fail_after(op, n, k)` fails only the k calls after them. Commits and
// decommits count the pages they cover, as that many calls: one that covers
// several pages succeeds when all of them would, and otherwise fails and
// counts none of them, so that a caller that then commits page by page meets
// the failure at the same page as one that always did; a one-page call that
// fails counts as one failure.
enum class Operation {
  page_size,  // fails by reporting a page size of 0
  reserve,
  commit,
  release,
  decommit,
  open_file,
  map_file,
  resize_file,
  load_module,
  executable_path,
  mutex_wait,
  start_timer,  // the guard's timer for a body with a time limit
  count_
};
void fail_after(Operation op, int successes = 0, int failures = -1);
void clear_faults();

// ---- Pointers and 32-bit addresses -----------------------------------------
inline std::uint8_t* to_pointer(std::uint32_t address) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}
inline std::uint32_t to_address(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// ---- Virtual memory ---------------------------------------------------------
enum class Access { read_write, read_write_execute };

std::uint32_t page_size();
// Reserves `size` bytes without access; 0 on failure.
std::uint32_t reserve(std::uint32_t size);
// The blocks in which the system can provide memory at once: a reservation
// of a multiple of this size starts on a block boundary, and the blocks that
// a commit covers whole are provided as one page each (Linux's transparent
// huge pages), where every smaller page costs a fault of its own at its first
// touch. The page size where the system offers no such blocks.
std::uint32_t bulk_block_size();
// Commits [address, address + size) inside a reservation; committing pages
// already committed succeeds, a size of 0 fails. A refused commit may have
// committed none or some of the pages: callers that must know how far it
// went commit page by page.
bool commit(std::uint32_t address, std::uint32_t size, Access access);
// Gives committed pages of [address, address + size) back, inside a
// reservation: they lose their contents and any access, and may be committed
// again (zeros then). A size of 0 fails.
bool decommit(std::uint32_t address, std::uint32_t size);
// Asks the system to provide the committed pages of [address, address + size)
// before they are written, in one step rather than a fault at the first
// touch of each: Linux populates them (MADV_POPULATE_WRITE, where the kernel
// has it); Windows provides them at the commit itself. Changes no contents;
// does nothing where the system offers no such step.
void prefault(std::uint32_t address, std::uint32_t size);
// Releases a whole reservation made by `reserve`.
bool release(std::uint32_t base);

// ---- Files ------------------------------------------------------------------
struct FileInfo {
  bool exists = false;
  bool regular = false;   // a plain file: no folder, FIFO, device or socket
  std::int64_t size = 0;  // bytes; 0 for folders
  // The last modification, in the system's own units (POSIX: nanoseconds,
  // Windows: 100 ns): only ever compared with another value of this system.
  std::int64_t modified = 0;
};
// Folders count as existing.
FileInfo stat_path(const std::u16string& path);
// Opens a regular file for reading ("rb"); nullptr for anything else (a
// folder, a FIFO, a device), without waiting for a FIFO's writer.
std::FILE* open_regular_file(const std::u16string& path);

// An open file; `handle` is an OS descriptor or HANDLE value, -1 when closed.
struct File {
  std::intptr_t handle = -1;
};
// Opens an existing file for reading and writing; other processes may read it
// meanwhile but not write it.
File open_read_write(const std::u16string& path);
void close(File& file);
// Sets the file's length; new bytes read as zero.
bool resize(File file, std::uint32_t length);
// Creates the file at `path`, or empties the one there, for writing; other
// processes may read it meanwhile.
File create_file(const std::u16string& path);
// Writes all of `size` bytes at the file's position, again after a write
// that took only part of them; false when the system refuses the rest. Safe
// in a signal handler.
bool write_to_file(File file, const void* bytes, std::size_t size);

// A read/write shared view of a whole file. `size` is the length actually
// mapped, taken from the open file itself.
struct Mapping {
  std::uint8_t* base = nullptr;
  std::uint32_t size = 0;
  std::intptr_t handle = -1;  // the Windows mapping object; unused on POSIX
};
Mapping map_whole_file(File file);
void unmap(Mapping& mapping);

// Puts `from` in the place of `to` in one step (a rename within one folder), so
// that a reader sees the old file or the new one, never a part of either.
// False when the system refuses, e.g. on Windows while another process holds
// `to` open without delete sharing; `from` then stays where it was.
bool replace_file(const std::u16string& from, const std::u16string& to);
// Deletes a file; false when it cannot be deleted.
bool remove_file(const std::u16string& path);
// Creates the folder `path` and whatever folders above it are missing; true
// when it exists afterwards.
bool create_folders(const std::u16string& path);
// Creates the one folder `path`; true when it exists afterwards.
bool create_folder(const std::u16string& path);
// Writes `bytes` as the whole file at `path` so that a reader, or this
// process killed meanwhile, never finds it cut short: into the temporary file
// beside it, which then takes its place in one step; only where the system
// refuses that is the file written in place. False when it could not be written.
bool write_whole_file(const std::u16string& path, std::string_view bytes);
// Where write_whole_file puts the new bytes first: beside the file, named
// with the process id, so that processes writing one file never share it.
std::u16string temporary_path_beside(const std::u16string& path);

// ---- Modules ----------------------------------------------------------------
using Module = void*;
Module load_module(const std::u16string& path);
void* find_symbol(Module module, const std::string& name);
bool free_module(Module module);
// The loaded module that holds `address`: its file and the address's offset
// from the module's start; `runner` when it is this program itself.
struct ModulePlace {
  bool found = false;
  bool runner = false;
  std::u16string path;
  std::uint32_t offset = 0;
};
ModulePlace module_at(std::uint32_t address);

// ---- Process ----------------------------------------------------------------
// The command line as the OS shows it; on POSIX rebuilt from argv the way
// Windows would show it (see `set_arguments`).
std::u16string command_line();
// Gives the POSIX build its argv; the Windows build ignores it.
void set_arguments(int argc, char** argv);
// Full path of the running executable; empty when it cannot be read.
std::u16string executable_path();
// The process's environment variable `name`; nullopt when it is not set.
std::optional<std::u16string> environment_variable(const char* name);
std::uint32_t process_id();
void sleep_ms(std::uint32_t milliseconds);

// ---- Named mutex ------------------------------------------------------------
struct Mutex {
  std::intptr_t handle = -1;
};
enum class WaitResult { acquired, abandoned, timed_out, failed };
Mutex create_mutex(const std::u16string& name);
WaitResult wait_mutex(Mutex mutex, std::uint32_t timeout_ms);
void release_mutex(Mutex mutex);
void close_mutex(Mutex& mutex);
// Removes what the system keeps of a named mutex beyond its handles (POSIX:
// its lock file), for a name that no process opens again.
void forget_mutex(const std::u16string& name);

// ---- File lock ---------------------------------------------------------------
// An exclusive lock on the file at `path`, which is made (with the user's
// usual permissions) when missing, for processes that share a folder, whatever
// user they run as and wherever their temporary folders are: it needs read
// access to the file only, so one that another user made serves whoever may
// read it; where the user may write it too, the lock is exclusive for more
// kinds of holder (see each implementation). It ends with unlock_file or with
// the process. Only a regular file is locked: anything else in its place
// cannot be opened.
enum class LockResult { acquired, timed_out, cannot_open };
struct FileLock {
  std::intptr_t handle = -1;
};
FileLock lock_file(const std::u16string& path, std::uint32_t timeout_ms, LockResult& result);
void unlock_file(FileLock& lock);

// ---- User interface ---------------------------------------------------------
// Blocks until the user closes the box. POSIX: one line on standard error.
void message_box(const std::u16string& text, const std::u16string& caption);

// ---- Text -------------------------------------------------------------------
// Folder separator of the platform's paths ('\\' on Windows, '/' on POSIX).
char16_t folder_separator();
bool is_folder_separator(char16_t c);
std::string to_utf8(std::u16string_view text);
std::u16string from_utf8(std::string_view text);
// The system's ANSI code page; UTF-8 on POSIX.
std::string to_ansi(std::u16string_view text);
std::u16string from_ansi(std::string_view text);
// The C library's wide string-to-long conversion (base 10 or 16) with a
// 32-bit long, as on Windows: leading white space and a sign are accepted, a
// base-16 text may begin with 0x, reading stops at the first character that
// is not a digit, no digit gives 0, and a value out of range is clamped.
std::int32_t text_to_long(std::u16string_view text, int base);
// Case-insensitive comparison in the user's locale: <0, 0, >0.
int compare_ignore_case(std::u16string_view a, std::u16string_view b);
// Opens a file by its UTF-16 path with a C library mode ("a", "rb", ...).
std::FILE* open_c_file(const std::u16string& path, const char* mode);

// Writes `line` on standard error and ends the process with `status` at
// once: no handlers, no flushing. Safe in a signal handler.
[[noreturn]] void end_process_at_once(std::string_view line, int status);
// Writes `text` on standard error with one system call, unbuffered; safe in
// a signal handler.
void write_standard_error(std::string_view text);

// Compiled code expects the direction flag clear at every call. Code entered
// from firmware (a host service) or reached after firmware was abandoned
// cannot count on that, so it clears the flag first thing.
inline void clear_direction_flag() { __asm__ volatile("cld" ::: "memory"); }

}  // namespace platform
