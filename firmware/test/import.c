/* Calls the test library's stdcall export devtest_add through an import and
 * records what came back. The module is the library's name for the runner at
 * hand (`--import ./libdevtest.so=devtest_add` or `devtest.dll=devtest_add`). */
#include "device_host.h"
#include "report.h"

uint32_t DEVICE_STDCALL devtest_add(uint32_t a, uint32_t b);

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, DEVICE_FIRMWARE_IMPORT);
  if (!report) return;

  /* The second call wraps around: the library adds modulo 2^32 as well. */
  DeviceImportCall calls[2];
  calls[0].a = 40;
  calls[0].b = 2;
  calls[1].a = 0xFFFFFFF0u;
  calls[1].b = 0x20;
  for (int i = 0; i < 2; ++i) calls[i].result = devtest_add(calls[i].a, calls[i].b);
  report_data(report, DEVICE_DATA_IMPORT, calls, sizeof calls);
}
