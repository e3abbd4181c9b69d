/* Faults three calls deep, in functions the compiler must keep apart, so that
 * a crash report has a backtrace to show and names to put on it. */
#include "device_host.h"
#include "report.h"

#define KEEP __attribute__((noinline, noclone))

/* Read through a volatile, so that the store below stays a store. */
static volatile uint32_t* volatile nowhere = 0;

KEEP static void crash_inner(uint32_t value) {
  *nowhere = value;
}

KEEP static void crash_middle(uint32_t value) {
  crash_inner(value + 1);
  __asm__ volatile("" ::: "memory");
}

KEEP static void crash_outer(uint32_t value) {
  crash_middle(value * 2);
  __asm__ volatile("" ::: "memory");
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, DEVICE_FIRMWARE_CRASH);
  if (!report) return;
  crash_outer(boot_state);
}
