#pragma once
// afl-fuzz's coverage map, fed by firmware built with GCC's
// -fsanitize-coverage=trace-pc (device_firmware_add(... FUZZ)): every basic
// block of such firmware calls __sanitizer_cov_trace_pc, a host service
// (host_services.h), which gives record_edge its return address counted from
// the code area's base, so that a block has the same location in every run
// forked from a snapshot, wherever a reboot placed the area. Each location
// becomes AFL's classic edge: the map's counter at (previous ^ current) goes
// up by one, and the previous location becomes current >> 1, the locations
// being hashed into the map's size.
//
// One counter (the first) also counts every run itself, so that afl-fuzz
// takes firmware without the calls, which leaves the rest of the map empty,
// for firmware with a single path and fuzzes it blind instead of refusing it.
//
// Without an attached map (every run but a fuzzer's) record_edge returns at
// once.

#include <cstddef>
#include <cstdint>

// The map's size for a shared-memory segment of `segment` bytes: the largest
// power of two that the segment holds, up to AFL's usual 65536; 0 when it
// holds fewer than 2 bytes.
std::uint32_t coverage_map_size(std::size_t segment);

// From now on edges go into the `size` bytes at `bytes` (a size that
// coverage_map_size gave); none at all after a null `bytes`.
void attach_coverage_map(std::uint8_t* bytes, std::uint32_t size);
// A run begins: no previous location, and the run counted.
void begin_coverage_run();
void record_edge(std::uint32_t location);
