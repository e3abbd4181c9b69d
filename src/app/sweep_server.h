#pragma once
// Sweep boots: the Linux runner serving the boots of a power-cut sweep's cut
// points (devkit powercut) from one snapshot, each a fork instead of a
// process start (DEVRUNNER_SWEEP=1; snapshot_boot.h has the mode). The
// server holds the device of its command line in memory and stops at the
// first boot pass's entry call, as for afl-fuzz. A cut point's device boots
// from there exactly as from a start of its own only when the runner would
// have done the same before the entry. Two kinds of snapshot serve:
//
// - A booted device's: a normal pass that read a full container, with no
//   unfinished-pass marker, ran no firmware code (a resolver may read
//   anything) and wrote nothing outside what it read. It serves a device of
//   the same length, no marker beside it, and the same bytes wherever that
//   pass read: the container up to the end of the boot control block, and
//   the image it booted. In practice: the non-volatile data behind the boot
//   control block may differ, nothing else.
// - A first boot's: the first boot of a delivered container with no marker
//   (the extension, then the first-boot pass), no firmware code run, and no
//   write into the fixed part or the base image. That pass writes every
//   byte behind the base image (the extension's zeros, the erasure, the
//   boot control block's mark, the initial non-volatile contents) and reads
//   nothing there but what decides whether a marker is honoured. It serves
//   a device on which a start of its own finishes the same first boot: the
//   same fixed part and base image, a length from the delivered one's to
//   the full one, and beside it a first boot's marker that the runner
//   honours for it (or no marker and the delivered bytes themselves).
//   Replayed, the pass's writes leave such a device byte for byte as the
//   snapshot's at the entry, with no marker. A start of its own calls the
//   entry in the pass after its extension, or in its first pass when the
//   device has its full length already; the boot's pass is that one.
//
// The protocol, on the server's standard streams, whose other ends devkit
// holds (the server's standard error is its own, for its refusals):
//   hello, once, at the snapshot: "ready\n"; or "unusable\n" when the
//       snapshot can serve no boot, and the server ends.
//   request: a line, the path of the file (created or emptied) that the
//       boot's standard error goes into. Before it, the device to boot lies
//       at the server's own container path (the command line's device.bin),
//       with its marker beside it if it has one.
//   answer: "own\n" when that device cannot boot from the snapshot, or the
//       boot could not be started: boot it with a start of its own. Else the
//       boot runs in a child, which maps that file in place of the held
//       device and makes the pass's own writes in it (for a first boot also
//       the extension and the marker's removal), so that the firmware writes
//       into the file as into a mapped container, and boots on as a normal
//       start would (reports on its standard error, -timeout, exit
//       codes, crash reports beside the device); then "exit N\n" or
//       "signal N\n", how the child ended.
//   end: devkit closes the server's standard input; the server then ends
//       without calling the entry, writing nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container.h"
#include "snapshot.h"

struct SweepSnapshot {
  enum class Kind { booted, first_boot };
  Kind kind = Kind::booted;
  std::vector<std::uint8_t> as_read;  // the device as its file held it
  std::vector<ByteRange> read;        // booted: what the pass read before the entry
  struct Write {
    std::uint32_t offset = 0;
    std::uint8_t value = 0;
  };
  std::vector<Write> pass_writes;  // booted: the bytes the pass changed, all inside `read`
  // First boot: the device at the entry, at its full length; the end of its
  // base image, before which the pass wrote nothing; the entry's pass.
  std::vector<std::uint8_t> at_entry;
  std::uint32_t image_end = 0;
  std::uint32_t pass = 0;
  std::string marker;  // first boot: the text of the marker it made
};

// [0, nvol_offset + boot control block) and the booted image's bytes.
std::vector<ByteRange> read_before_entry(std::uint32_t nvol_offset, std::uint32_t image_offset,
                                         std::uint32_t image_length);

// A booted device's snapshot of a pass that found `as_read` and left
// `at_entry`; nothing when the two differ in length or the pass wrote
// outside `read`.
std::optional<SweepSnapshot> sweep_snapshot(std::span<const std::uint8_t> as_read,
                                            std::span<const std::uint8_t> at_entry, std::vector<ByteRange> read);

// A first boot's snapshot of `as_read`, which its pass `pass` left as
// `at_entry`, the base image ending at `image_end`; nothing when the device
// was not extended or the pass wrote before `image_end`.
std::optional<SweepSnapshot> first_boot_snapshot(std::span<const std::uint8_t> as_read,
                                                 std::span<const std::uint8_t> at_entry, std::uint32_t image_end,
                                                 std::uint32_t pass);

// The pass in which a start of its own would call the entry in the
// snapshot's state, on a device of these bytes with `marker` beside it (its
// text; nothing when there is none); nothing when it would not reach that
// state.
std::optional<std::uint32_t> entry_pass_from_snapshot(const SweepSnapshot& snapshot,
                                                      std::span<const std::uint8_t> device,
                                                      const std::optional<std::string>& marker);

// "exit N\n" or "signal N\n".
std::string sweep_answer(const platform::ChildEnd& end);

// Says hello and serves devkit's requests (`snapshot` nothing: "unusable").
// True in each child that is to boot on: its standard streams taken,
// `container_path`'s file mapped over `device` as the snapshot's pass left
// it, and `pass` the pass a start of its own would be in. False in the
// server once devkit has gone or cannot be answered.
bool serve_sweep(const std::u16string& container_path, const platform::Mapping& device,
                 const std::optional<SweepSnapshot>& snapshot, std::uint32_t& pass);
