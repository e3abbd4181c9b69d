#include "sweep_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform.h"
#include "unfinished_pass.h"

namespace {

constexpr int requests = 0;  // standard input
constexpr int answers = 1;   // standard output
constexpr std::size_t longest_path = 4096;
constexpr char own_boot[] = "own\n";
// A page: what one write fault of the mapping costs.
constexpr std::size_t rewrite_block = 4096;

bool inside(const std::vector<ByteRange>& ranges, std::uint32_t offset) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [offset](const ByteRange& range) { return offset >= range.begin && offset < range.end; });
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The device at `path` into `bytes` when it is a regular file of `low` to
// `high` bytes. The buffer is the server's for all requests: a new one per
// request would cost a page fault per page of a device of megabytes.
bool read_device_within(const std::u16string& path, std::size_t low, std::size_t high, std::vector<std::uint8_t>& bytes) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.regular || info.size < 0 || static_cast<std::uint64_t>(info.size) < low ||
      static_cast<std::uint64_t>(info.size) > high) {
    return false;
  }
  const auto size = static_cast<std::size_t>(info.size);
  const std::unique_ptr<std::FILE, FileCloser> file(platform::open_regular_file(path));
  if (!file) return false;
  bytes.resize(size);
  return std::fread(bytes.data(), 1, size, file.get()) == size && std::fgetc(file.get()) == EOF;
}

// The pass a boot of the device now at `container_path` is in, when the
// snapshot may boot it; `bytes` holds the device's.
std::optional<std::uint32_t> pass_of_request(const std::u16string& container_path, const SweepSnapshot& snapshot,
                                             std::vector<std::uint8_t>& bytes) {
  const bool first_boot = snapshot.kind == SweepSnapshot::Kind::first_boot;
  const std::size_t low = first_boot ? snapshot.image_end : snapshot.as_read.size();
  const std::size_t high = first_boot ? snapshot.at_entry.size() : snapshot.as_read.size();
  if (!read_device_within(container_path, low, high, bytes)) return std::nullopt;
  std::optional<std::string> marker;
  if (platform::stat_path(unfinished_pass_path(container_path)).exists) {
    // One that cannot be read is no first boot's, and a booted device boots with none.
    marker = read_unfinished_pass_file(container_path);
    if (!marker) return std::nullopt;
  }
  return entry_pass_from_snapshot(snapshot, bytes, marker);
}

// In the child: the first boot's writes into the device's file (its
// extension and every byte behind the base image as the pass left them),
// the marker's removal, then the file in place of the held device. Most of
// those bytes are in the file already (a cut late in the first boot leaves
// nearly all of them, the extension reads as zeros): only the pages that
// differ are written, through the mapping.
bool take_first_boot_device(const std::u16string& container_path, const platform::Mapping& device,
                            const SweepSnapshot& snapshot) {
  platform::File file = platform::open_read_write(container_path);
  const auto full = static_cast<std::uint32_t>(snapshot.at_entry.size());
  const bool resized = file.handle >= 0 && platform::resize(file, full);
  platform::close(file);
  if (!resized || device.size != full || !platform::map_file_in_place(container_path, device)) return false;
  for (std::size_t at = snapshot.image_end; at < full; at += rewrite_block) {
    const std::size_t length = std::min<std::size_t>(rewrite_block, full - at);
    const std::uint8_t* wanted = snapshot.at_entry.data() + at;
    if (std::memcmp(device.base + at, wanted, length) != 0) std::memcpy(device.base + at, wanted, length);
  }
  platform::remove_file(unfinished_pass_path(container_path));
  return true;
}

// In the child: the device's file in place of the held device, with the
// pass's writes, which a start of its own would have made in it.
bool take_device(const std::u16string& container_path, const platform::Mapping& device, const SweepSnapshot& snapshot) {
  if (snapshot.kind == SweepSnapshot::Kind::first_boot) return take_first_boot_device(container_path, device, snapshot);
  if (!platform::map_file_in_place(container_path, device)) return false;
  for (const SweepSnapshot::Write& write : snapshot.pass_writes) device.base[write.offset] = write.value;
  return true;
}

// One request: a child that boots (true, in the child, with its pass), or
// the answer here. False here when devkit cannot be answered.
bool serve_request(const std::u16string& container_path, const platform::Mapping& device, const SweepSnapshot& snapshot,
                   const std::string& errors_path, std::vector<std::uint8_t>& bytes,
                   std::optional<std::uint32_t>& child_pass) {
  const std::optional<std::uint32_t> pass = pass_of_request(container_path, snapshot, bytes);
  if (!pass) return platform::write_text(answers, own_boot);
  const int errors = platform::create_output_file(platform::from_utf8(errors_path));
  if (errors < 0) return platform::write_text(answers, own_boot);
  const auto parent = static_cast<std::int32_t>(platform::process_id());
  const std::int32_t child = platform::fork_process();
  if (child == 0) {
    platform::end_with_parent(parent);
    if (!platform::take_standard_streams(errors) || !take_device(container_path, device, snapshot)) {
      platform::end_process_at_once("devrunner: the sweep's boot could not take its device\n", 1);
    }
    child_pass = pass;
    return true;
  }
  platform::close_descriptor(errors);
  if (child < 0) return platform::write_text(answers, own_boot);
  const platform::ChildEnd end = platform::wait_for_child(child);
  return end.waited && platform::write_text(answers, sweep_answer(end));
}

bool equal_up_to(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t end) {
  return a.size() >= end && b.size() >= end && std::equal(a.begin(), a.begin() + end, b.begin());
}

// A booted device's: the same length, no marker, the same bytes where the pass read.
bool booted_device_matches(const SweepSnapshot& snapshot, std::span<const std::uint8_t> device, bool marker) {
  if (marker || device.size() != snapshot.as_read.size()) return false;
  for (const ByteRange& range : snapshot.read) {
    const std::size_t end = std::min<std::size_t>(range.end, device.size());
    if (range.begin < end && !std::equal(device.begin() + range.begin, device.begin() + end,
                                         snapshot.as_read.begin() + range.begin)) {
      return false;
    }
  }
  return true;
}

// A first boot's: the pass reads the fixed part and the base image, the
// length and the marker, and the bytes behind the image only to decide
// whether the marker is honoured; it writes every byte behind the image.
std::optional<std::uint32_t> first_boot_entry_pass(const SweepSnapshot& snapshot, std::span<const std::uint8_t> device,
                                                   const std::optional<std::string>& marker) {
  const std::size_t full = snapshot.at_entry.size();
  if (device.size() < snapshot.image_end || device.size() > full ||
      !equal_up_to(device, snapshot.as_read, snapshot.image_end)) {
    return std::nullopt;
  }
  if (!marker) {
    // Without one, only the delivered container itself has its first boot ahead.
    if (!std::equal(device.begin(), device.end(), snapshot.as_read.begin(), snapshot.as_read.end())) return std::nullopt;
  } else if (*marker != snapshot.marker ||
             !first_boot_pending(device.data(), static_cast<std::uint32_t>(device.size()))) {
    // The fixed part and base image it names are the snapshot's.
    return std::nullopt;
  }
  // The replay: [image_end, full) is the snapshot's by construction, so the
  // file equals the snapshot's device at the entry where the bytes before agree.
  if (!equal_up_to(device, snapshot.at_entry, snapshot.image_end)) return std::nullopt;
  const bool extended = device.size() < full;
  return extended ? snapshot.pass : snapshot.pass - 1;
}

}  // namespace

std::vector<ByteRange> read_before_entry(std::uint32_t nvol_offset, std::uint32_t image_offset,
                                         std::uint32_t image_length) {
  const std::uint64_t control_end = std::uint64_t{nvol_offset} + boot_control_size;
  const std::uint64_t image_end = std::uint64_t{image_offset} + image_length;
  return {{0, static_cast<std::uint32_t>(std::min<std::uint64_t>(control_end, UINT32_MAX))},
          {image_offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(image_end, UINT32_MAX))}};
}

std::optional<SweepSnapshot> sweep_snapshot(std::span<const std::uint8_t> as_read,
                                            std::span<const std::uint8_t> at_entry, std::vector<ByteRange> read) {
  if (as_read.size() != at_entry.size() || as_read.size() > UINT32_MAX) return std::nullopt;
  SweepSnapshot snapshot;
  snapshot.as_read.assign(as_read.begin(), as_read.end());
  snapshot.read = std::move(read);
  for (std::size_t at = 0; at < as_read.size(); ++at) {
    if (as_read[at] == at_entry[at]) continue;
    const auto offset = static_cast<std::uint32_t>(at);
    if (!inside(snapshot.read, offset)) return std::nullopt;
    snapshot.pass_writes.push_back({offset, at_entry[at]});
  }
  return snapshot;
}

std::optional<SweepSnapshot> first_boot_snapshot(std::span<const std::uint8_t> as_read,
                                                 std::span<const std::uint8_t> at_entry, std::uint32_t image_end,
                                                 std::uint32_t pass) {
  if (as_read.size() >= at_entry.size() || at_entry.size() > UINT32_MAX || image_end > as_read.size() || pass < 2 ||
      !equal_up_to(as_read, at_entry, image_end)) {
    return std::nullopt;
  }
  const std::optional<std::string> marker =
      first_boot_marker_text(as_read.data(), static_cast<std::uint32_t>(as_read.size()));
  if (!marker) return std::nullopt;
  SweepSnapshot snapshot;
  snapshot.marker = *marker;
  snapshot.kind = SweepSnapshot::Kind::first_boot;
  snapshot.as_read.assign(as_read.begin(), as_read.end());
  snapshot.at_entry.assign(at_entry.begin(), at_entry.end());
  snapshot.image_end = image_end;
  snapshot.pass = pass;
  return snapshot;
}

std::optional<std::uint32_t> entry_pass_from_snapshot(const SweepSnapshot& snapshot,
                                                      std::span<const std::uint8_t> device,
                                                      const std::optional<std::string>& marker) {
  if (snapshot.kind == SweepSnapshot::Kind::first_boot) {
    return first_boot_entry_pass(snapshot, device, marker);
  }
  if (!booted_device_matches(snapshot, device, marker.has_value())) return std::nullopt;
  return snapshot.pass;
}

std::string sweep_answer(const platform::ChildEnd& end) {
  if (end.signal != 0) return "signal " + std::to_string(end.signal) + "\n";
  return "exit " + std::to_string(end.exit_code) + "\n";
}

bool serve_sweep(const std::u16string& container_path, const platform::Mapping& device,
                 const std::optional<SweepSnapshot>& snapshot, std::uint32_t& pass) {
  if (!snapshot) {
    platform::write_text(answers, "unusable\n");
    return false;
  }
  if (!platform::write_text(answers, "ready\n")) return false;
  std::vector<std::uint8_t> request_bytes;
  while (const std::optional<std::string> errors_path = platform::read_line(requests, longest_path)) {
    std::optional<std::uint32_t> child_pass;
    if (!serve_request(container_path, device, *snapshot, *errors_path, request_bytes, child_pass)) return false;
    if (child_pass) {
      pass = *child_pass;
      return true;
    }
  }
  return false;
}
