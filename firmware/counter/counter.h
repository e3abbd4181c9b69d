/* The two counter firmwares: each boot of a device adds one to a counter kept
 * in the non-volatile area, and reports through ReportSelfCheck whether the
 * stored counter could be read back whole. They differ only in how they write
 * it, which is what a power-cut sweep tells apart.
 *
 * Each run of the runner: the first boot (Fresh) ends itself and asks for a
 * reboot, and every other boot checks and counts, then stops. The initial record comes with the
 * image's non-volatile initial contents, so a device has one from its first
 * boot on. */
#ifndef COUNTER_H
#define COUNTER_H

#include "device_host.h"

/* Behind the boot control block, on a page of its own. */
#define COUNTER_OFFSET 0x1000u

#define COUNTER_FRESH_BOOT 0x80u

/* Any change of the counted bytes changes it; all-0xFF (erased) never fits. */
#define COUNTER_CHECK(sequence, count) ((((sequence) * 0x9E3779B1u) ^ ((count) * 0x85EBCA77u)) + 0x5A17C0DEu)

static inline uint8_t* counter_area(void) { return (uint8_t*)GetNVolBaseAddr() + COUNTER_OFFSET; }

static inline int counter_is_fresh_boot(uint32_t boot_state) { return (boot_state & 0xFFu) == COUNTER_FRESH_BOOT; }

/* The boot control block keeps the first-boot state until the firmware
 * clears it; then the reboot counts. Cut before the clearing, the next start
 * sees a first boot again, which does the same. */
static inline void counter_end_first_boot(void) {
  *(volatile uint8_t*)GetNVolBaseAddr() = 0;
  RegisterBootAction(1);
}

#endif
