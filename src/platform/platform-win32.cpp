// Win32 implementation of platform.h (32-bit product, 64-bit test build).
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "exceptions-win32.h"
#include "platform-internal.h"

namespace platform {
namespace {

// No conversion takes place: wchar_t is 16 bits on Windows, like char16_t. The pointer belongs to
// `text` and is good only while that string lives unchanged.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Device addresses are 32-bit: in the 64-bit build anything above 4 GiB is refused.
bool below_four_gib(const void* base, std::uint64_t size) {
  // The sum is the first address past the block, so a block that ends exactly at 4 GiB passes:
  // 0xFFFF0000 + 0x10000 = 0x100000000. `size` is 64-bit, which keeps the sum from wrapping in the
  // 32-bit build.
  return reinterpret_cast<std::uintptr_t>(base) + size <= (std::uint64_t{1} << 32);
}

}  // namespace

// ---- Virtual memory ---------------------------------------------------------
namespace {
// Kept apart from page_size() so that the page counts in commit and decommit neither use up nor
// suffer a fault armed for Operation::page_size.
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
  // Only address space is taken here; touching it faults until commit gives the pages memory and
  // access.
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return 0;
  // With no address asked for, the 64-bit build may get a block that a 32-bit device address
  // cannot name. It is given back and reported as a failed reservation.
  if (!below_four_gib(p, size)) {
    VirtualFree(p, 0, MEM_RELEASE);
    return 0;
  }
  return to_address(p);
}

// VirtualAlloc refuses a size of 0 itself; saying so here keeps the POSIX
// twin's answer visibly the same.
bool commit(std::uint32_t address, std::uint32_t size, Access access) {
  // The size test comes first so that an empty request does not count against an armed fault. With
  // 4 KiB pages, 2 bytes at 0x1FFF touch two pages and count as two units.
  if (size == 0 || injected_failure(Operation::commit, pages_covered(address, size, system_page_size()))) {
    return false;
  }
  const DWORD protection = access == Access::read_write_execute ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
  return VirtualAlloc(to_pointer(address), size, MEM_COMMIT, protection) != nullptr;
}

bool decommit(std::uint32_t address, std::uint32_t size) {
  // The size test matters more here than in commit: VirtualFree with MEM_DECOMMIT takes a size of
  // 0 at the base of a reservation to mean the whole of it.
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
  // MEM_RELEASE demands a size of 0 and the exact address that reserve returned. Windows remembers
  // the length itself, so no table of reservations is kept as in the POSIX twin.
  return VirtualFree(to_pointer(base), 0, MEM_RELEASE) != 0;
}

// ---- Files ------------------------------------------------------------------
// Wine cannot tell the attributes of what Windows has no name for (a FIFO, a
// socket): GetFileAttributesExW fails there with another error than "not
// found". What a handle without access can be opened on is there all the
// same, and is no regular file.
namespace {
FileInfo stat_unnamed_kind(const std::u16string& path) {
  const HANDLE h = CreateFileW(wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  CloseHandle(h);
  return {true, false, 0, 0};
}
}  // namespace

FileInfo stat_path(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data) == 0) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileInfo{} : stat_unnamed_kind(path);
  }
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
  // FILE_SHARE_READ lets others read but refuses a second opener for writing while this handle is
  // open. OPEN_EXISTING never creates the file, and a folder fails to open without a backup flag.
  HANDLE h = CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; as an integer that is the -1
  // the other file functions test for.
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
  // SetEndOfFile cuts or extends the file at the current position, so the move must come first. A
  // file still mapped by map_whole_file has to be unmapped before it can be shortened.
  return SetFilePointerEx(h, position, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0;
}

File create_file(const std::u16string& path) {
  HANDLE h = CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  return {reinterpret_cast<std::intptr_t>(h)};
}

File create_new_file(const std::u16string& path) {
  HANDLE h =
      CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  return {reinterpret_cast<std::intptr_t>(h)};
}

bool write_to_file(File file, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    DWORD written = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (WriteFile(reinterpret_cast<HANDLE>(file.handle), next, part, &written, nullptr) == 0 || written == 0) {
      return false;
    }
    next += written;
    size -= written;
  }
  return true;
}

Mapping map_whole_file(File file) {
  if (file.handle == -1 || injected_failure(Operation::map_file)) return {};
  HANDLE h = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER size;
  // An empty file cannot be mapped, and the upper bound also keeps the cast of the size to 32 bits
  // exact.
  if (GetFileSizeEx(h, &size) == 0 || size.QuadPart <= 0 || size.QuadPart > INT32_MAX) return {};
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) return {};
  // Zero sizes here and in CreateFileMappingW mean the whole file at its present length.
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view != nullptr && !below_four_gib(view, static_cast<std::uint64_t>(size.QuadPart))) {
    UnmapViewOfFile(view);
    view = nullptr;
  }
  // A failed view and one placed too high both end here, so the mapping object is closed in either
  // case.
  if (view == nullptr) {
    CloseHandle(mapping);
    return {};
  }
  // The mapping handle travels with the view because unmap has to free both.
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
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy;
  // write_whole_file then falls back to writing in place.
  return MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::u16string& path) { return DeleteFileW(wide(path)) != 0; }

bool create_folder(const std::u16string& path) {
  // The error code is read before stat_path runs, whose own system calls could overwrite it. A
  // folder that another process made in the meantime thus counts as success.
  return CreateDirectoryW(wide(path), nullptr) != 0 ||
         (GetLastError() == ERROR_ALREADY_EXISTS && stat_path(path).exists);
}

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
  // The first flag makes the second argument an address inside the module instead of a name, hence
  // the cast below. The other leaves the reference count alone, so no FreeLibrary is owed.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(to_pointer(address)), &module)) return {};
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  ModulePlace place;
  place.found = true;
  // A null name stands for the executable that started the process.
  place.runner = module == GetModuleHandleW(nullptr);
  place.path.assign(reinterpret_cast<const char16_t*>(path), length);
  // A module handle is its load address: for a module at 0x10000000, address 0x10001234 gives
  // offset 0x1234.
  place.offset = address - to_address(module);
  return place;
}

// ---- Process ----------------------------------------------------------------
void set_arguments(int, char**) {}

// Windows keeps the command line itself, quotes included, which is why set_arguments stores
// nothing here.
std::u16string command_line() { return reinterpret_cast<const char16_t*>(GetCommandLineW()); }

std::u16string executable_path() {
  if (injected_failure(Operation::executable_path)) return {};
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (n == 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::optional<std::u16string> environment_variable(const char* name) {
  const std::u16string wide_name = from_utf8(name);
  // Called without a buffer, this returns the size with the terminator; the second call returns
  // the length without it. For "abc" that is 4, then 3. A variable set to nothing gives 1, then 0,
  // and so comes back as an empty string, not as nullopt.
  const DWORD needed = GetEnvironmentVariableW(wide(wide_name), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::u16string value(needed, u'\0');
  const DWORD length = GetEnvironmentVariableW(wide(wide_name), reinterpret_cast<wchar_t*>(value.data()), needed);
  // The value grew between the two calls and did not fit; the result is then a required size, not
  // a length.
  if (length >= needed) return std::nullopt;
  value.resize(length);
  return value;
}

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

// ---- Named mutex ------------------------------------------------------------
Mutex create_mutex(const std::u16string& name) {
  // FALSE leaves the new mutex unowned, so even its creator must call wait_mutex. When the name
  // already exists, the call opens that same mutex.
  HANDLE h = CreateMutexW(nullptr, FALSE, wide(name));
  return {h == nullptr ? -1 : reinterpret_cast<std::intptr_t>(h)};
}

// The system forgets a named mutex with its last handle.
void forget_mutex(const std::u16string&) {}

WaitResult wait_mutex(Mutex mutex, std::uint32_t timeout_ms) {
  if (mutex.handle == -1 || injected_failure(Operation::mutex_wait)) return WaitResult::failed;
  switch (WaitForSingleObject(reinterpret_cast<HANDLE>(mutex.handle), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::acquired;
    // The caller owns the mutex in this case too and must release it; the previous owner ended
    // without doing so.
    case WAIT_ABANDONED:
      return WaitResult::abandoned;
    case WAIT_TIMEOUT:
      return WaitResult::timed_out;
    default:
      return WaitResult::failed;
  }
}

void release_mutex(Mutex mutex) {
  // Windows counts the owner's waits, so each successful wait needs its own release, made by the
  // thread that waited.
  if (mutex.handle != -1) ReleaseMutex(reinterpret_cast<HANDLE>(mutex.handle));
}

void close_mutex(Mutex& mutex) {
  if (mutex.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(mutex.handle));
  mutex.handle = -1;
}

// ---- File lock ---------------------------------------------------------------
// A byte-range lock on the file's first byte, which SMB shares carry to
// every machine that uses the folder. The file is opened for writing where
// the user may: wine's server takes the lock as a record lock of the system's
// there, which is exclusive only on a file open for writing and otherwise
// does not keep out a Linux runner that may only read the file.
FileLock lock_file(const std::u16string& path, std::uint32_t timeout_ms, LockResult& result) {
  constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileW(wide(path), GENERIC_READ, sharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    result = LockResult::cannot_open;
    return {};
  }
  std::uint32_t waited = 0;
  OVERLAPPED first_byte{};
  while (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte) == 0) {
    const bool held = GetLastError() == ERROR_LOCK_VIOLATION;
    if (!held || waited >= timeout_ms) {
      CloseHandle(h);
      result = held ? LockResult::timed_out : LockResult::cannot_open;
      return {};
    }
    Sleep(10);
    waited += 10;
  }
  result = LockResult::acquired;
  return {reinterpret_cast<std::intptr_t>(h)};
}

// Given up before the handle closes: the system frees the locks of a closed
// handle only when it gets round to it.
void unlock_file(FileLock& lock) {
  if (lock.handle == -1) return;
  const HANDLE h = reinterpret_cast<HANDLE>(lock.handle);
  OVERLAPPED first_byte{};
  UnlockFileEx(h, 0, 1, 0, &first_byte);
  CloseHandle(h);
  lock.handle = -1;
}

// ---- User interface ---------------------------------------------------------
void message_box(const std::u16string& text, const std::u16string& caption) {
  // The calling thread stops here until the user closes the box, unlike the POSIX twin, which
  // writes a line and goes on.
  MessageBoxW(nullptr, wide(text), wide(caption), MB_OK);
}

// ---- Text -------------------------------------------------------------------
char16_t folder_separator() { return u'\\'; }
// Unlike the POSIX twin, a forward slash does not count, so create_folders splits a path only at
// backslashes.
bool is_folder_separator(char16_t c) { return c == u'\\'; }

std::string to_ansi(std::u16string_view text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  const auto* source = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // The first call only measures and the second fills. Passing the length means the view needs no
  // terminator and none is written to the result. Unlike to_utf8, this can lose characters that
  // the ANSI code page lacks.
  const int n = WideCharToMultiByte(CP_ACP, 0, source, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, source, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string from_ansi(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // Measured, then filled, as in to_ansi; a failed measurement gives an empty string.
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

int compare_ignore_case(std::u16string_view a, std::u16string_view b) {
  const int result = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, reinterpret_cast<const wchar_t*>(a.data()),
                                    static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                                    static_cast<int>(b.size()));
  // CompareStringW answers 1, 2 or 3 for less, equal or greater, and taking away CSTR_EQUAL (2)
  // gives -1, 0 or 1. Its failure value 0 is turned into -1, so a failed comparison never reads as
  // equal.
  return result == 0 ? -1 : result - CSTR_EQUAL;
}

std::FILE* open_c_file(const std::u16string& path, const char* mode) {
  // Widening char by char is enough for fopen modes, which are plain ASCII.
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(wide(path), wide_mode.c_str());
}

void write_standard_error(std::string_view text) {
  // WriteFile requires somewhere to put the count when no OVERLAPPED is passed, even though nobody
  // reads it.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void end_process_at_once(std::string_view line, int status) {
  write_standard_error(line);
  win32::end_watchdog_before_exit();
  // TerminateProcess skips exit handlers and DLL detach code, so the line has to be written before
  // it. ExitProcess is reached only if the termination fails.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
