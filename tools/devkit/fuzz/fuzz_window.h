#pragma once
// What a fuzz input is to devkit fuzz: the window of the non-volatile area
// that the runner writes it into (nvol+OFFSET:LENGTH, as the runner's
// DEVRUNNER_FUZZ takes it), the seed made of the container's own bytes there,
// and the container that replays an input without the fuzzer: the input's
// bytes written into the window, as a run from the snapshot sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devkit {

struct FuzzWindow {
  std::uint32_t offset = 0;  // from the non-volatile area's start
  std::uint32_t length = 0;  // from 1
  bool operator==(const FuzzWindow&) const = default;
};

// "nvol+OFFSET:LENGTH", each decimal or 0x hexadecimal of 32 bits. Refused,
// saying why, for other text.
FuzzWindow parse_fuzz_window(std::string_view text);
// The window in the form the runner's DEVRUNNER_FUZZ takes: nvol+0x100:0x40.
std::string fuzz_window_text(const FuzzWindow& window);

// Refused, saying why, when `container` has no non-volatile area that holds
// the window behind its boot control block (which the runner reads before
// the entry, so the snapshot holds it already).
void check_fuzz_window(const std::vector<std::uint8_t>& container, const FuzzWindow& window);

// The container's window bytes; with a power cut, after the three bytes of
// the cut (all zero: no cut) that begin every input then.
std::vector<std::uint8_t> fuzz_seed(const std::vector<std::uint8_t>& container, const FuzzWindow& window,
                                    bool power_cut);

// A power cut an input asks for: before write event `event` (0: none),
// `torn` bytes of it written.
struct InputPowerCut {
  std::uint32_t event = 0;
  std::uint32_t torn = 0;
};

// The runner's DEVRUNNER_POWER_CUT value for a cut: N, or N:J for a torn one.
std::string power_cut_value(const InputPowerCut& cut);

struct ReplayContainer {
  std::vector<std::uint8_t> container;  // the input's window bytes in the window
  std::optional<InputPowerCut> cut;     // the cut the input asks for, if any
};

// `container` (checked with check_fuzz_window) as the input leaves it at the
// entry: its bytes replace the window's first ones, a shorter input leaves
// the rest as it is, a longer one's extra bytes are left out; with a power
// cut, the input's first three bytes choose it (16 bits of event,
// little-endian, then the torn bytes) as the runner takes them.
ReplayContainer replay_container(const std::vector<std::uint8_t>& container, const FuzzWindow& window,
                                 const std::vector<std::uint8_t>& input, bool power_cut);

// Whether any image of the container imports the coverage service
// (__sanitizer_cov_trace_pc) that firmware built for fuzzing calls at every
// block; without it afl-fuzz fuzzes blind.
bool imports_coverage(const std::vector<std::uint8_t>& container);

}  // namespace devkit
