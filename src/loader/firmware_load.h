#pragma once
// Loading a checked firmware image into the device areas of one boot pass:
// the EntryTable, then up to three attempts, each with a scratch region one
// unit larger, that decode and link the code section, the data section and,
// on a first boot, the non-volatile initial contents. Failures are reported
// through `report` with the runner's fixed texts; a load that must not start
// the firmware clears `entry_cell`.

#include <cstdint>
#include <functional>
#include <string_view>

#include "container.h"
#include "device_memory.h"
#include "firmware_header.h"
#include "guard.h"

inline constexpr char16_t alloc_decomp_message[] = u"Error alloc decomp mem.";
inline constexpr char16_t free_decomp_message[] = u"Error free decomp mem.";
inline constexpr char16_t firmware_exception_message[] = u"Error in Main. Exit with exception.";
inline constexpr std::uint32_t load_attempts = 3;

struct LoadRequest {
  const std::uint8_t* image = nullptr;  // its header checks have passed
  std::uint32_t image_length = 0;       // inside the mapping
  BootPassMode mode = BootPassMode::Normal;
  std::uint32_t nvol_end = 0;           // end of the non-volatile area: the end of the mapping
  std::function<void(std::u16string_view)> report;
  // Reports a firmware resolver that did not return, in place of
  // firmware_exception_message; the firmware is not started either way.
  std::function<void()> resolver_failed;
  // The firmware resolver's time limit (its stop range is filled in at each call).
  platform::GuardTimer resolver_timer;
};

EntryTable load_firmware(const LoadRequest& request, DeviceMemory& memory);
