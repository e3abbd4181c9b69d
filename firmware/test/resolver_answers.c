/* A resolver that answers every request, and removes its own arguments
 * (stdcall): the image names it with `--resolver answering_resolver`. */
#include "resolver.h"
#include "device_report.h"

const uint32_t resolver_firmware_tag = DEVICE_FIRMWARE_RESOLVER_ANSWERS;

uint16_t DEVICE_STDCALL answering_resolver(ResolverMessage* message, ResolverContext* context) {
  note_resolver_call(message, context);
  ResolverRequest* request = (ResolverRequest*)message->request;
  request->result = DEVICE_RESOLVED_VALUE(request_id(request), request->selector);
  return 0;
}
