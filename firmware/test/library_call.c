/* Calls a library on the test's request (device_report.h, DeviceLibraryRequest)
 * and records the result once the call has returned, so that a test sees
 * whether the firmware went on after it. A reboot is registered for the time
 * of the call, which an exception out of it must cancel. The imports are
 * bound per runner (`--import` of devkit image). */
#include "device_host.h"
#include "report.h"

void DEVICE_STDCALL devtest_raise(uint32_t code);
uint32_t DEVICE_STDCALL devtest_fault_on_thread(void);
void DEVICE_STDCALL devtest_fault(void);
void DEVICE_STDCALL devtest_block(void);
uint32_t DEVICE_STDCALL devtest_milliseconds(void);
uint32_t DEVICE_STDCALL devtest_store_on_threads(volatile uint32_t* at, uint32_t threads, uint32_t stores);
void* malloc(uint32_t size);
void free(void* block);
#ifdef LIBRARY_CALL_WINDOWS
uint32_t DEVICE_STDCALL IsBadReadPtr(const void* address, uint32_t length);
void DEVICE_STDCALL Sleep(uint32_t milliseconds);
#define yield() Sleep(0)
#else
int sched_yield(void);
#define yield() sched_yield()
#endif

/* Read through a volatile, so that the store below stays a store. */
static volatile uint32_t* volatile nowhere = 0;

static void fault_after(uint32_t milliseconds) {
  const uint32_t start = devtest_milliseconds();
  while (devtest_milliseconds() - start < milliseconds) {
  }
  *nowhere = 1;
}

static uint32_t call(const DeviceLibraryRequest* request) {
  switch (request->what) {
    case DEVICE_LIBRARY_RAISE:
      devtest_raise(request->arg);
      return 0;
    case DEVICE_LIBRARY_THREAD_FAULT:
      return devtest_fault_on_thread();
    case DEVICE_LIBRARY_FAULT:
      devtest_fault();
      return 0;
    case DEVICE_LIBRARY_SPIN_ALLOCATING:
      for (;;) free(malloc(16));
    case DEVICE_LIBRARY_SPIN_YIELDING:
      for (;;) yield();
    case DEVICE_LIBRARY_BLOCK:
      devtest_block();
      return 0;
    case DEVICE_LIBRARY_FAULT_AFTER:
      fault_after(request->arg);
      return 0;
    case DEVICE_LIBRARY_STORES_ON_THREADS:
      return devtest_store_on_threads((volatile uint32_t*)((uint8_t*)GetNVolBaseAddr() + 0x20), 4, request->arg);
#ifdef LIBRARY_CALL_WINDOWS
    case DEVICE_LIBRARY_PROBE:
      return IsBadReadPtr((const uint8_t*)GetDataBaseAddr() + request->arg, 1);
#endif
  }
  return 0xFFFFFFFFu;
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, DEVICE_FIRMWARE_LIBRARY_CALL);
  if (!report) return;
  const DeviceLibraryRequest* request = (const DeviceLibraryRequest*)((const uint8_t*)GetNVolBaseAddr() + DEVICE_SCRIPT_OFFSET);
  uint32_t record[3];
  record[0] = request->what;
  record[1] = request->arg;
  RegisterBootAction(1);
  record[2] = call(request);
  RegisterBootAction(0);
  report_data(report, DEVICE_DATA_LIBRARY_CALL, record, sizeof record);
}
