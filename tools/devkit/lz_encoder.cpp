#include "lz_encoder.h"

#include <algorithm>
#include <array>

#include "commands.h"
#include "lz_decoder.h"
#include "platform.h"

namespace devkit {
namespace {

constexpr std::size_t window = 1024;
constexpr std::size_t min_match = 3;
constexpr std::size_t max_match = 66;
constexpr int max_chain = 128;
constexpr unsigned hash_bits = 14;
constexpr std::uint8_t stored_mode = 0x01;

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

  // Longest match for position `at` among the positions already added.
  Match longest(std::size_t at) const {
    Match best;
    if (at + min_match > size_) return best;
    const std::size_t limit = std::min(max_match, size_ - at);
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

std::vector<std::uint8_t> stored(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  out[0] = stored_mode;
  std::copy(data, data + size, out.begin() + 1);
  return out;
}

}  // namespace

std::vector<std::uint8_t> lz_compress(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  MatchFinder finder(data, size);
  GroupWriter writer;
  std::size_t at = 0;
  while (at < size) {
    finder.insert_until(at);
    Match here = finder.longest(at);
    if (here.length == 0) {
      writer.literal(data[at++]);
      continue;
    }
    // Lazy evaluation: a longer match one byte later is worth a literal now.
    finder.insert_until(at + 1);
    const Match next = finder.longest(at + 1);
    if (next.length > here.length) {
      writer.literal(data[at++]);
      continue;
    }
    writer.match(here);
    at += here.length;
  }
  std::vector<std::uint8_t> compressed = writer.take();
  // The first item is always a literal, so the first control byte is even: it
  // can be neither the stored marker 0x01 nor the XZ magic's 0xFD.
  if (compressed.size() >= size + 1) return stored(data, size);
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
