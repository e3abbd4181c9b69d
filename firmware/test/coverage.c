/* Lines whose coverage counts a test knows. Run once as a plain start and
 * once with -master_reset: every boot's line runs twice, the plain boot's
 * and the master reset's once each, the line behind the master reset's fault
 * never, nor the line that no boot state reaches; the plain boot's loop calls
 * a function of its own 256 times. Built with coverage. */
#include "device_host.h"

static volatile uint32_t every_boot, plain_boot, before_fault, after_fault, unreached, stepped;
/* Read at run time, so that the compiler cannot see the fault coming. */
static volatile uint32_t fault_address = 0;

/* A call of its own: coverage counts blocks, and a call ends one, so the
 * line behind it counts only when the call comes back. */
static void __attribute__((noinline)) fault(void) { *(volatile uint32_t*)fault_address = 1; }

/* Called from one place only: a compiler that optimises would inline it,
 * and gcov would then neither count its line as often as it ran nor list it. */
static uint32_t step(uint32_t value) {
  return value * 3u + 1u; /* coverage: each step */
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  every_boot += 1; /* coverage: every boot */
  if (boot_state == 0x83u) {
    before_fault += 1; /* coverage: before the fault */
    fault();
    after_fault += 1; /* coverage: after the fault */
  } else {
    plain_boot += 1; /* coverage: plain boot */
    uint32_t value = 0;
    for (uint32_t i = 0; i < 256u; ++i) value = step(value);
    stepped = value;
  }
  if (boot_state == 0x42u) {
    unreached += 1; /* coverage: never */
  }
}
