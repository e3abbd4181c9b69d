/* A resolver that stores a value but reports failure, leaving its arguments
 * to the runner (cdecl): every value it was asked for must read 0. */
#include "resolver.h"
#include "device_report.h"

const uint32_t resolver_firmware_tag = DEVICE_FIRMWARE_RESOLVER_FAILS;

uint16_t device_resolver(ResolverMessage* message, ResolverContext* context) {
  note_resolver_call(message, context);
  ResolverRequest* request = (ResolverRequest*)message->request;
  request->result = DEVICE_RESOLVED_VALUE(request_id(request), request->selector);
  return 1;
}
