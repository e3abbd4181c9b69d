/*
 * Keeps an append-only log in the non-volatile area, so records add up across boots. report_boot
 * comes first: it checks the area's size, makes the header usable and returns the pointer that
 * report_add and report_data work on. The header's `used` is both the write position and the
 * measure of the room left.
 */
#include "report.h"

#include "device_host.h"

/* Where the container keeps the two words whose sum is its full length
 * (big-endian), and where the non-volatile area begins in it. */
#define CONTAINER_STORAGE_SIZE_1 456u
#define CONTAINER_STORAGE_SIZE_2 460u

#define REPORT_CAPACITY (DEVICE_REPORT_END - DEVICE_REPORT_OFFSET - sizeof(DeviceReportHeader))

void device_copy(void* to, const void* from, uint32_t length) {
  uint8_t* t = to;
  const uint8_t* f = from;
  for (uint32_t i = 0; i < length; ++i) t[i] = f[i];
}

void device_fill(void* to, uint8_t byte, uint32_t length) {
  uint8_t* t = to;
  for (uint32_t i = 0; i < length; ++i) t[i] = byte;
}

static uint32_t read_be32(const uint8_t* at) {
  return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
}

/* The firmware knows the non-volatile area only by its start; its end is the
 * container's, which the runner has checked against the file's length. */
static int nvol_holds_report(const uint8_t* flash, const uint8_t* nvol) {
  const uint32_t nvol_offset = (uint32_t)(nvol - flash);
  const uint32_t full = read_be32(flash + CONTAINER_STORAGE_SIZE_1) + read_be32(flash + CONTAINER_STORAGE_SIZE_2);
  /* The first test keeps the subtraction from wrapping when the sum is below the offset. */
  return full >= nvol_offset && full - nvol_offset >= DEVICE_NVOL_SIZE;
}

static uint32_t padded(uint32_t length) { return (length + 3u) & ~3u; }

DeviceReportHeader* report_boot(uint32_t boot_state, uint32_t tag) {
  uint8_t* nvol = GetNVolBaseAddr();
  if (!nvol_holds_report(GetSerialFlashBaseAddr(), nvol)) return 0;

  DeviceReportHeader* report = (DeviceReportHeader*)(nvol + DEVICE_REPORT_OFFSET);
  /* The bound on `used` also keeps report_add's room subtraction from wrapping. */
  if (report->magic != DEVICE_REPORT_MAGIC || report->used > REPORT_CAPACITY) {
    /* Only the header is cleared; report_add zeroes each payload as it hands it out. */
    device_fill(report, 0, sizeof *report);
    report->magic = DEVICE_REPORT_MAGIC;
  }
  report->boots += 1;

  DeviceBootRecord* boot = report_add(report, DEVICE_RECORD_BOOT, sizeof *boot);
  if (boot) {
    boot->boot_state = boot_state;
    boot->tag = tag;
    boot->boot = report->boots;
    boot->next_step = report->state;
  }
  return report;
}

void* report_add(DeviceReportHeader* report, uint32_t kind, uint32_t length) {
  const uint32_t room = REPORT_CAPACITY - report->used;
  /* `length` is tested alone first because padding can wrap: 0xFFFFFFFF pads to 0 and would seem
     to fit. */
  if (length > room || padded(length) + sizeof(DeviceRecord) > room) {
    report->lost += 1;
    return 0;
  }
  DeviceRecord* record = (DeviceRecord*)((uint8_t*)(report + 1) + report->used);
  record->kind = kind;
  record->length = length;
  device_fill(record + 1, 0, padded(length));
  /* A 5-byte payload moves `used` by 16: 8 for the DeviceRecord, 8 padded. */
  report->used += sizeof *record + padded(length);
  return record + 1;
}

void report_data(DeviceReportHeader* report, uint32_t what, const void* bytes, uint32_t length) {
  DeviceDataRecord* record = report_add(report, DEVICE_RECORD_DATA, sizeof *record + length);
  if (!record) return;
  record->what = what;
  device_copy(record + 1, bytes, length);
}
