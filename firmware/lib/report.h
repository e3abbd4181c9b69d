#ifndef FIRMWARE_REPORT_H
#define FIRMWARE_REPORT_H
/* The firmware side of device_report.h: opening the report in the
 * non-volatile area, appending records, and the few byte helpers that
 * freestanding code has to bring itself (the compiler must not be left to
 * call memcpy or memset: those would become imports that nothing provides). */

#include "device_report.h"

void device_copy(void* to, const void* from, uint32_t length);
void device_fill(void* to, uint8_t byte, uint32_t length);

/* Opens the report, starting it afresh when it reads as erased, counts this
 * boot and appends its DeviceBootRecord. Returns 0, having written nothing,
 * when the container's non-volatile area is smaller than DEVICE_NVOL_SIZE.
 * cdecl, so that assembly entries can call it too. */
DeviceReportHeader* report_boot(uint32_t boot_state, uint32_t tag);

/* Room for one record of `length` payload bytes, zeroed and already counted in
 * the header, so that what is written into it survives a fault that follows.
 * Returns 0 (and counts the record as lost) when the report is full. */
void* report_add(DeviceReportHeader* report, uint32_t kind, uint32_t length);

/* A DEVICE_RECORD_DATA record: `what`, then `length` bytes from `bytes`. */
void report_data(DeviceReportHeader* report, uint32_t what, const void* bytes, uint32_t length);

#endif
