#pragma once
// Sweep boots: the Linux runner serving the boots of a power-cut sweep's cut
// points (devkit powercut) from one snapshot, each a fork instead of a
// process start (DEVRUNNER_SWEEP=1; snapshot_boot.h has the mode). The
// server holds the device of its command line in memory and stops at the
// first boot pass's entry call, as for afl-fuzz. A cut point's device boots
// from there exactly as from a start of its own only when the runner would
// have done the same before the entry, so the snapshot serves only a pass
// that read a full container in the normal mode, with no unfinished-pass
// marker, ran no firmware code (a resolver may read anything) and wrote
// nothing outside what it read; and a device only when it has the same
// length, no marker beside it, and the same bytes wherever that pass read:
// the container up to the end of the boot control block, and the image it
// booted. In practice: the non-volatile data behind the boot control block
// may differ, nothing else.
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
//       device and makes the pass's own writes in it, so that the firmware
//       writes into the file as into a mapped container, and boots on as a
//       normal start would (reports on its standard error, -timeout, exit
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
  std::vector<std::uint8_t> as_read;  // the device as its file held it
  std::vector<ByteRange> read;        // what the pass read before the entry
  struct Write {
    std::uint32_t offset = 0;
    std::uint8_t value = 0;
  };
  std::vector<Write> pass_writes;  // the bytes the pass changed, all inside `read`
};

// [0, nvol_offset + boot control block) and the booted image's bytes.
std::vector<ByteRange> read_before_entry(std::uint32_t nvol_offset, std::uint32_t image_offset,
                                         std::uint32_t image_length);

// The snapshot of a pass that found `as_read` and left `at_entry`; nothing
// when the two differ in length or the pass wrote outside `read`.
std::optional<SweepSnapshot> sweep_snapshot(std::span<const std::uint8_t> as_read,
                                            std::span<const std::uint8_t> at_entry, std::vector<ByteRange> read);

// Whether a device of these bytes, with or without a marker beside it, boots
// from the snapshot as from a start of its own.
bool boots_from_snapshot(const SweepSnapshot& snapshot, std::span<const std::uint8_t> device, bool marker);

// "exit N\n" or "signal N\n".
std::string sweep_answer(const platform::ChildEnd& end);

// Says hello and serves devkit's requests (`snapshot` nothing: "unusable").
// True in each child that is to boot on, its standard streams taken and
// `container_path`'s file mapped over `device` with the pass's writes made;
// false in the server once devkit has gone or cannot be answered.
bool serve_sweep(const std::u16string& container_path, const platform::Mapping& device,
                 const std::optional<SweepSnapshot>& snapshot);
