#pragma once
// AFL++'s fork-server protocol, as afl-fuzz 4.04c (Debian's afl++) speaks it
// with a program it starts: afl-fuzz opens the control descriptor 198 (its
// requests) and the status descriptor 199 (the answers), and names two
// System V shared-memory segments in the environment: the coverage map
// (__AFL_SHM_ID) and, where it offers test cases through memory,
// __AFL_SHM_FUZZ_ID, which holds a test case as its length (32 bits, the
// machine's order) and its bytes.
//
// The server begins with a 4-byte hello on the status descriptor: the
// options word (option_enabled, with option_map_size and the map's size
// encoded in it, and option_input_memory when it takes test cases from
// memory), or error_word(...) when it cannot run. After option_input_memory
// afl-fuzz answers once with a word on the control descriptor. Then, for each
// request (a word on the control descriptor, whose value the server does not
// need), it forks a run, writes the run's process id on the status
// descriptor and, once the run has ended, its wait status. afl-fuzz kills a
// run that outlives its timeout itself and counts a run that a signal ended
// as a crash. The server ends when afl-fuzz closes the control descriptor.

#include <cstdint>
#include <optional>
#include <span>

#include "snapshot.h"

inline constexpr char coverage_map_variable[] = "__AFL_SHM_ID";
inline constexpr char input_memory_variable[] = "__AFL_SHM_FUZZ_ID";

struct ForkServerChannel {
  int control = 198;
  int status = 199;
};

inline constexpr std::uint32_t option_enabled = 0x80000001u;
inline constexpr std::uint32_t option_map_size = 0x40000000u;
inline constexpr std::uint32_t option_input_memory = 0x01000000u;
inline constexpr std::uint32_t error_shmat = 8;  // a segment could not be attached

// The hello for a map of `map_size` bytes (2 .. 2^23).
std::uint32_t hello_word(std::uint32_t map_size, bool input_memory);
std::uint32_t error_word(std::uint32_t error);

// Both descriptors are open: the runner was started by afl-fuzz's fork server.
bool fork_server_channel_open(const ForkServerChannel& channel);

// Says hello and, with input memory, takes afl-fuzz's answer. False when
// afl-fuzz has gone.
bool start_fork_server(const ForkServerChannel& channel, std::uint32_t hello);
// Serves afl-fuzz's requests until it goes: returns true in each run it
// forks (whose copies of the channel are closed), false in the server once
// afl-fuzz has closed the control descriptor or cannot be answered.
bool serve_fork_requests(const ForkServerChannel& channel);

// The test case in afl-fuzz's input memory: its length, bounded by the
// segment, and its bytes.
std::span<const std::uint8_t> test_case_in(const platform::SharedMemory& memory);
