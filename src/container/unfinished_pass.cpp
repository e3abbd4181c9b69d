#include "unfinished_pass.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "held_device.h"
#include "power_cut.h"
#include "sha256.h"

namespace {

constexpr std::uint32_t page_bytes = 4096;
// Eight bytes print as 16 hex digits, which with the line break make the 17 bytes per page. 2 GiB
// are 524288 pages, or 8912896 bytes of marker.
constexpr std::size_t page_digest_bytes = 8;
constexpr std::uint8_t first_boot_mark[3] = {0x80, 0x00, 0x00};
constexpr char marker_head[] = "devrunner unfinished boot pass\n";
// One line of 17 bytes per page: a 2 GiB container's stays below 9 MiB.
constexpr std::int64_t largest_marker = 16 << 20;

using PageDigest = std::array<std::uint8_t, page_digest_bytes>;

// These names are written to the marker and compared when it is read, so changing one makes
// existing markers of that mode unreadable.
const char* mode_name(BootPassMode mode) {
  switch (mode) {
    case BootPassMode::Fresh:
      return "Fresh";
    case BootPassMode::MasterReset:
      return "MasterReset";
    case BootPassMode::Normal:
      break;
  }
  return "Normal";
}

// The fixed part and the base image: [0, end).
struct Identity {
  Sha256Digest digest{};
  std::uint32_t end = 0;
};

std::optional<std::uint32_t> base_image_end(const std::uint8_t* container, std::uint32_t size) {
  if (size <= fixed_part_size) return std::nullopt;
  const std::uint32_t base = read_container_map(container).base_image_offset;
  std::uint32_t length = 0;
  if (base < fixed_part_size || !chosen_image_fits(container, size, base, length) || length == 0) {
    return std::nullopt;
  }
  return base + length;
}

std::optional<Identity> container_identity(const std::uint8_t* container, std::uint32_t size) {
  const std::optional<std::uint32_t> end = base_image_end(container, size);
  if (!end) return std::nullopt;
  return Identity{sha256(container, *end), *end};
}

// What a master reset writes: 0xFF over [alt, nvol) and behind the boot
// control block, then the block's first bytes.
struct MasterResetRegion {
  std::uint32_t alt = 0;
  std::uint32_t nvol = 0;
  std::uint32_t first_page = 0;  // the file's page holding `alt`
  std::uint32_t page_count = 0;
};

std::optional<MasterResetRegion> master_reset_region(const std::uint8_t* container, std::uint32_t size) {
  const ContainerMap map = read_container_map(container);
  // The two areas may coincide, which leaves nothing to erase before the boot control block. The
  // sum is taken in 64 bits so that an offset near 4 GiB cannot wrap and pass.
  if (map.alt_area_offset < fixed_part_size || map.alt_area_offset > map.nvol_area_offset ||
      std::uint64_t{map.nvol_area_offset} + boot_control_size > size) {
    return std::nullopt;
  }
  // The first page is rounded down and the end rounded up. With `alt` 5000 and size 10000, first
  // is 1 and end is 3, so pages 1 and 2 are recorded.
  const std::uint32_t first_page = map.alt_area_offset / page_bytes;
  const std::uint32_t end_page = static_cast<std::uint32_t>((std::uint64_t{size} + page_bytes - 1) / page_bytes);
  return MasterResetRegion{map.alt_area_offset, map.nvol_area_offset, first_page, end_page - first_page};
}

PageDigest page_digest(const std::uint8_t* container, std::uint32_t size, std::uint32_t page) {
  const std::uint64_t begin = std::uint64_t{page} * page_bytes;
  // The last page may be short: at size 10000, page 2 covers only 8192..9999.
  const std::uint64_t end = std::min<std::uint64_t>(begin + page_bytes, size);
  const Sha256Digest digest = sha256(container + begin, static_cast<std::size_t>(end - begin));
  PageDigest shortened{};
  std::memcpy(shortened.data(), digest.data(), shortened.size());
  return shortened;
}

// Every byte of the page that the pass erases reads 0xFF.
bool erased_as_the_pass_leaves_it(const std::uint8_t* container, std::uint32_t size, const MasterResetRegion& region,
                                  std::uint32_t page) {
  const std::uint64_t begin = std::uint64_t{page} * page_bytes;
  const std::uint64_t end = std::min<std::uint64_t>(begin + page_bytes, size);
  const std::uint64_t control_end = std::uint64_t{region.nvol} + boot_control_size;
  // The first page can begin before `alt`, with bytes the pass leaves alone, so the scan starts at
  // `alt` there. The boot control block is passed over because the pass writes values other than
  // 0xFF into it.
  for (std::uint64_t at = std::max<std::uint64_t>(begin, region.alt); at < end; ++at) {
    const bool erased = at < region.nvol || at >= control_end;
    if (erased && container[at] != 0xFF) return false;
  }
  return true;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += "0123456789abcdef"[bytes[i] >> 4];
    text += "0123456789abcdef"[bytes[i] & 0xF];
  }
  return text;
}

// The state of the container that a master-reset marker records.
struct RecordedState {
  std::uint32_t length = 0;
  std::int64_t modified = 0;
  Sha256Digest digest{};
  std::vector<PageDigest> pages;
};

std::optional<RecordedState> state_now(const std::u16string& container_path, const std::uint8_t* container,
                                       std::uint32_t size) {
  const std::optional<MasterResetRegion> region = master_reset_region(container, size);
  if (!region) return std::nullopt;
  // The time comes from the file at the path, while the length and digests come from the bytes
  // handed in, so both have to describe the same container.
  RecordedState state{size, platform::stat_path(container_path).modified, sha256(container, size), {}};
  for (std::uint32_t i = 0; i < region->page_count; ++i) {
    state.pages.push_back(page_digest(container, size, region->first_page + i));
  }
  return state;
}

// The order of the lines is part of the format, because the reader takes them one after another by
// key. A fresh pass ends after the container line; a master reset goes on with length, modified,
// digest, pages and one line per page.
std::string marker_text(BootPassMode mode, const Sha256Digest& identity, const std::optional<RecordedState>& state) {
  std::string text = marker_head;
  text += std::string("mode ") + mode_name(mode) + "\ncontainer " + hex(identity.data(), identity.size()) + "\n";
  if (!state) return text;
  text += "length " + std::to_string(state->length) + "\nmodified " + std::to_string(state->modified) + "\ndigest " +
          hex(state->digest.data(), state->digest.size()) + "\npages " + std::to_string(state->pages.size()) + "\n";
  for (const PageDigest& page : state->pages) text += hex(page.data(), page.size()) + "\n";
  return text;
}

// ---- Reading a marker ---------------------------------------------------------
struct Marker {
  BootPassMode mode = BootPassMode::Normal;
  Sha256Digest identity{};
  std::optional<RecordedState> state;  // master reset only
};

// Walks over text it does not own, so the string behind `rest` has to outlive it and the views it
// returns.
struct Lines {
  std::string_view rest;

  // The next line without its line break; nothing when none is left.
  std::optional<std::string_view> next() {
    const std::size_t end = rest.find('\n');
    // A last line without its line break counts as missing, so a marker cut off in the middle of a
    // line is refused.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  }
  // The value of the next line, which must begin with `key` and a space.
  std::optional<std::string_view> value(std::string_view key) {
    const std::optional<std::string_view> line = next();
    // The size test keeps the index in range. For the key "length", the line "length 500" gives
    // "500", while "lengths 500" fails on the character after the key. The line is consumed either
    // way.
    if (!line || line->size() <= key.size() || !line->starts_with(key) || (*line)[key.size()] != ' ') {
      return std::nullopt;
    }
    return line->substr(key.size() + 1);
  }
};

template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& bytes) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < 2 * N; ++i) {
    const char c = text[i];
    // Only lower-case digits pass, which is what `hex` writes.
    const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (nibble < 0) return false;
    // The high nibble comes first and overwrites the byte, then the low one is merged in: "a3"
    // gives 160, then 163.
    bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? nibble << 4 : bytes[i / 2] | nibble);
  }
  return true;
}

// A decimal number as std::to_string writes it, within [low, high].
std::optional<std::int64_t> parse_decimal(std::string_view text, std::int64_t low, std::int64_t high) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // Stopping at 19 digits keeps the sum below from overflowing, as 9999999999999999999 still fits
  // in 64 unsigned bits. Leading zeros such as in "007" are refused.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t magnitude = 0;  // 19 digits fit
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The magnitude of INT64_MIN is one above this limit, so the lowest number that can be read is
  // INT64_MIN + 1, the same bound `parse_state` gives for the time.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<RecordedState> parse_state(Lines& lines) {
  // Each call consumes a line, so these four have to stay in the order in which `marker_text`
  // writes them.
  const std::optional<std::string_view> length = lines.value("length");
  const std::optional<std::string_view> modified = lines.value("modified");
  const std::optional<std::string_view> digest = lines.value("digest");
  const std::optional<std::string_view> pages = lines.value("pages");
  if (!length || !modified || !digest || !pages) return std::nullopt;
  const std::optional<std::int64_t> length_value = parse_decimal(*length, 1, UINT32_MAX);
  const std::optional<std::int64_t> modified_value = parse_decimal(*modified, INT64_MIN + 1, INT64_MAX);
  // The upper bound is 1048576, the number of pages in the largest container a 32-bit length can
  // describe.
  const std::optional<std::int64_t> count = parse_decimal(*pages, 1, UINT32_MAX / page_bytes + 1);
  RecordedState state;
  if (!length_value || !modified_value || !count || !parse_hex(*digest, state.digest)) return std::nullopt;
  state.length = static_cast<std::uint32_t>(*length_value);
  state.modified = *modified_value;
  for (std::int64_t i = 0; i < *count; ++i) {
    const std::optional<std::string_view> line = lines.next();
    PageDigest page{};
    // A count larger than the number of lines present ends here, as no further line is found.
    if (!line || !parse_hex(*line, page)) return std::nullopt;
    state.pages.push_back(page);
  }
  return state;
}

std::optional<Marker> parse_marker(std::string_view text) {
  if (!text.starts_with(marker_head)) return std::nullopt;
  Lines lines{text.substr(std::strlen(marker_head))};
  const std::optional<std::string_view> mode = lines.value("mode");
  const std::optional<std::string_view> identity = lines.value("container");
  Marker marker;
  if (!mode || !identity || !parse_hex(*identity, marker.identity)) return std::nullopt;
  if (*mode == mode_name(BootPassMode::Fresh)) {
    marker.mode = BootPassMode::Fresh;
  } else if (*mode == mode_name(BootPassMode::MasterReset)) {
    marker.mode = BootPassMode::MasterReset;
    marker.state = parse_state(lines);
    if (!marker.state) return std::nullopt;
  } else {
    // Normal is refused as well. `belongs` uses the recorded state for every mode but Fresh, so no
    // other mode may get through without one.
    return std::nullopt;
  }
  // Anything left over makes the marker invalid, such as more page lines than announced or a
  // recorded state behind a fresh marker.
  if (!lines.rest.empty()) return std::nullopt;
  return marker;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Only a regular file within the bound is read: a FIFO in the marker's
// place must not hold the runner up.
std::optional<std::string> read_marker(const std::u16string& path) {
  const platform::FileInfo info = platform::stat_path(path);
  // The bound also limits the allocation below, which takes its size from the file.
  if (!info.regular || info.size > largest_marker) return std::nullopt;
  const std::unique_ptr<std::FILE, FileCloser> file(platform::open_regular_file(path));
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  // The file has to hold exactly the size reported before: the read fails if it has become
  // shorter, and the extra character shows if it has grown.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fgetc(file.get()) != EOF) {
    return std::nullopt;
  }
  return bytes;
}

// ---- Whether a marker belongs -----------------------------------------------------
// Four bytes at a time: the range is megabytes long on a large device, and
// every start and every sweep request with a first boot's marker reads it.
// A word of such bytes is its top bits spread over their bytes.
bool only_erased_or_extended(const std::uint8_t* bytes, std::uint32_t begin, std::uint32_t end) {
  std::uint32_t at = begin;
  for (; end - at >= 4; at += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    if (word != ((word >> 7) & 0x01010101u) * 0xFFu) return false;
  }
  for (; at < end; ++at) {
    if (bytes[at] != 0x00 && bytes[at] != 0xFF) return false;
  }
  return true;
}

bool first_boot_not_had(const std::uint8_t* container, std::uint32_t size, std::uint32_t image_end) {
  if (size < full_size(read_device_sizes(container))) return true;
  if (only_erased_or_extended(container, image_end, size)) return true;
  const std::uint32_t nvol = read_container_map(container).nvol_area_offset;
  return nvol >= image_end && std::uint64_t{nvol} + sizeof first_boot_mark <= size &&
         std::memcmp(container + nvol, first_boot_mark, sizeof first_boot_mark) == 0;
}

bool master_reset_state_matches(const RecordedState& recorded, const std::u16string& container_path,
                                const std::uint8_t* container, std::uint32_t size) {
  const std::optional<MasterResetRegion> region = master_reset_region(container, size);
  // Equal page counts are needed before the loop, which uses one index for both the recorded and
  // the present pages.
  if (!region || recorded.length != size || recorded.pages.size() != region->page_count) return false;
  // An untouched container means the pass was marked but had not written yet. The time is compared
  // first, so the whole container is hashed only when it agrees.
  if (recorded.modified == platform::stat_path(container_path).modified && recorded.digest == sha256(container, size)) {
    return true;
  }
  // Otherwise the pass must have got part of the way: every page that differs from its record has
  // to look erased, and at least one has to differ. If only the time changed and all pages still
  // match, the marker does not belong.
  bool written = false;
  for (std::uint32_t i = 0; i < region->page_count; ++i) {
    const std::uint32_t page = region->first_page + i;
    if (page_digest(container, size, page) == recorded.pages[i]) continue;
    if (!erased_as_the_pass_leaves_it(container, size, *region, page)) return false;
    written = true;
  }
  return written;
}

bool belongs(const Marker& marker, const std::u16string& container_path, const std::uint8_t* container,
             std::uint32_t size) {
  const std::optional<Identity> identity = container_identity(container, size);
  if (!identity || identity->digest != marker.identity) return false;
  if (marker.mode == BootPassMode::Fresh) return first_boot_not_had(container, size, identity->end);
  return master_reset_state_matches(*marker.state, container_path, container, size);
}

}  // namespace

std::u16string unfinished_pass_path(const std::u16string& container_path) {
  return container_path + u".unfinished";
}

MarkResult mark_unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                std::uint32_t size, BootPassMode mode) {
  const std::optional<Identity> identity = container_identity(container, size);
  if (!identity) return MarkResult::unbound;
  std::optional<RecordedState> state;
  if (mode == BootPassMode::MasterReset) {
    state = state_now(container_path, container, size);
    if (!state) return MarkResult::unbound;
  }
  const std::string text = marker_text(mode, identity->digest, state);
  const bool written =
      devices_held() ? hold_marker(text) : platform::write_whole_file(unfinished_pass_path(container_path), text);
  if (!written) return MarkResult::not_written;
  note_marker_written(text);
  return MarkResult::written;
}

std::optional<std::string> first_boot_marker_text(const std::uint8_t* container, std::uint32_t size) {
  const std::optional<Identity> identity = container_identity(container, size);
  if (!identity) return std::nullopt;
  return marker_text(BootPassMode::Fresh, identity->digest, std::nullopt);
}

bool first_boot_pending(const std::uint8_t* container, std::uint32_t size) {
  const std::optional<std::uint32_t> end = base_image_end(container, size);
  return end && first_boot_not_had(container, size, *end);
}

std::optional<std::string> read_unfinished_pass_file(const std::u16string& container_path) {
  return read_marker(unfinished_pass_path(container_path));
}

std::optional<BootPassMode> unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                            std::uint32_t size) {
  const std::u16string path = unfinished_pass_path(container_path);
  std::optional<std::string> text;
  if (devices_held()) {
    text = held_marker();
    if (!text) return std::nullopt;
  } else {
    if (!platform::stat_path(path).exists) return std::nullopt;
    text = read_marker(path);
  }
  const std::optional<Marker> marker = text ? parse_marker(*text) : std::nullopt;
  if (marker && belongs(*marker, container_path, container, size)) return marker->mode;
  clear_unfinished_pass(container_path);
  return std::nullopt;
}

void clear_unfinished_pass(const std::u16string& container_path) {
  const bool removed = devices_held() ? drop_held_marker() : platform::remove_file(unfinished_pass_path(container_path));
  if (removed) note_marker_removed();
}
