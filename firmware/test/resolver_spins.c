/* A resolver that never returns: a time limit must stop it as it stops an
 * entry, and the firmware must not start. */
#include "resolver.h"
#include "device_report.h"

const uint32_t resolver_firmware_tag = DEVICE_FIRMWARE_RESOLVER_SPINS;

uint16_t device_resolver(ResolverMessage* message, ResolverContext* context) {
  note_resolver_call(message, context);
  for (;;) __asm__ volatile("");
}
