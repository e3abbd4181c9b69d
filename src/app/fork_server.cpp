#include "fork_server.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t error_marker = 0xf800008fu;
constexpr std::uint32_t largest_map = 1u << 23;
constexpr std::size_t test_case_length_size = 4;

}  // namespace

// The size travels as (size - 1) << 1 in bits 1..23.
std::uint32_t hello_word(std::uint32_t map_size, bool input_memory) {
  std::uint32_t word = option_enabled;
  if (map_size >= 2 && map_size <= largest_map) word |= option_map_size | ((map_size - 1) << 1);
  if (input_memory) word |= option_input_memory;
  return word;
}

std::uint32_t error_word(std::uint32_t error) { return error_marker | ((error & 0xFFFF) << 8); }

bool fork_server_channel_open(const ForkServerChannel& channel) {
  return platform::descriptor_is_open(channel.control) && platform::descriptor_is_open(channel.status);
}

bool start_fork_server(const ForkServerChannel& channel, std::uint32_t hello) {
  if (!platform::write_word(channel.status, hello)) return false;
  std::uint32_t answer = 0;
  return (hello & option_input_memory) == 0 || platform::read_word(channel.control, answer);
}

bool serve_fork_requests(const ForkServerChannel& channel) {
  std::uint32_t request = 0;
  while (platform::read_word(channel.control, request)) {
    const std::int32_t run = platform::fork_process();
    if (run == 0) {
      platform::close_descriptor(channel.control);
      platform::close_descriptor(channel.status);
      return true;
    }
    if (run < 0 || !platform::write_word(channel.status, static_cast<std::uint32_t>(run))) return false;
    const platform::ChildEnd end = platform::wait_for_child(run);
    if (!end.waited || !platform::write_word(channel.status, end.status)) return false;
  }
  return false;
}

std::span<const std::uint8_t> test_case_in(const platform::SharedMemory& memory) {
  if (memory.base == nullptr || memory.size < test_case_length_size) return {};
  std::uint32_t length = 0;
  std::memcpy(&length, memory.base, sizeof length);
  const std::size_t room = memory.size - test_case_length_size;
  return {memory.base + test_case_length_size, std::min<std::size_t>(length, room)};
}
