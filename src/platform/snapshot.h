#pragma once
// The system's part of snapshot boots (the controller's snapshot_boot.h):
// forking the process, waiting for a child, the shared memory and the
// descriptors that afl-fuzz hands its fork server, and memory of the
// process's own that a device is held in. POSIX only: Windows has no fork,
// so there can_fork() says no and every other call fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace platform {

bool can_fork();

// The child's id in the parent, 0 in the child, -1 when the system refuses.
std::int32_t fork_process();
// In a child: the system ends it (SIGKILL) as soon as `parent` has ended,
// also when it already has, so that a child of a run that afl-fuzz killed
// at its timeout does not run on.
void end_with_parent(std::int32_t parent);
std::int32_t parent_process_id();

// How a child ended. `status` is the system's own wait status, which
// afl-fuzz reads as it is.
struct ChildEnd {
  bool waited = false;  // false: the child could not be waited for
  std::uint32_t status = 0;
  bool exited = false;  // by exit, with exit_code
  int exit_code = 0;
  int signal = 0;       // killed by this signal
};
ChildEnd wait_for_child(std::int32_t child);

// A System V shared-memory segment named by its decimal id, attached
// read/write for the rest of the process; children forked later share it.
// Nothing when the text is no id or the system refuses.
struct SharedMemory {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;  // the segment's, as the system tells it
};
std::optional<SharedMemory> attach_shared_memory(std::string_view id);

// Descriptors that the process was started with.
bool descriptor_is_open(int descriptor);
// Four bytes in the machine's order; false at the end or on an error.
bool read_word(int descriptor, std::uint32_t& word);
bool write_word(int descriptor, std::uint32_t word);
void close_descriptor(int descriptor);
// A line of text from `descriptor`, up to its '\n' (left out): nothing at
// the end, on an error, or for a line of more than `limit` bytes.
std::optional<std::string> read_line(int descriptor, std::size_t limit);
// All of `text`; false on an error.
bool write_text(int descriptor, std::string_view text);
// The file at `path` created or emptied for writing, as a shell's 2> makes
// it (its mode 0666 less the umask); -1 when refused.
int create_output_file(const std::u16string& path);
// In a child: standard input from /dev/null, standard output into /dev/null
// and standard error into `errors`, which is closed then. False when refused.
bool take_standard_streams(int errors);
// Maps the regular file at `path`, which must be exactly `memory.size`
// bytes long, read/write and shared, in place of `memory` (same address):
// from then on what is stored there goes into the file, as into a mapped
// container. False when refused; the memory is then not to be used.
bool map_file_in_place(const std::u16string& path, const Mapping& memory);
// Standard input from where it stands to its end, at most `limit` bytes of
// it (the rest is left unread); nothing when it cannot be read.
std::optional<std::string> read_standard_input(std::size_t limit);

// `size` bytes of zeros, read/write, below 4 GiB, private to this process:
// a child forked later gets a copy of its own. Nothing when refused.
std::optional<Mapping> private_memory(std::uint32_t size);
// Makes such memory, at the same address and with the same bytes, shared
// with the children forked from now on: what they write is seen here.
bool share_with_later_children(const Mapping& memory);
void release_memory(Mapping& memory);

// No core file for a crash of this process or its children: a crash of a
// run is the fuzzer's to count, and a core file per crash only slows it.
void forbid_core_files();
// Ends the process at once, killed by a signal as its parent sees it, no
// handler run: by `fault_code`, the guard's code of a fault it caught (the
// signal, guard.h), or by SIGABRT for 0.
[[noreturn]] void end_process_as_crash(std::uint32_t fault_code);
// Waits until something outside ends the process.
[[noreturn]] void wait_to_be_ended();

}  // namespace platform
