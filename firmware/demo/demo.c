/* The demo firmware: counts its boots in the non-volatile area, so the count
 * survives in the container file, and says so through the C library's puts.
 * Each run of the runner boots it twice: the first boot asks for a reboot and
 * notes that in the non-volatile area, the second clears the note and stops.
 *
 * puts is imported from the runner's C library: `--import libc.so.6=puts`
 * for the Linux runner, `--import msvcrt.dll=puts` for devrunner.exe. */
#include "device_host.h"
#include "report.h"

int puts(const char* text);

#define REBOOT_ASKED 1u

static char line[32];

/* Writes `value` in decimal at `at`; returns the end. */
static char* put_decimal(char* at, uint32_t value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

static char* put_text(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, DEVICE_FIRMWARE_DEMO);
  if (!report) return;

  char* end = put_decimal(put_text(line, "demo: boot "), report->boots);
  *end = 0;
  puts(line);

  if (report->state == REBOOT_ASKED) {
    report->state = 0;
    return;
  }
  report->state = REBOOT_ASKED;
  RegisterBootAction(DEVICE_BOOT_REBOOT);
}
