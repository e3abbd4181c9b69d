/* The entry of the resolver test firmware and what both resolvers share: data
 * cells that the runner fills through the firmware's resolver while it links
 * the data area, the resolver's notes of each call, and the references that
 * the runner hands the resolver. The entry copies all of it into the report. */
#include "report.h"
#include "resolver.h"

/* References named in the image's header, whose linked addresses the runner
 * hands the resolver in its context. */
const uint32_t device_code_ref1 = 1;
const uint32_t device_code_ref2 = 2;
uint32_t device_data_ref = 3;
__attribute__((section(".nvol_init"))) const uint8_t device_nvol_ref[1] = {0xFF};

/* Each cell holds the value of a device_resolve_IIII_SS reference: id IIII,
 * selector SS. In the data area, which is linked after the resolver's code.
 * Not const and not static, so that the compiler reads the cells instead of
 * putting the references into the code. */
extern const uint8_t device_resolve_1234_56[];
extern const uint8_t device_resolve_0000_00[];
extern const uint8_t device_resolve_FFFF_FF[];
uint32_t resolved_cells[3] = {
  (uint32_t)device_resolve_1234_56,
  (uint32_t)device_resolve_0000_00,
  (uint32_t)device_resolve_FFFF_FF,
};
static const uint32_t cell_keys[3][2] = {{0x1234, 0x56}, {0x0000, 0x00}, {0xFFFF, 0xFF}};

typedef struct ResolverNotes {
  uint32_t count;
  DeviceResolverCall calls[DEVICE_RESOLVER_CALLS];
} ResolverNotes;

/* The resolver runs while the data area is being linked, so its notes live in
 * the code area, which is complete (and writable) by then; the code is linked
 * again at every boot, which starts the notes afresh. An assembler
 * definition, so that the compiler does not treat the notes as constant. */
#define RESOLVER_NOTES_SIZE 452
_Static_assert(sizeof(ResolverNotes) == RESOLVER_NOTES_SIZE, "notes size");
__asm__(".pushsection .rodata.resolver_notes,\"a\"\n"
        ".balign 4\n"
        ".globl resolver_notes\n"
        "resolver_notes:\n"
        ".fill 452, 1, 0\n"
        ".popsection\n");
extern ResolverNotes resolver_notes;

void note_resolver_call(const ResolverMessage* message, const ResolverContext* context) {
  if (resolver_notes.count >= DEVICE_RESOLVER_CALLS) return;
  DeviceResolverCall* call = &resolver_notes.calls[resolver_notes.count++];
  call->request_address = message->request;
  device_copy(call->request_head, (const void*)message->request, sizeof call->request_head);
  device_copy(call->message, message, DEVICE_RESOLVER_MESSAGE_SIZE);
  device_copy(call->context, context, DEVICE_RESOLVER_CONTEXT_SIZE);
}

uint32_t request_id(const ResolverRequest* request) {
  return (uint32_t)request->id[0] << 8 | request->id[1];
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, resolver_firmware_tag);
  if (!report) return;

  report_data(report, DEVICE_DATA_RESOLVER_CALLS, resolver_notes.calls,
              resolver_notes.count * sizeof(DeviceResolverCall));

  DeviceResolverRefs refs;
  refs.resolver_cell = (uint32_t)GetCodeBaseAddr() + 4;
  refs.code_ref1 = (uint32_t)&device_code_ref1;
  refs.code_ref2 = (uint32_t)&device_code_ref2;
  refs.data_ref = (uint32_t)&device_data_ref;
  refs.nvol_ref = (uint32_t)device_nvol_ref;
  report_data(report, DEVICE_DATA_RESOLVER_REFS, &refs, sizeof refs);

  DeviceResolvedCell cells[3];
  for (int i = 0; i < 3; ++i) {
    cells[i].id = cell_keys[i][0];
    cells[i].selector = cell_keys[i][1];
    cells[i].value = resolved_cells[i];
  }
  report_data(report, DEVICE_DATA_RESOLVED_CELLS, cells, sizeof cells);
}
