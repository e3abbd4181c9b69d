// Win32 implementation of snapshot.h: Windows has no fork, so snapshot boots
// are the Linux runner's; here the system says it cannot.
#include <cstdlib>

#include "snapshot.h"

namespace platform {

bool can_fork() { return false; }
std::int32_t fork_process() { return -1; }
void end_with_parent(std::int32_t) {}
std::int32_t parent_process_id() { return -1; }
ChildEnd wait_for_child(std::int32_t) { return {}; }
std::optional<SharedMemory> attach_shared_memory(std::string_view) { return std::nullopt; }
bool descriptor_is_open(int) { return false; }
bool read_word(int, std::uint32_t&) { return false; }
bool write_word(int, std::uint32_t) { return false; }
void close_descriptor(int) {}
std::optional<std::string> read_line(int, std::size_t) { return std::nullopt; }
bool write_text(int, std::string_view) { return false; }
int create_output_file(const std::u16string&) { return -1; }
bool take_standard_streams(int) { return false; }
bool map_file_in_place(const std::u16string&, const Mapping&) { return false; }
std::optional<std::string> read_standard_input(std::size_t) { return std::nullopt; }
std::optional<Mapping> private_memory(std::uint32_t) { return std::nullopt; }
bool share_with_later_children(const Mapping&) { return false; }
void release_memory(Mapping& memory) { memory = {}; }
void forbid_core_files() {}
void end_process_as_crash(std::uint32_t) { std::abort(); }
void wait_to_be_ended() { std::abort(); }

}  // namespace platform
