#include "fuzz_window.h"

#include <algorithm>
#include <cstdint>

#include "container.h"
#include "hex_text.h"
#include "inspect.h"
#include "refused.h"

namespace devkit {
namespace {

constexpr std::string_view window_prefix = "nvol+";
constexpr std::size_t cut_head_size = 3;

// The non-volatile area's offset in the container, and its length to the
// file's end; refused for a file too short to hold its map or its area.
std::pair<std::size_t, std::size_t> nvol_area(const std::vector<std::uint8_t>& container) {
  if (container.size() < container_map_end) throw Refused("the container is too short to hold its map");
  const std::size_t nvol = read_container_map(container.data()).nvol_area_offset;
  if (nvol >= container.size()) {
    throw Refused("the container's non-volatile area (at " + hex_number(nvol) + ") lies outside its " +
                  hex_number(container.size()) + " bytes");
  }
  return {nvol, container.size() - nvol};
}

bool names_coverage_import(const nlohmann::ordered_json& node) {
  if (node.is_object()) {
    const auto function = node.find("function");
    if (function != node.end() && *function == "__sanitizer_cov_trace_pc") return true;
  }
  if (!node.is_structured()) return false;
  return std::any_of(node.begin(), node.end(), names_coverage_import);
}

}  // namespace

FuzzWindow parse_fuzz_window(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const std::size_t colon = text.find(':');
  if (!text.starts_with(window_prefix) || colon == std::string_view::npos) {
    throw Refused(quoted + " is not nvol+OFFSET:LENGTH");
  }
  const auto offset = c_number(text.substr(window_prefix.size(), colon - window_prefix.size()));
  const auto length = c_number(text.substr(colon + 1));
  if (!offset || *offset > UINT32_MAX) throw Refused(quoted + ": the offset is no 32-bit number");
  if (!length || *length == 0 || *length > UINT32_MAX) {
    throw Refused(quoted + ": the length is no 32-bit number from 1");
  }
  return {static_cast<std::uint32_t>(*offset), static_cast<std::uint32_t>(*length)};
}

std::string fuzz_window_text(const FuzzWindow& window) {
  return std::string(window_prefix) + hex_number(window.offset) + ":" + hex_number(window.length);
}

void check_fuzz_window(const std::vector<std::uint8_t>& container, const FuzzWindow& window) {
  if (window.offset < boot_control_size) {
    throw Refused("the window " + fuzz_window_text(window) + " overlaps the boot control block (nvol+0x0 to nvol+" +
                  hex_number(boot_control_size) + "), which the runner reads before the entry");
  }
  const std::size_t area_length = nvol_area(container).second;
  if (std::uint64_t{window.offset} + window.length > area_length) {
    throw Refused("the window " + fuzz_window_text(window) + " reaches past the non-volatile area's " +
                  hex_number(area_length) + " bytes");
  }
}

std::vector<std::uint8_t> fuzz_seed(const std::vector<std::uint8_t>& container, const FuzzWindow& window,
                                    bool power_cut) {
  check_fuzz_window(container, window);
  const std::size_t head = power_cut ? cut_head_size : 0;
  std::vector<std::uint8_t> seed(head + window.length, 0);
  const auto start = container.begin() + static_cast<std::ptrdiff_t>(nvol_area(container).first + window.offset);
  std::copy_n(start, window.length, seed.begin() + static_cast<std::ptrdiff_t>(head));
  return seed;
}

std::string power_cut_value(const InputPowerCut& cut) {
  return std::to_string(cut.event) + (cut.torn == 0 ? "" : ":" + std::to_string(cut.torn));
}

ReplayContainer replay_container(const std::vector<std::uint8_t>& container, const FuzzWindow& window,
                                 const std::vector<std::uint8_t>& input, bool power_cut) {
  check_fuzz_window(container, window);
  ReplayContainer replay{container, std::nullopt};
  std::size_t skipped = 0;
  if (power_cut) {
    std::uint8_t head[cut_head_size] = {};
    std::copy_n(input.begin(), std::min(input.size(), cut_head_size), head);
    const InputPowerCut cut{head[0] | std::uint32_t{head[1]} << 8, head[2]};
    if (cut.event != 0) replay.cut = cut;
    skipped = std::min(input.size(), cut_head_size);
  }
  const std::size_t length = std::min<std::size_t>(input.size() - skipped, window.length);
  const std::size_t at = nvol_area(container).first + window.offset;
  std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(skipped), length,
              replay.container.begin() + static_cast<std::ptrdiff_t>(at));
  return replay;
}

bool imports_coverage(const std::vector<std::uint8_t>& container) {
  return names_coverage_import(inspect_container(container, nullptr));
}

}  // namespace devkit
