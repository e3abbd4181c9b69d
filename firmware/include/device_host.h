#ifndef DEVICE_HOST_H
#define DEVICE_HOST_H
/* What firmware sees of the runner: the twelve host services, the entry, the
 * resolver with its three records, and the keyed-digest slot macro.
 *
 * The services are imported by their plain names; `devkit image` binds every
 * undefined symbol to the host module unless `--import` names another module.
 * Calls across this boundary use the 32-bit standard calling convention: the
 * callee removes its arguments. Addresses handed across as numbers are 32-bit.
 *
 * Plain C for the firmware (gcc -m32 -ffreestanding); C++ test code may include
 * it to read the records, in which case it may be a 64-bit build: the records
 * therefore hold addresses as 32-bit numbers, never as pointers. */

#include <stdint.h>

#if defined(__i386__)
#define DEVICE_STDCALL __attribute__((stdcall))
#else
/* Only x86-32 has a choice of calling conventions; elsewhere these
 * declarations are never called. */
#define DEVICE_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Area kinds of CommitAddr (only the low 8 bits count). */
#define DEVICE_AREA_CODE 0u
#define DEVICE_AREA_DATA 1u

/* Boot actions of RegisterBootAction. */
#define DEVICE_BOOT_STOP 0u
#define DEVICE_BOOT_REBOOT 1u
#define DEVICE_BOOT_MASTER_RESET 2u

/* Makes [start, start + length) of the code or data area usable. Returns 1,
 * or 0 for an unknown kind; a range outside the area never returns. */
uint32_t DEVICE_STDCALL CommitAddr(void* start, uint32_t length, uint32_t kind);
void* DEVICE_STDCALL GetCodeBaseAddr(void);
void* DEVICE_STDCALL GetDataBaseAddr(void);
/* The non-volatile area inside the mapped container: what is written there
 * is in the container file after the run. */
void* DEVICE_STDCALL GetNVolBaseAddr(void);
/* The whole container as mapped. */
void* DEVICE_STDCALL GetSerialFlashBaseAddr(void);
/* What the runner does when the entry returns; 1 when accepted, 0 (and stop)
 * for anything but 0, 1 and 2. */
uint32_t DEVICE_STDCALL RegisterBootAction(uint32_t action);
/* 8-bit folder texts with their zero byte; 1 when written, 0 when the buffer
 * is too small (nothing written then). */
uint32_t DEVICE_STDCALL GetLibBasePath(char* buffer, uint32_t size);
uint32_t DEVICE_STDCALL GetLibDevicePath(char* buffer, uint32_t size);
/* The display editor plug-in, forwarded by the runner. */
uint32_t DEVICE_STDCALL VistalEnable(void);
uint32_t DEVICE_STDCALL VistalInit(uint32_t value);
uint32_t DEVICE_STDCALL VistalAction(uint32_t value1, uint32_t value2);
/* 1 once a pending image selection was taken up in this process, else 0. */
uint32_t DEVICE_STDCALL GetBootMode(void);
/* The firmware's verdict on a check of its own state (0 failed), for the tools
 * that test it: a failure is a line on the runner's standard error. Gives 1. */
uint32_t DEVICE_STDCALL ReportSelfCheck(uint32_t passed);

/* The entry, named by the image's entry cell. boot_state is the first byte of
 * the boot control block, zero-extended (0x80 on a first boot, 0x83 after a
 * master reset). Firmware may also define it cdecl: the runner copes. */
void DEVICE_STDCALL device_main(uint32_t boot_state);

/* The records the runner hands the resolver while it links a value that the
 * firmware supplies itself (a `device_resolve_IIII_SS` reference). They live
 * on the runner's stack for the call only. */
typedef struct ResolverRequest {
  uint32_t result;       /* 0 on entry; the resolver stores its value here */
  uint8_t id[2];         /* the value's id, big-endian */
  uint8_t selector;
  uint8_t unset;
  uint8_t work[1016];    /* scratch for the resolver, not initialised */
} ResolverRequest;

typedef struct ResolverMessage {
  uint32_t request;         /* address of the ResolverRequest (even) */
  uint32_t resolver_cell;   /* address of the cell holding the resolver */
  uint32_t work;            /* request + 8 */
  uint8_t zero[4];
  uint32_t resolver_cell_again;
  uint8_t zero_byte;
} ResolverMessage;

typedef struct ResolverContext {
  uint32_t code_ref1;       /* code base + offset of device_code_ref1 */
  uint32_t code_ref2;       /* code base + offset of device_code_ref2 */
  uint32_t zero;
  uint32_t data_ref;        /* data base + offset of device_data_ref */
  uint32_t nvol_ref;        /* non-volatile base + offset of device_nvol_ref */
} ResolverContext;

/* The resolver, named by the image's resolver cell. Returns status 0 when it
 * stored a value in request->result; any other status makes the value 0.
 * Either stack clean-up works: this default is cdecl. */
uint16_t device_resolver(ResolverMessage* message, ResolverContext* context);

#define DEVICE_RESOLVER_MESSAGE_SIZE 21u
#define DEVICE_RESOLVER_CONTEXT_SIZE 20u

#ifdef __cplusplus
#define DEVICE_STATIC_ASSERT static_assert
#else
#define DEVICE_STATIC_ASSERT _Static_assert
#endif
DEVICE_STATIC_ASSERT(sizeof(ResolverRequest) == 1024, "request layout");
DEVICE_STATIC_ASSERT(__builtin_offsetof(ResolverRequest, id) == 4, "request layout");
DEVICE_STATIC_ASSERT(__builtin_offsetof(ResolverRequest, work) == 8, "request layout");
DEVICE_STATIC_ASSERT(__builtin_offsetof(ResolverMessage, zero) == 12, "message layout");
DEVICE_STATIC_ASSERT(__builtin_offsetof(ResolverMessage, resolver_cell_again) == 16, "message layout");
DEVICE_STATIC_ASSERT(__builtin_offsetof(ResolverMessage, zero_byte) == 20, "message layout");
DEVICE_STATIC_ASSERT(sizeof(ResolverContext) == 20, "context layout");

/* Keyed-digest slots: 64 bytes in the code area that the runner fills while
 * it links the code, with 40 bytes of the keyed digest over the code from
 * device_digest_start_NAME (or from the start of the code when there is no
 * such symbol) up to the slot, then 24 bytes of 0xFF; under the 64-byte key
 * block device_digest_key_NAME when there is one. The runner reads the range
 * and the key when it reaches the slot, so both must come before it.
 *
 *   DEVICE_DIGEST_SLOT(name)                    a slot digested from the code
 *                                               start, without a key
 *   DEVICE_DIGEST_KEYED_RANGE(name, key, range) a key block, the digested
 *                                               bytes, and the slot right
 *                                               behind them
 *
 * `range` and `key` are assembler directives (".ascii \"...\"", ".fill
 * 64, 1, 7"); the key's gives 64 bytes. They are assembler definitions in a
 * section of their own, so that the compiler neither separates the pieces nor
 * folds reads of the slot to the zeros written here: C sees only extern
 * declarations. File scope only. */
#define DEVICE_DIGEST_SECTION_(name, body)                                      \
  ".pushsection .rodata.device_digest." name ",\"a\"\n.balign 4\n" body ".popsection\n"
#define DEVICE_DIGEST_LABEL_(label) ".globl " label "\n" label ":\n"
/* devkit takes the slot and the key block by their symbols' sizes. */
#define DEVICE_DIGEST_BLOCK_(label)                                             \
  ".type " label ", @object\n.size " label ", 64\n" DEVICE_DIGEST_LABEL_(label)
#define DEVICE_DIGEST_SLOT_BYTES_(name)                                         \
  DEVICE_DIGEST_BLOCK_("device_digest_slot_" #name) ".fill 64, 1, 0\n"

#define DEVICE_DIGEST_SLOT(name)                                                \
  __asm__(DEVICE_DIGEST_SECTION_(#name, DEVICE_DIGEST_SLOT_BYTES_(name)));      \
  extern const uint8_t device_digest_slot_##name[64]

#define DEVICE_DIGEST_KEYED_RANGE(name, key, range)                             \
  __asm__(DEVICE_DIGEST_SECTION_(#name, DEVICE_DIGEST_BLOCK_("device_digest_key_" #name) \
                                            key "\n"                            \
                                            DEVICE_DIGEST_LABEL_("device_digest_start_" #name) \
                                            range "\n"                          \
                                            DEVICE_DIGEST_SLOT_BYTES_(name)));  \
  extern const uint8_t device_digest_key_##name[64];                            \
  extern const uint8_t device_digest_start_##name[];                            \
  extern const uint8_t device_digest_slot_##name[64]

#ifdef __cplusplus
}
#endif

#endif
