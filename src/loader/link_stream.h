#pragma once
// Reading a link stream: a decoded section's final bytes with commands
// embedded. Bytes 0 and 1 are the marker M (big-endian); from byte 2 on every
// byte is data, except that two consecutive data bytes equal to M introduce a
// command: the pair, one command byte and its big-endian payload. After a
// command the data starts afresh, so the first data byte after a command (like
// byte 2) is never the second half of a marker pair.
//
// `next_link_item` takes the next run of plain bytes or the next command out
// of the stream, bounded by its end: a command byte, payload or name that would
// run past the end ends the stream as `truncated`. The runner's linker and
// devkit's inspection both read streams through it; nothing else parses them.

#include <cstdint>

#include "guard.h"

enum class LinkItemKind : std::uint8_t {
  bytes,              // plain data: `data`, `length` bytes, copied as they are
  marker_pair,        // command 0: the two marker bytes, high byte first
  zero,               // commands 1 to 6 and 15: a 32-bit 0 (their payloads are skipped)
  resolver_value,     // command 7: the firmware resolver's value for `resolver_id`, `selector`
  code_address,       // command 9: code_base + value
  data_address,       // command 10: data_base + value
  nvol_address,       // command 11: nvol_base + value
  absolute,           // command 12: value
  code_displacement,  // command 13: code_base + value - p
  import,             // command 14: A + value - p, A bound by the name in `data`, `length`
  keyed_digest,       // command 16: digest of code [value, dest) into code + dest, key block at code + key
  stop,               // command 8 or above 16: the stream ends here
  truncated,          // a command that runs past the stream's end: the stream ends here
  end,                // the stream is used up
};

struct LinkItem {
  LinkItemKind kind = LinkItemKind::end;
  std::uint8_t command = 0;    // the command byte; commands only
  std::uint32_t offset = 0;    // stream offset of the run, or of a command's marker pair
  const std::uint8_t* data = nullptr;  // bytes: the run; import: the name, without its NUL
  std::uint32_t length = 0;
  std::uint32_t value = 0;     // v of commands 9 to 14, s of command 16
  std::uint32_t key = 0;       // k of command 16 (0: no key block)
  std::uint32_t dest = 0;      // d of command 16
  std::uint16_t resolver_id = 0;  // command 7, as read big-endian from the stream
  std::uint8_t selector = 0;      // command 7
};

struct LinkStreamReader {
  const std::uint8_t* stream = nullptr;
  const std::uint8_t* next = nullptr;  // first byte of the current data run
  const std::uint8_t* end = nullptr;
  std::uint16_t marker = 0;
  bool ended = true;
};

// Payload bytes after the command byte; 0 for commands that take none or end
// the stream. Command 14's name is not counted.
std::uint32_t link_payload_size(std::uint8_t command);

// A stream of 2 bytes or fewer holds nothing.
void start_link_stream(LinkStreamReader& reader, const std::uint8_t* stream, std::uint32_t length);
// The next item. `end`, `stop` and `truncated` are final: every later call
// returns `end`.
LinkItem next_link_item(LinkStreamReader& reader);

// ---- Running a stream into a device area --------------------------------------

struct DeviceMemory;
struct EntryTable;

// Where a stream writes. With a commit pointer (`code_commit` or `data_commit`
// of the DeviceMemory) the callback commits one page at it whenever a write
// would reach it, and the stream stops where that is refused; `reach` tells
// how far the stream's output can still go, so that the callback may commit
// that far ahead in one platform call (commit_code_page_ahead,
// commit_data_page_ahead). Without one (the non-volatile area, inside the
// mapped container) every byte of [start, end) is writable and the stream
// stops at `end`.
struct LinkOutput {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t* commit = nullptr;
  bool (*callback)(DeviceMemory&, std::uint32_t reach) = nullptr;
};

struct LinkResult {
  std::uint32_t end = 0;          // the output position after the last byte written
  bool resolver_faulted = false;  // the firmware resolver faulted: the stream stopped there
};

// Executes the stream into the area, writing it from `output.start` on: plain
// bytes, 32-bit values (little-endian) of the commands, imports bound through
// resolve_import, values from the firmware resolver, keyed digests of code
// ranges. It stops early at a refused commit, the end of a non-volatile area,
// command 8 or a command byte above 16, or a command cut off by the stream's
// end. A keyed digest or resolver cell outside the written, committed part of
// the code area is left alone. Pages committed ahead of the commit pointers
// are given back before each call of the firmware resolver and at the end
// (give_back_ahead): the firmware and the caller find exactly the pages up to
// the pointers committed, as with page-by-page commits. The plain data's
// marker scan and copy take the processor's vector path (vector_path.h).
// The firmware resolver runs under `resolver_timer`, stopped only in the code
// committed when it is called.
LinkResult run_link_stream(const std::uint8_t* stream, std::uint32_t length, const LinkOutput& output,
                           const EntryTable& entries, DeviceMemory& memory,
                           const platform::GuardTimer& resolver_timer = {});
