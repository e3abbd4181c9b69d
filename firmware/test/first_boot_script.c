/* The scripted firmware's non-volatile initial contents: a script for the
 * first boot of a delivered container, whose non-volatile area is erased
 * before the firmware ever runs. It records what the firmware can learn about
 * its setting, asks for one reboot and records the bases again then, so that
 * a single run shows the first-boot pass and the reboot behind it. Tests that
 * need another script write it into a full-size container instead. */
#include "device_host.h"
#include "device_report.h"

#define FIRST_BOOT_STEPS 6

struct FirstBootContents {
  uint8_t erased[DEVICE_SCRIPT_OFFSET];  /* up to the script, as after an erase */
  DeviceScriptHeader header;
  DeviceStep steps[FIRST_BOOT_STEPS];
};

__attribute__((section(".nvol_init"), used)) static const struct FirstBootContents first_boot = {
  .erased = {[0 ... DEVICE_SCRIPT_OFFSET - 1] = 0xFF},
  .header = {DEVICE_SCRIPT_MAGIC, FIRST_BOOT_STEPS},
  .steps = {
    {DEVICE_OP_BASES, {0}},
    {DEVICE_OP_LIB_BASE_PATH, {DEVICE_PATH_BUFFER}},
    {DEVICE_OP_LIB_DEVICE_PATH, {DEVICE_PATH_BUFFER}},
    {DEVICE_OP_BOOT_ACTION, {DEVICE_BOOT_REBOOT}},
    {DEVICE_OP_END_BOOT, {0}},
    {DEVICE_OP_BASES, {0}},
  },
};
