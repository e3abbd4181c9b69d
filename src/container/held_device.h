#pragma once
// A device held in memory, for snapshot boots: the container is read once,
// at its first open in the process, into memory of the process's own, which
// is the device's flash from then on. Every later open of the container
// (the open step after a first-boot extension or a master reset) gives that
// memory back, and the extension grows it; nothing a boot pass, a firmware
// store or an extension writes ever reaches the file, and a child forked
// from the process gets a device of its own (copy-on-write).
//
// The unfinished-pass marker beside the container (unfinished_pass.h) is held
// with it: read at the same moment, if there is one, and from then on
// written, read and removed in memory only. It lies in the same memory as
// the device, so that a child the device is shared with keeps both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container.h"

// From now on containers are held in memory, for the rest of the process
// or until stop_holding_devices(), which releases the held one (tests).
// `keep_first_read` also keeps what the first open read (held_first_read).
void hold_devices_in_memory(bool keep_first_read = false);
void stop_holding_devices();
bool devices_held();

// The open step's part: the held device (read from the file at `path` at
// the first call) in `device.mapping`, its length in `device.size`. False,
// with `device` left closed, when the file cannot be read or held.
bool open_held_device(const std::u16string& path, DeviceFile& device);
// The first-boot extension: the held device grows to `size` bytes, the new
// ones zeros. False when the memory is refused; the device is as it was.
bool grow_held_device(std::uint32_t size);

// The container's bytes as the first open read them from the file, before
// any pass wrote, and whether a marker lay beside it; empty unless asked
// for by hold_devices_in_memory.
struct FirstRead {
  std::vector<std::uint8_t> bytes;
  bool marker = false;
};
const FirstRead& held_first_read();

// The held marker's text; nothing when there is none.
std::optional<std::string> held_marker();
// False when the text does not fit the room the device's size gives a
// marker (a marker of this container never exceeds it).
bool hold_marker(std::string_view text);
// False when there was none.
bool drop_held_marker();

// Shares the held device (and its marker) with the children forked from now
// on: what they write stays for this process.
bool share_held_device();
