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

bool inside(const std::vector<ByteRange>& ranges, std::uint32_t offset) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [offset](const ByteRange& range) { return offset >= range.begin && offset < range.end; });
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The device at `path` when it is a regular file of `size` bytes.
std::optional<std::vector<std::uint8_t>> device_of_size(const std::u16string& path, std::size_t size) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.regular || info.size < 0 || static_cast<std::uint64_t>(info.size) != size) return std::nullopt;
  const std::unique_ptr<std::FILE, FileCloser> file(platform::open_regular_file(path));
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (std::fread(bytes.data(), 1, size, file.get()) != size || std::fgetc(file.get()) != EOF) return std::nullopt;
  return bytes;
}

// In the child: the device's file in place of the held device, with the
// pass's writes, which a start of its own would have made in it.
bool take_device(const std::u16string& container_path, const platform::Mapping& device, const SweepSnapshot& snapshot) {
  if (!platform::map_file_in_place(container_path, device)) return false;
  for (const SweepSnapshot::Write& write : snapshot.pass_writes) device.base[write.offset] = write.value;
  return true;
}

// One request: a child that boots (true, in the child), or the answer here.
// False here when devkit cannot be answered.
bool serve_request(const std::u16string& container_path, const platform::Mapping& device, const SweepSnapshot& snapshot,
                   const std::string& errors_path, bool& in_child) {
  const std::optional<std::vector<std::uint8_t>> bytes = device_of_size(container_path, snapshot.as_read.size());
  const bool marker = platform::stat_path(unfinished_pass_path(container_path)).exists;
  if (!bytes || !boots_from_snapshot(snapshot, *bytes, marker)) return platform::write_text(answers, own_boot);
  const int errors = platform::create_output_file(platform::from_utf8(errors_path));
  if (errors < 0) return platform::write_text(answers, own_boot);
  const auto parent = static_cast<std::int32_t>(platform::process_id());
  const std::int32_t child = platform::fork_process();
  if (child == 0) {
    platform::end_with_parent(parent);
    if (!platform::take_standard_streams(errors) || !take_device(container_path, device, snapshot)) {
      platform::end_process_at_once("devrunner: the sweep's boot could not take its device\n", 1);
    }
    in_child = true;
    return true;
  }
  platform::close_descriptor(errors);
  if (child < 0) return platform::write_text(answers, own_boot);
  const platform::ChildEnd end = platform::wait_for_child(child);
  return end.waited && platform::write_text(answers, sweep_answer(end));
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
  SweepSnapshot snapshot{{as_read.begin(), as_read.end()}, std::move(read), {}};
  for (std::size_t at = 0; at < as_read.size(); ++at) {
    if (as_read[at] == at_entry[at]) continue;
    const auto offset = static_cast<std::uint32_t>(at);
    if (!inside(snapshot.read, offset)) return std::nullopt;
    snapshot.pass_writes.push_back({offset, at_entry[at]});
  }
  return snapshot;
}

bool boots_from_snapshot(const SweepSnapshot& snapshot, std::span<const std::uint8_t> device, bool marker) {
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

std::string sweep_answer(const platform::ChildEnd& end) {
  if (end.signal != 0) return "signal " + std::to_string(end.signal) + "\n";
  return "exit " + std::to_string(end.exit_code) + "\n";
}

bool serve_sweep(const std::u16string& container_path, const platform::Mapping& device,
                 const std::optional<SweepSnapshot>& snapshot) {
  if (!snapshot) {
    platform::write_text(answers, "unusable\n");
    return false;
  }
  if (!platform::write_text(answers, "ready\n")) return false;
  while (const std::optional<std::string> errors_path = platform::read_line(requests, longest_path)) {
    bool in_child = false;
    if (!serve_request(container_path, device, *snapshot, *errors_path, in_child)) return false;
    if (in_child) return true;
  }
  return false;
}
