#include "lz_encoder.h"

#include <algorithm>
#include <array>

#include "lz_decoder.h"
#include "platform.h"
#include "refused.h"

namespace devkit {
namespace {

constexpr std::size_t window = 1024;
constexpr std::size_t min_match = 3;
constexpr std::size_t max_match = 66;
constexpr int max_chain = 128;
constexpr unsigned hash_bits = 14;
constexpr std::uint8_t stored_mode = 0x01;
// What an item costs in the section, its bit in the control byte included.
constexpr std::uint32_t literal_bits = 9;
constexpr std::uint32_t match_bits = 17;
// The parse is optimal within blocks of this many bytes, which bounds the
// memory it takes.
constexpr std::size_t parse_block = std::size_t{1} << 16;

struct Match {
  std::size_t length = 0;
  std::size_t distance = 0;
};

// Hash chains over the last 1024 positions: `head` holds the latest position
// of each three-byte hash, `previous` the one before it with the same hash.
class MatchFinder {
 public:
  MatchFinder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    head_.fill(none);
    previous_.fill(none);
  }

  // Adds every position below `end` not added yet.
  void insert_until(std::size_t end) {
    for (; next_ < end && next_ + min_match <= size_; ++next_) {
      const unsigned h = hash(next_);
      previous_[next_ % window] = head_[h];
      head_[h] = next_;
    }
    next_ = std::max(next_, end);
  }

  // Longest match for position `at` among the positions already added, ending
  // at `end` at the latest.
  Match longest(std::size_t at, std::size_t end) const {
    Match best;
    if (at + min_match > end) return best;
    const std::size_t limit = std::min(max_match, end - at);
    std::size_t candidate = head_[hash(at)];
    for (int chain = 0; chain < max_chain && candidate != none && at - candidate <= window; ++chain) {
      std::size_t n = 0;
      while (n < limit && data_[candidate + n] == data_[at + n]) ++n;
      if (n > best.length) {
        best = {n, at - candidate};
        if (n == limit) break;
      }
      const std::size_t earlier = previous_[candidate % window];
      if (earlier == none || earlier >= candidate) break;  // the ring slot was reused
      candidate = earlier;
    }
    if (best.length < min_match) best = {};
    return best;
  }

 private:
  static constexpr std::size_t none = SIZE_MAX;

  unsigned hash(std::size_t at) const {
    const std::uint32_t v = data_[at] | data_[at + 1] << 8 | std::uint32_t{data_[at + 2]} << 16;
    return (v * 2654435761u) >> (32 - hash_bits);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::array<std::size_t, std::size_t{1} << hash_bits> head_;
  std::array<std::size_t, window> previous_;
};

// Collects items into groups of eight behind their control byte.
class GroupWriter {
 public:
  void literal(std::uint8_t byte) {
    begin_item();
    out_.push_back(byte);
  }

  void match(const Match& m) {
    begin_item();
    out_[control_at_] |= static_cast<std::uint8_t>(1u << items_in_group_);
    const std::size_t d = m.distance % window;  // 1024 is written as 0
    out_.push_back(static_cast<std::uint8_t>(d));
    out_.push_back(static_cast<std::uint8_t>((d >> 8) << 6 | (m.length - min_match)));
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void begin_item() {
    if (++items_in_group_ == 8) {
      items_in_group_ = 0;
      control_at_ = out_.size();
      out_.push_back(0);
    }
  }

  std::vector<std::uint8_t> out_;
  std::size_t control_at_ = 0;
  unsigned items_in_group_ = 7;
};

// Encodes [begin, end) with the fewest bits: each position's longest match is
// found first, then the cheapest encoding of every suffix of the block, a
// match being worth any length up to the longest found there.
void encode_block(MatchFinder& finder, GroupWriter& writer, const std::uint8_t* data, std::size_t begin,
                  std::size_t end) {
  const std::size_t size = end - begin;
  std::vector<Match> longest(size);
  for (std::size_t i = 0; i < size; ++i) {
    finder.insert_until(begin + i);
    longest[i] = finder.longest(begin + i, end);
  }
  std::vector<std::uint32_t> cost(size + 1, 0);
  std::vector<std::uint8_t> chosen(size, 0);  // 0 a literal, else the match length
  for (std::size_t i = size; i-- > 0;) {
    cost[i] = cost[i + 1] + literal_bits;
    for (std::size_t length = min_match; length <= longest[i].length; ++length) {
      if (cost[i + length] + match_bits < cost[i]) {
        cost[i] = cost[i + length] + match_bits;
        chosen[i] = static_cast<std::uint8_t>(length);
      }
    }
  }
  for (std::size_t i = 0; i < size;) {
    if (chosen[i] == 0) {
      writer.literal(data[begin + i++]);
    } else {
      writer.match({chosen[i], longest[i].distance});
      i += chosen[i];
    }
  }
}

}  // namespace

std::vector<std::uint8_t> lz_store(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  out[0] = stored_mode;
  std::copy(data, data + size, out.begin() + 1);
  return out;
}

std::vector<std::uint8_t> lz_compress(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  MatchFinder finder(data, size);
  GroupWriter writer;
  for (std::size_t begin = 0; begin < size; begin += parse_block) {
    encode_block(finder, writer, data, begin, std::min(size, begin + parse_block));
  }
  std::vector<std::uint8_t> compressed = writer.take();
  // The first item is always a literal, so the first control byte is even: it
  // can be neither the stored marker 0x01 nor the XZ magic's 0xFD.
  if (compressed.size() >= size + 1) return lz_store(data, size);
  return compressed;
}

std::vector<std::uint8_t> lz_decompress(const std::uint8_t* section, std::size_t size) {
  if (size > UINT32_MAX) throw Refused("LZ section larger than 4 GiB");
  const std::uint32_t page = platform::page_size();
  // A two-byte match yields at most 66 bytes; start smaller and grow.
  const std::uint64_t bound = std::uint64_t{size} * (max_match / 2) + page;
  std::uint64_t capacity = std::min<std::uint64_t>(bound, std::uint64_t{size} * 4 + 64 * 1024);
  for (;;) {
    capacity = (capacity + page - 1) / page * page;
    if (capacity > UINT32_MAX) throw Refused("LZ section decodes to more than 4 GiB");
    ScratchRegion region{page, static_cast<std::uint32_t>(capacity), 0, 0};
    if (!reserve_scratch(region)) throw Refused("cannot reserve " + std::to_string(capacity) + " bytes to decode into");
    std::uint32_t position = region.scratch_base;
    const bool ok = decode_lz_section(region, position, section, static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> out;
    if (ok) out.assign(platform::to_pointer(region.scratch_base), platform::to_pointer(position));
    release_scratch(region);
    if (ok) return out;
    if (capacity >= bound) throw Refused("LZ section does not fit any scratch region");
    capacity = std::min(bound, capacity * 2);
  }
}

}  // namespace devkit
