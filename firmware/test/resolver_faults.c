/* A resolver that faults: the runner must report it and not start the
 * firmware, whose entry would otherwise record its boot. */
#include "resolver.h"
#include "device_report.h"

const uint32_t resolver_firmware_tag = DEVICE_FIRMWARE_RESOLVER_FAULTS;

uint16_t device_resolver(ResolverMessage* message, ResolverContext* context) {
  note_resolver_call(message, context);
  __asm__ volatile("ud2");
  return 0;
}
