#include "link_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "device_memory.h"
#include "firmware_entry.h"
#include "imports.h"
#include "keyed_digest.h"
#include "platform.h"
#include "vector_path.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define LINK_STREAM_SSE2 1
// The 32-bit runners are built for processors without SSE2; these functions
// use it (and AVX2) all the same and run only where the processor has it.
#define SSE2_FUNCTION __attribute__((target("sse2")))
#define AVX2_FUNCTION __attribute__((target("avx2")))
#endif

namespace {

constexpr std::uint8_t first_unknown_command = 17;

// The first data byte at or after `from` that begins a marker pair, or
// `end - 1` when none does (the last byte never begins a pair). Portable:
// memchr finds each high byte, and the next byte decides.
const std::uint8_t* find_marker_portable(const std::uint8_t* from, const std::uint8_t* end, std::uint16_t marker) {
  const auto high = static_cast<std::uint8_t>(marker >> 8);
  const auto low = static_cast<std::uint8_t>(marker);
  const std::uint8_t* last = end - 1;
  while (from < last) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(from, high, static_cast<std::size_t>(last - from)));
    if (hit == nullptr) return last;
    if (hit[1] == low) return hit;
    from = hit + 1;
  }
  return last;
}

#if LINK_STREAM_SSE2
// Both marker bytes are compared, each byte with the high one and the byte
// after it with the low one: the high byte alone is common in code, and
// stopping at each of its hits costs more than the scan.
struct MarkerBlocks {
  __m128i highs;
  __m128i lows;
  SSE2_FUNCTION explicit MarkerBlocks(std::uint16_t marker)
      : highs(_mm_set1_epi8(static_cast<char>(marker >> 8))), lows(_mm_set1_epi8(static_cast<char>(marker))) {}

  // 0xFF in byte i where at[i], at[i + 1] is the marker pair; reads at[0..16].
  SSE2_FUNCTION __m128i pairs16(const std::uint8_t* at, __m128i bytes) const {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(bytes, highs), _mm_cmpeq_epi8(next, lows));
  }
  // Bit i set when at[i], at[i + 1] is the marker pair, for 32 candidates;
  // reads at[0..32].
  SSE2_FUNCTION unsigned pairs32(const std::uint8_t* at) const {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    return static_cast<unsigned>(_mm_movemask_epi8(pairs16(at, first))) |
           static_cast<unsigned>(_mm_movemask_epi8(pairs16(at + 16, second))) << 16;
  }
  // Whether any of the 64 candidates in b0..b3, loaded from `at`, begins a
  // pair; reads at[0..64].
  SSE2_FUNCTION bool any64(const std::uint8_t* at, __m128i b0, __m128i b1, __m128i b2, __m128i b3) const {
    const __m128i any = _mm_or_si128(_mm_or_si128(pairs16(at, b0), pairs16(at + 16, b1)),
                                     _mm_or_si128(pairs16(at + 32, b2), pairs16(at + 48, b3)));
    return _mm_movemask_epi8(any) != 0;
  }
};

SSE2_FUNCTION inline __m128i load16(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

SSE2_FUNCTION const std::uint8_t* find_marker_sse2(const std::uint8_t* from, const std::uint8_t* end,
                                                   std::uint16_t marker) {
  const auto high = static_cast<std::uint8_t>(marker >> 8);
  const auto low = static_cast<std::uint8_t>(marker);
  const std::uint8_t* last = end - 1;
  const MarkerBlocks blocks(marker);
  // Commands often lie close together: the first 32 candidates alone first.
  if (last - from >= 32) {
    const unsigned pairs = blocks.pairs32(from);
    if (pairs != 0) return from + __builtin_ctz(pairs);
    from += 32;
  }
  while (last - from >= 64) {
    if (blocks.any64(from, load16(from), load16(from + 16), load16(from + 32), load16(from + 48))) break;
    from += 64;
  }
  while (last - from >= 32) {
    const unsigned pairs = blocks.pairs32(from);
    if (pairs != 0) return from + __builtin_ctz(pairs);
    from += 32;
  }
  for (; from < last; ++from) {
    if (from[0] == high && from[1] == low) return from;
  }
  return last;
}

AVX2_FUNCTION inline __m256i load32(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Whole 64-byte blocks from `from` to `to` while none holds the start of a
// marker pair, `from` stays below `stop` and `room` bytes allow; the number
// of bytes copied. Reads from[0..64] of each block.
AVX2_FUNCTION std::size_t copy_pairless_blocks_avx2(std::uint8_t* to, const std::uint8_t* from,
                                                    const std::uint8_t* stop, std::ptrdiff_t room,
                                                    std::uint16_t marker) {
  const __m256i highs = _mm256_set1_epi8(static_cast<char>(marker >> 8));
  const __m256i lows = _mm256_set1_epi8(static_cast<char>(marker));
  std::size_t copied = 0;
  for (; from + copied < stop && room - static_cast<std::ptrdiff_t>(copied) >= 64; copied += 64) {
    const std::uint8_t* at = from + copied;
    const __m256i first = load32(at), second = load32(at + 32);
    const __m256i pairs =
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, highs), _mm256_cmpeq_epi8(load32(at + 1), lows)),
                        _mm256_and_si256(_mm256_cmpeq_epi8(second, highs), _mm256_cmpeq_epi8(load32(at + 33), lows)));
    if (!_mm256_testz_si256(pairs, pairs)) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + copied), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + copied + 32), second);
  }
  return copied;
}
#endif

bool use_sse2() {
#if LINK_STREAM_SSE2
  return active_vector_path() >= VectorPath::sse2;
#else
  return false;
#endif
}

bool use_avx2() { return use_sse2() && active_vector_path() >= VectorPath::avx2; }

const std::uint8_t* find_marker(const std::uint8_t* from, const std::uint8_t* end, std::uint16_t marker) {
#if LINK_STREAM_SSE2
  if (use_sse2()) return find_marker_sse2(from, end, marker);
#endif
  return find_marker_portable(from, end, marker);
}

std::uint32_t offset_in(const LinkStreamReader& reader, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - reader.stream);
}

LinkItem final_item(LinkStreamReader& reader, LinkItemKind kind) {
  reader.ended = true;
  LinkItem item;
  item.kind = kind;
  return item;
}

LinkItemKind kind_of(std::uint8_t command) {
  switch (command) {
    case 0: return LinkItemKind::marker_pair;
    case 7: return LinkItemKind::resolver_value;
    case 9: return LinkItemKind::code_address;
    case 10: return LinkItemKind::data_address;
    case 11: return LinkItemKind::nvol_address;
    case 12: return LinkItemKind::absolute;
    case 13: return LinkItemKind::code_displacement;
    case 14: return LinkItemKind::import;
    case 16: return LinkItemKind::keyed_digest;
    default: break;
  }
  if (command == 8 || command >= first_unknown_command) return LinkItemKind::stop;
  return LinkItemKind::zero;
}

// The word written at `at` by a command whose value is its payload alone
// (`value`, read as a 32-bit number); 0 for the commands that write a zero.
std::uint32_t payload_word(LinkItemKind kind, std::uint32_t value, const DeviceMemory& memory, std::uint32_t at) {
  switch (kind) {
    case LinkItemKind::code_address: return memory.code_base + value;
    case LinkItemKind::data_address: return memory.data_base + value;
    case LinkItemKind::nvol_address: return memory.nvol_base + value;
    case LinkItemKind::absolute: return value;
    case LinkItemKind::code_displacement: return memory.code_base + value - at;
    default: return 0;
  }
}

// Reads the command whose marker pair starts at `pair`; the next data run
// starts behind its payload.
LinkItem read_command(LinkStreamReader& reader, const std::uint8_t* pair) {
  const std::uint8_t* at = pair + 2;
  const std::uint8_t* end = reader.end;
  if (at >= end) return final_item(reader, LinkItemKind::truncated);
  LinkItem item;
  item.offset = offset_in(reader, pair);
  item.command = *at++;
  item.kind = kind_of(item.command);
  if (item.kind == LinkItemKind::stop) {
    reader.ended = true;
    return item;
  }
  const std::uint32_t payload = link_payload_size(item.command);
  if (static_cast<std::size_t>(end - at) < payload) return final_item(reader, LinkItemKind::truncated);
  switch (item.kind) {
    case LinkItemKind::resolver_value:
      item.resolver_id = read_be16(at, 0);
      item.selector = at[2];
      break;
    case LinkItemKind::keyed_digest:
      item.value = read_be32(at, 0);
      item.key = read_be32(at, 4);
      item.dest = read_be32(at, 8);
      break;
    case LinkItemKind::code_address:
    case LinkItemKind::data_address:
    case LinkItemKind::nvol_address:
    case LinkItemKind::absolute:
    case LinkItemKind::code_displacement:
    case LinkItemKind::import:
      item.value = read_be32(at, 0);
      break;
    default:
      break;
  }
  at += payload;
  if (item.kind == LinkItemKind::import) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
    if (nul == nullptr) return final_item(reader, LinkItemKind::truncated);
    item.data = at;
    item.length = static_cast<std::uint32_t>(nul - at);
    at = nul + 1;
  }
  reader.next = at;
  return item;
}

}  // namespace

std::uint32_t link_payload_size(std::uint8_t command) {
  switch (command) {
    case 1: return 8;
    case 2: return 10;
    case 3: return 9;
    case 4: return 12;
    case 5: return 11;
    case 6: return 9;
    case 7: return 3;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: return 4;
    case 15: return 5;
    case 16: return 12;
    default: return 0;
  }
}

void start_link_stream(LinkStreamReader& reader, const std::uint8_t* stream, std::uint32_t length) {
  reader = LinkStreamReader{};
  if (length <= 2) return;
  reader.stream = stream;
  reader.marker = read_be16(stream, 0);
  reader.next = stream + 2;
  reader.end = stream + length;
  reader.ended = false;
}

namespace {

// next_link_item, given the first pair at or after the reader's position
// when a scan has found it already (null: not known).
LinkItem next_item(LinkStreamReader& reader, const std::uint8_t* known_pair) {
  if (reader.ended) return LinkItem{};
  const std::uint8_t* run = reader.next;
  if (run == reader.end) return final_item(reader, LinkItemKind::end);
  const std::uint8_t* pair = known_pair != nullptr ? known_pair : find_marker(run, reader.end, reader.marker);
  if (pair == run && pair + 1 < reader.end) return read_command(reader, pair);

  LinkItem item;
  item.kind = LinkItemKind::bytes;
  item.offset = offset_in(reader, run);
  item.data = run;
  item.length = static_cast<std::uint32_t>(pair - run);
  if (pair + 1 == reader.end) {
    // The stream's last byte is written unless it would complete a marker
    // pair with the byte before it; only a run's first byte can, since it is
    // paired with the marker's low byte, which is never compared in the scan.
    const bool completes_pair = pair == run && (reader.marker & 0xFF) == (reader.marker >> 8) &&
                                *pair == (reader.marker & 0xFF);
    if (!completes_pair) ++item.length;
    reader.next = reader.end;
  } else {
    reader.next = pair;
  }
  if (item.length == 0) return final_item(reader, LinkItemKind::end);
  return item;
}

}  // namespace

LinkItem next_link_item(LinkStreamReader& reader) { return next_item(reader, nullptr); }

namespace {

constexpr std::uint32_t digest_slot_size = 64;
constexpr std::uint32_t digest_key_size = 64;

// `count` bytes, from sizeof(Word) to twice that, as two words that may overlap.
template <typename Word>
inline void copy_as_two_words(std::uint8_t* to, const std::uint8_t* from, std::uint32_t count) {
  Word head, tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

struct SixteenBytes {
  std::uint64_t low, high;
};

// Exactly `count` bytes: the short runs between close commands (under 32
// bytes when a command follows within one scan) without a library call.
inline void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::uint32_t count) {
  if (count > 32) {
    std::memcpy(to, from, count);
  } else if (count >= 16) {
    copy_as_two_words<SixteenBytes>(to, from, count);
  } else if (count >= 8) {
    copy_as_two_words<std::uint64_t>(to, from, count);
  } else if (count >= 4) {
    copy_as_two_words<std::uint32_t>(to, from, count);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) to[i] = from[i];
  }
}

// After firmware code ran (a resolver call), pages are committed ahead by at
// most this much at first, then as far as the output went since.
constexpr std::uint32_t ahead_after_call = 64 * 1024;

// The output side of a running stream: the position and the commit rule.
struct AreaWriter {
  const LinkOutput& output;
  DeviceMemory& memory;
  std::uint32_t position;
  const std::uint8_t* stream_end;
  // Where in the stream the bytes being written come from: the output from
  // here on is at most the stream's rest (no command writes more than it
  // takes), so pages are committed ahead no further than that.
  const std::uint8_t* source = nullptr;
  bool commit_ahead = true;
  std::uint32_t ahead_from = 0;  // position of the last resolver call; 0: none yet

  // How far the output may still reach: the end of the pages a commit may
  // take ahead.
  std::uint32_t reach() const {
    if (!commit_ahead) return 0;
    std::uint64_t end = std::uint64_t{position} + static_cast<std::size_t>(stream_end - source);
    if (ahead_from != 0) end = std::min<std::uint64_t>(end, position + std::max(ahead_after_call, position - ahead_from));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, output.end));
  }

  // Before bytes up to `last` are written: one page commit when `last`
  // reaches the commit pointer. A commit that succeeds without covering the
  // bytes stops the stream too: nothing is ever written outside committed
  // memory.
  bool make_room(std::uint64_t last) {
    if (output.commit == nullptr) return std::uint64_t{last} < output.end;
    if (last < *output.commit) return true;
    return output.callback(memory, reach()) && last < *output.commit;
  }

  // The end of the room that needs no commit from `position` on.
  std::uint32_t limit() const { return output.commit != nullptr ? *output.commit : output.end; }

  bool plain(const std::uint8_t* bytes, std::uint32_t length) {
    source = bytes;
    while (length > 0) {
      if (!make_room(position)) return false;
      const std::uint32_t count = std::min(length, limit() - position);
      copy_bytes(platform::to_pointer(position), bytes, count);
      position += count;
      bytes += count;
      source = bytes;
      length -= count;
    }
    return true;
  }

  bool marker_pair(std::uint16_t marker) {
    if (!make_room(std::uint64_t{position} + 1)) return false;
    write_be16(platform::to_pointer(position), 0, marker);
    position += 2;
    return true;
  }

  bool word(std::uint32_t value) {
    if (!make_room(std::uint64_t{position} + 3)) return false;
    write_le32(platform::to_pointer(position), 0, value);
    position += 4;
    return true;
  }

  // End of the code that is already written and committed: the output itself
  // while the code stream runs, the committed code area after it.
  std::uint32_t written_code_end() const {
    if (output.commit == &memory.code_commit) return std::min(position, memory.code_commit);
    return memory.code_commit;
  }

  bool in_written_code(std::uint32_t begin, std::uint64_t size) const {
    return begin >= memory.code_base && begin + size <= written_code_end();
  }
};

#if LINK_STREAM_SSE2
// What a command that takes nothing but its payload writes, for the fast
// path: 0 for the commands it leaves to the reader (those that call out,
// read code, stop the stream or take a name), else the bytes written.
constexpr std::uint8_t fast_command_output(std::uint8_t command) {
  switch (command) {
    case 0: return 2;
    case 1: case 2: case 3: case 4: case 5: case 6: case 15:
    case 9: case 10: case 11: case 12: case 13: return 4;
    default: return 0;
  }
}

// The words of commands 9 to 13 (payload_word) from a table, so that the
// common commands take no branch on their kind.
struct AddressBases {
  std::uint32_t base[5];
  explicit AddressBases(const DeviceMemory& memory)
      : base{memory.code_base, memory.data_base, memory.nvol_base, 0, memory.code_base} {}
  std::uint32_t word(std::uint8_t command, std::uint32_t value, std::uint32_t at) const {
    const std::uint32_t relative_to = command == 13 ? at : 0;
    return base[command - 9] + value - relative_to;
  }
};

// Plain data and the commands that need nothing but their payload, well
// before the stream's last byte, written as they are scanned so that the
// stream is read once: runs without a marker pair 64 bytes at a time, the
// runs between close commands with exact short copies. Every byte that this
// writes is one that the reader's path would write, at the same place.
// Where an item needs a commit, a call or the end of the stream, the reader
// takes over: `pair` is then the next marker pair when the scan found it.
// One exception keeps long runs in one piece: a 64-byte block without a pair
// is written whole, so the page that its last byte reaches is committed
// before it, the commit the reader's path would make there; when that is
// refused, the bytes below the commit pointer are written and the stream
// stops, as it would. False when the stream stops.
SSE2_FUNCTION bool copy_plain_blocks_sse2(LinkStreamReader& reader, AreaWriter& area, bool avx2,
                                          const std::uint8_t*& pair) {
  const std::uint8_t* at = reader.next;
  // More than 65 bytes left: a block reads 65, and a run never starts at the
  // last byte, which the reader treats apart.
  const std::uint8_t* const stop = reader.end - std::min<std::ptrdiff_t>(reader.end - at, 65);
  const MarkerBlocks blocks(reader.marker);
  std::uint8_t* out = platform::to_pointer(area.position);
  std::uint8_t* room_end = platform::to_pointer(area.limit());
  const AddressBases bases(area.memory);
  bool going = true;
  // Room for the next `count` plain bytes: the page that the last of them
  // reaches is committed; when that is refused, the bytes below the commit
  // pointer are written and the stream stops.
  const auto room_for = [&](std::uint32_t count) {
    area.position = platform::to_address(out);
    area.source = at;
    if (!area.make_room(std::uint64_t{area.position} + count - 1)) {
      const std::uint32_t below = area.limit() > area.position ? area.limit() - area.position : 0;
      std::memcpy(out, at, below);
      out += below;
      at += below;
      going = false;
      return false;
    }
    room_end = platform::to_pointer(area.limit());
    return true;
  };
  while (at < stop) {
    const unsigned near_pairs = blocks.pairs32(at);
    if (near_pairs != 0) {
      const std::uint8_t* found = at + __builtin_ctz(near_pairs);
      const std::uint8_t command = found[2];
      // The address commands, the common ones, take their sizes from a
      // predicted branch rather than a table: the next scan then starts
      // without waiting for the command byte.
      const bool address = command >= 9 && command <= 13;
      const std::uint8_t written = address ? 4 : fast_command_output(command);
      const std::uint8_t* const after = address ? found + 7 : found + 3 + link_payload_size(command);
      const auto run = static_cast<std::uint32_t>(found - at);
      if (written == 0 || after > stop || room_end - out < static_cast<std::ptrdiff_t>(run + written)) {
        pair = found;
        break;
      }
      copy_bytes(out, at, run);
      out += run;
      if (command == 0) {
        write_be16(out, 0, reader.marker);
      } else {
        write_le32(out, 0, address ? bases.word(command, read_be32(found, 3), platform::to_address(out)) : 0);
      }
      out += written;
      at = after;
      continue;
    }
    // 32 bytes without a pair, then whole blocks of 64 up to one that has one.
    if (room_end - out < 32 && !room_for(32)) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), load16(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), load16(at + 16));
    at += 32;
    out += 32;
    while (at < stop) {
      // The wide path takes the blocks it can; the one that stopped it (a
      // pair, the room, the stop) comes here.
      if (avx2) {
        const std::size_t copied = copy_pairless_blocks_avx2(out, at, stop, room_end - out, reader.marker);
        at += copied;
        out += copied;
        if (at >= stop) break;
      }
      const __m128i b0 = load16(at), b1 = load16(at + 16), b2 = load16(at + 32), b3 = load16(at + 48);
      if (blocks.any64(at, b0, b1, b2, b3)) break;
      if (room_end - out < 64 && !room_for(64)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), b2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), b3);
      at += 64;
      out += 64;
    }
    if (!going) break;
  }
  reader.next = at;
  area.position = platform::to_address(out);
  return going;
}
#endif

// Without SSE2 every run goes through the reader and is copied whole. When
// the scan found the next marker pair, `pair` is set to it.
bool copy_plain_blocks(LinkStreamReader& reader, AreaWriter& area, bool sse2, bool avx2, const std::uint8_t*& pair) {
  pair = nullptr;
#if LINK_STREAM_SSE2
  if (sse2 && !reader.ended) return copy_plain_blocks_sse2(reader, area, avx2, pair);
#else
  (void)reader;
  (void)area;
  (void)sse2;
  (void)avx2;
#endif
  return true;
}

// The cell is read before the resolver is called: a cell outside the code
// written so far gives no value.
ResolverAnswer resolver_value(const AreaWriter& area, const EntryTable& entries, const LinkItem& item,
                              const platform::GuardTimer& timer) {
  if (entries.resolver_cell != 0 && !area.in_written_code(entries.resolver_cell, 4)) return {};
  return call_firmware_resolver(entries, item.resolver_id, item.selector, firmware_timer(area.memory, timer));
}

std::uint32_t imported_address(const LinkItem& item) {
  const std::u16string name =
      platform::from_utf8(std::string_view(reinterpret_cast<const char*>(item.data), item.length));
  if (name.empty()) return 0;
  return platform::to_address(resolve_import(name.c_str()));
}

// The digest of code [start, dest) into the 64-byte slot at dest, with the
// key block when there is one; left alone unless all of it lies in code
// already written.
void write_keyed_digest(const AreaWriter& area, const LinkItem& item) {
  const std::uint32_t base = area.memory.code_base;
  const std::uint32_t start = base + item.value;
  const std::uint32_t dest = base + item.dest;
  const std::uint32_t key = base + item.key;
  if (dest < start || !area.in_written_code(start, std::uint64_t{dest - start} + digest_slot_size)) return;
  if (item.key != 0 && !area.in_written_code(key, digest_key_size)) return;
  KeyedDigest digest;
  keyed_digest_init(digest);
  if (item.key != 0) keyed_digest_set_key(digest, platform::to_pointer(key));
  keyed_digest_absorb(digest, platform::to_pointer(start), dest - start);
  std::uint8_t* slot = platform::to_pointer(dest);
  std::memset(slot, 0xFF, digest_slot_size);
  keyed_digest_final(digest, slot);
}

// The firmware resolver runs with nothing committed ahead, as it would with
// page-by-page commits. When it committed memory itself (a host service), no
// later give-back of this stream may take a page away: the rest of the stream
// commits page by page.
ResolverAnswer call_resolver(AreaWriter& area, const EntryTable& entries, const LinkItem& item,
                             const platform::GuardTimer& timer) {
  give_back_ahead(area.memory);
  const std::uint32_t range_commits = range_commit_count();
  const ResolverAnswer answer = resolver_value(area, entries, item, timer);
  if (range_commit_count() != range_commits) area.commit_ahead = false;
  area.ahead_from = std::max(area.position, 1u);
  return answer;
}

}  // namespace

LinkResult run_link_stream(const std::uint8_t* stream, std::uint32_t length, const LinkOutput& output,
                           const EntryTable& entries, DeviceMemory& memory, const platform::GuardTimer& resolver_timer) {
  AreaWriter area{output, memory, output.start, stream + length, stream};
  LinkResult result;
  LinkStreamReader reader;
  start_link_stream(reader, stream, length);
  const bool sse2 = use_sse2();
  const bool avx2 = use_avx2();
  for (bool going = true; going;) {
    const std::uint8_t* pair = nullptr;
    if (!copy_plain_blocks(reader, area, sse2, avx2, pair)) break;
    const LinkItem item = next_item(reader, pair);
    const std::uint32_t p = area.position;
    area.source = item.kind == LinkItemKind::bytes ? item.data : stream + item.offset;
    switch (item.kind) {
      case LinkItemKind::bytes: going = area.plain(item.data, item.length); break;
      case LinkItemKind::marker_pair: going = area.marker_pair(reader.marker); break;
      case LinkItemKind::zero: going = area.word(0); break;
      case LinkItemKind::resolver_value: {
        const ResolverAnswer answer = call_resolver(area, entries, item, resolver_timer);
        result.resolver_faulted = answer.faulted;
        going = !answer.faulted && area.word(answer.value);
        break;
      }
      case LinkItemKind::code_address:
      case LinkItemKind::data_address:
      case LinkItemKind::nvol_address:
      case LinkItemKind::absolute:
      case LinkItemKind::code_displacement: going = area.word(payload_word(item.kind, item.value, memory, p)); break;
      case LinkItemKind::import: going = area.word(imported_address(item) + item.value - p); break;
      case LinkItemKind::keyed_digest: write_keyed_digest(area, item); break;
      case LinkItemKind::stop:
      case LinkItemKind::truncated:
      case LinkItemKind::end: going = false; break;
    }
  }
  // What was committed ahead and not reached goes back: afterwards exactly
  // the pages up to the commit pointers are committed. A refused give-back
  // leaves those pages committed; the load goes on.
  give_back_ahead(memory);
  result.end = area.position;
  return result;
}
