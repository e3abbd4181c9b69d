#pragma once
// A boot pass whose writes the next start must finish if the process ends in
// the middle of them: the first boot (the extension, then the Fresh pass up
// to its non-volatile initial contents) and a master reset. Without it a
// first boot cut after the extension leaves a full-size container that boots
// as Normal with its new part never erased, for ever.
//
// The marker is a small file beside the container, made before the pass's
// first write and removed after its last. A marker is honoured only for the
// container state it was made for, so that neither another container nor a
// copy of the same device that the user put in its place (a backup restored
// over the cut one, which keeps the fixed part and base image and often the
// file itself) is erased by a pass it never started:
//
// - Always: the mode, and a digest of the fixed part and the base image
//   (bytes that these passes never write) that names the container.
// - First boot: nothing more. It is honoured while the container has not
//   had its first boot: while the file is shorter than its full size (such a
//   copy gets a first boot anyway and holds no non-volatile data), or when
//   everything behind the base image is still what the pass writes before
//   the firmware runs: only 0x00 (the extension) and 0xFF (the erasure)
//   bytes, or the boot control block's first-boot mark 0x80, 0, 0, which
//   stays until the firmware ends its first boot by changing it. A device
//   whose firmware never changes the mark cannot be told from one cut while
//   its initial contents were written, and is booted fresh again. Initial
//   contents that put other bytes over the mark and fill more than one page
//   leave, cut between their pages, a container that reads as booted: that
//   first boot is not finished.
// - Master reset: the container's length, modification time and digest
//   when the marker was made, and a short digest of each 4 KiB page (of the
//   file, from the one holding the alternate area's start to the end) as it
//   was then. It is honoured when the container is exactly as it was then,
//   modification time included (the pass was cut before its first write:
//   a backup of those very bytes put back since has another time), or when
//   it differs and every such page is either as it was or as the pass leaves
//   it (every byte it erases 0xFF; its three boot control bytes written last
//   may be old or new). Non-volatile data from any other moment differ from
//   both. A pass cut before any of its writes changed a byte (it erased
//   pages that were 0xFF already) leaves the very bytes of such a copy: it
//   is not finished, and the device boots as before the reset was asked for,
//   which loses nothing.
//
// A marker that does not belong to the container beside it (or cannot be
// read as one) is removed, and the container boots as it is. While devices
// are held in memory (held_device.h), the marker is the held one: the file
// beside the container is read once with the container, and never written
// or removed.

#include <cstdint>
#include <optional>
#include <string>

#include "container.h"

// What the runner reports, and why it stops, when a pass's marker cannot be
// written (a folder the user cannot write, a folder of the marker's name):
// the pass is not started, since a cut in it would leave nothing to finish it.
inline constexpr char16_t first_boot_unmarked_message[] =
    u"Error: device.bin.unfinished could not be written: the first boot was not started.";
inline constexpr char16_t master_reset_unmarked_message[] =
    u"Error: device.bin.unfinished could not be written: the master reset was not started.";

enum class MarkResult {
  written,
  // The container has no base image (for a master reset: no write region)
  // to bind a marker to: the pass fails its image check whatever happens.
  unbound,
  not_written,
};

std::u16string unfinished_pass_path(const std::u16string& container_path);
// `size` bytes readable at `container`, the file at `container_path`.
MarkResult mark_unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                std::uint32_t size, BootPassMode mode);
// The mode of the pass to finish, when a marker belongs to this container;
// a marker that does not belong is removed.
std::optional<BootPassMode> unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                            std::uint32_t size);
void clear_unfinished_pass(const std::u16string& container_path);
// The text of the marker that a first boot of this container makes; nothing
// when it has no base image to bind one to. The only text of a first boot's
// marker that belongs to it.
std::optional<std::string> first_boot_marker_text(const std::uint8_t* container, std::uint32_t size);
// Whether a first boot's marker that names this container is honoured: the
// container has not had its first boot.
bool first_boot_pending(const std::uint8_t* container, std::uint32_t size);
// The text of the marker file beside the container, when it is a regular
// file within the bound a marker has; nothing else is read.
std::optional<std::string> read_unfinished_pass_file(const std::u16string& container_path);
