#ifndef DEVICE_REPORT_H
#define DEVICE_REPORT_H
/* How the project's firmware tells the end-to-end tests what it saw, and how
 * the tests tell the scripted firmware what to do: both live in the
 * non-volatile area of the container, so that a test writes the script into
 * the container file before the run and reads the report out of it after.
 *
 * Non-volatile area (offsets from its start; the firmware's containers have
 * DEVICE_NVOL_SIZE bytes or more, and firmware that finds less reports nothing):
 *
 *   0x0000  boot control block (32 bytes, the runner's)
 *   0x0020  free: DEVICE_OP_NVOL_WRITE may write here and into the block
 *   0x0100  the report: a DeviceReportHeader, then records
 *   0x3000  the script: a DeviceScriptHeader, then DeviceSteps
 *   0x4000  end
 *
 * Every value is little-endian. A record is a DeviceRecord followed by
 * `length` payload bytes and padding to a multiple of 4. A header without
 * DEVICE_REPORT_MAGIC, or with `used` past the report's end, is taken as
 * erased and started afresh (a first boot and a master reset leave 0xFF).
 *
 * Shared by the firmware (C, 32-bit) and the end-to-end tests (C++, any
 * width): plain fixed-size integers only. */

#include <stdint.h>

#define DEVICE_REPORT_OFFSET 0x100u
#define DEVICE_REPORT_END 0x3000u
#define DEVICE_SCRIPT_OFFSET 0x3000u
#define DEVICE_SCRIPT_END 0x4000u
#define DEVICE_NVOL_SIZE 0x4000u

/* Four characters as a little-endian word: DEVICE_TAG('D','E','M','O'). */
#define DEVICE_TAG(a, b, c, d) \
  ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

#define DEVICE_REPORT_MAGIC DEVICE_TAG('R', 'P', 'R', 'T')

typedef struct DeviceReportHeader {
  uint32_t magic;
  uint32_t boots;  /* entries that reported, over every run */
  uint32_t used;   /* record bytes behind this header */
  uint32_t lost;   /* records that did not fit */
  uint32_t state;  /* the firmware's own: the scripted firmware's next step,
                      the demo's "reboot asked" flag */
} DeviceReportHeader;

typedef struct DeviceRecord {
  uint32_t kind;    /* DEVICE_RECORD_... */
  uint32_t length;  /* payload bytes, without the padding */
} DeviceRecord;

/* Written first by every entry. */
#define DEVICE_RECORD_BOOT 1u
typedef struct DeviceBootRecord {
  uint32_t boot_state;  /* the entry's argument */
  uint32_t tag;         /* which firmware: DEVICE_FIRMWARE_... */
  uint32_t boot;        /* the header's `boots` after counting this one */
  uint32_t next_step;   /* the scripted firmware's next step; else 0 */
} DeviceBootRecord;

/* One script step: written before the step runs, with status pending, and
 * completed after it; a step that faults or never returns stays pending. */
#define DEVICE_RECORD_STEP 2u
typedef struct DeviceStepRecord {
  uint32_t index;  /* place in the script */
  uint32_t op;
  uint32_t arg[4];
  uint32_t status; /* DEVICE_STEP_... */
  uint32_t result; /* the service's result, or the op's */
  /* then the op's extra bytes, described at the op */
} DeviceStepRecord;

#define DEVICE_STEP_PENDING 0u
#define DEVICE_STEP_DONE 1u
#define DEVICE_STEP_REFUSED 2u /* an unknown op or an argument out of range */

/* Values that a test firmware collected, told apart by `what`. */
#define DEVICE_RECORD_DATA 3u
typedef struct DeviceDataRecord {
  uint32_t what; /* DEVICE_DATA_... */
  /* then the bytes described at `what` */
} DeviceDataRecord;

/* Firmware tags. */
#define DEVICE_FIRMWARE_DEMO DEVICE_TAG('D', 'E', 'M', 'O')
#define DEVICE_FIRMWARE_SCRIPTED DEVICE_TAG('S', 'C', 'R', '0')
#define DEVICE_FIRMWARE_SCRIPTED_SLOT1 DEVICE_TAG('S', 'C', 'R', '1')
#define DEVICE_FIRMWARE_SCRIPTED_SLOT2 DEVICE_TAG('S', 'C', 'R', '2')
#define DEVICE_FIRMWARE_CLOBBER_STDCALL DEVICE_TAG('C', 'L', 'B', 'S')
#define DEVICE_FIRMWARE_CLOBBER_CDECL DEVICE_TAG('C', 'L', 'B', 'C')
#define DEVICE_FIRMWARE_IMPORT DEVICE_TAG('I', 'M', 'P', 'T')
#define DEVICE_FIRMWARE_RESOLVER_ANSWERS DEVICE_TAG('R', 'S', 'L', 'A')
#define DEVICE_FIRMWARE_RESOLVER_FAILS DEVICE_TAG('R', 'S', 'L', 'F')
#define DEVICE_FIRMWARE_RESOLVER_FAULTS DEVICE_TAG('R', 'S', 'L', 'X')
#define DEVICE_FIRMWARE_RESOLVER_SPINS DEVICE_TAG('R', 'S', 'L', 'S')
#define DEVICE_FIRMWARE_DIGEST DEVICE_TAG('D', 'G', 'S', 'T')
#define DEVICE_FIRMWARE_LIBRARY_CALL DEVICE_TAG('L', 'I', 'B', 'C')
#define DEVICE_FIRMWARE_CRASH DEVICE_TAG('C', 'R', 'S', 'H')

/* ---- The script ------------------------------------------------------------
 * Each boot, the scripted firmware runs steps from `state` (the next step) on,
 * until DEVICE_OP_END_BOOT (the next boot goes on behind it) or the end of the
 * script. `state` moves past a step before the step runs, so a step that
 * faults is not run again by the next run of the runner. A script without
 * DEVICE_SCRIPT_MAGIC, or with too many steps, is not run. A test that puts
 * a new script into a container that has run before erases the report too
 * (0xFF), so that the script starts at step 0. */

#define DEVICE_SCRIPT_MAGIC DEVICE_TAG('S', 'C', 'R', 'P')

typedef struct DeviceScriptHeader {
  uint32_t magic;
  uint32_t count;  /* steps that follow */
} DeviceScriptHeader;

typedef struct DeviceStep {
  uint32_t op;
  uint32_t arg[4];
} DeviceStep;

#define DEVICE_SCRIPT_MAX_STEPS \
  ((DEVICE_SCRIPT_END - DEVICE_SCRIPT_OFFSET - sizeof(DeviceScriptHeader)) / sizeof(DeviceStep))

/* Bases that addresses in steps are relative to (start = base + offset,
 * modulo 2^32). */
#define DEVICE_BASE_CODE 0u
#define DEVICE_BASE_DATA 1u
#define DEVICE_BASE_NVOL 2u
#define DEVICE_BASE_FLASH 3u
#define DEVICE_BASE_ZERO 4u /* the offset is the address */

/* Ops, with their arguments and results. */
#define DEVICE_OP_END_BOOT 1u      /* returns from the entry */
#define DEVICE_OP_BOOT_ACTION 2u   /* RegisterBootAction(arg0) */
#define DEVICE_OP_COMMIT 3u        /* CommitAddr(base arg0 + arg1, arg2, arg3) */
#define DEVICE_OP_PROBE 4u         /* reads the byte at base arg0 + arg1 and writes
                                      it back; result: the byte (faults where the
                                      memory is not usable) */
#define DEVICE_OP_FAULT 5u         /* arg0: DEVICE_FAULT_... */
#define DEVICE_OP_LIB_BASE_PATH 6u /* GetLibBasePath(buffer, arg0), the buffer
                                      filled with DEVICE_PATH_FILL before; extra:
                                      the first arg0 bytes of the buffer; arg0 up
                                      to DEVICE_PATH_BUFFER */
#define DEVICE_OP_LIB_DEVICE_PATH 7u /* GetLibDevicePath, as above */
#define DEVICE_OP_BASES 8u         /* result: GetBootMode(); extra: DeviceBases */
#define DEVICE_OP_VISTAL_ENABLE 9u /* VistalEnable() */
#define DEVICE_OP_VISTAL_INIT 10u  /* VistalInit(arg0) */
#define DEVICE_OP_VISTAL_ACTION 11u /* VistalAction(arg0, arg1) */
#define DEVICE_OP_NVOL_WRITE 12u   /* writes the byte arg1 at non-volatile offset
                                      arg0 (below DEVICE_REPORT_OFFSET: the boot
                                      control block, e.g. to select a slot);
                                      result: the byte it replaced */
#define DEVICE_OP_STORE 13u        /* stores arg2 bytes at base arg0 + arg1 in one
                                      instruction (4: mov; 32: vmovups from a ymm
                                      register, for a processor with AVX), byte i
                                      being arg3 + i (faults where the memory is
                                      not writable) */

#define DEVICE_FAULT_WRITE_NULL 0u  /* a store to address 0 */
#define DEVICE_FAULT_DIVIDE 1u      /* integer division by zero */
#define DEVICE_FAULT_INVALID 2u     /* ud2 */
#define DEVICE_FAULT_BREAKPOINT 3u  /* int3 */
#define DEVICE_FAULT_HANG 4u        /* spins for ever */
#define DEVICE_FAULT_FAR_STACK 5u   /* a push with the stack pointer moved 64 MiB down,
                                       off the stack's mapped pages */

#define DEVICE_PATH_BUFFER 512u
#define DEVICE_PATH_FILL 0xA5u

typedef struct DeviceBases {
  uint32_t code;
  uint32_t data;
  uint32_t nvol;
  uint32_t flash;
  uint32_t boot_mode;
} DeviceBases;

/* ---- The other test firmware's data records --------------------------------- */

/* import: DeviceImportCall for each call of the test library's devtest_add. */
#define DEVICE_DATA_IMPORT 1u
typedef struct DeviceImportCall {
  uint32_t a;
  uint32_t b;
  uint32_t result; /* a + b when the library answered */
} DeviceImportCall;

/* resolver: one DeviceResolverCall for each call of the resolver while this
 * boot's sections were linked (at most DEVICE_RESOLVER_CALLS). */
#define DEVICE_DATA_RESOLVER_CALLS 2u
#define DEVICE_RESOLVER_CALLS 8u
typedef struct DeviceResolverCall {
  uint32_t request_address;
  uint8_t request_head[8];  /* the request's first 8 bytes as handed over
                               (the runner leaves byte 7 unset) */
  uint8_t message[24];      /* the message's 21 bytes, then 3 zero bytes */
  uint8_t context[20];
} DeviceResolverCall;

/* resolver: the firmware's own addresses as linked, to compare with what the
 * resolver was handed. */
#define DEVICE_DATA_RESOLVER_REFS 3u
typedef struct DeviceResolverRefs {
  uint32_t resolver_cell;  /* code base + 4 */
  uint32_t code_ref1;
  uint32_t code_ref2;
  uint32_t data_ref;
  uint32_t nvol_ref;
} DeviceResolverRefs;

/* resolver: the data cells filled through device_resolve_IIII_SS, one
 * DeviceResolvedCell each. The answering resolver stores
 * DEVICE_RESOLVED_VALUE(id, selector) with status 0; the failing one stores
 * the same value but returns status 1, so every cell must read 0. */
#define DEVICE_DATA_RESOLVED_CELLS 4u
typedef struct DeviceResolvedCell {
  uint32_t id;
  uint32_t selector;
  uint32_t value;
} DeviceResolvedCell;
#define DEVICE_RESOLVED_VALUE(id, selector) \
  (0x5A000000u ^ ((uint32_t)(id) << 8) ^ (uint32_t)(selector))

/* digest: one record per slot: DeviceDigestHead, then the key block (64 bytes,
 * when has_key), then the slot (64 bytes), then the `range_length` digested
 * bytes as the firmware sees them, so that a test can compute the digest
 * itself and compare. */
#define DEVICE_DATA_DIGEST 5u
typedef struct DeviceDigestHead {
  uint32_t slot;          /* DEVICE_DIGEST_... */
  uint32_t range_start;   /* code offsets */
  uint32_t slot_offset;
  uint32_t has_key;
  uint32_t range_length;
} DeviceDigestHead;
#define DEVICE_DIGEST_KEYED 1u  /* its own range, under a key block */
#define DEVICE_DIGEST_PLAIN 2u  /* from the code start, no key */

/* library call: the firmware runs the one DeviceLibraryRequest that a test put
 * at DEVICE_SCRIPT_OFFSET, with a reboot registered for the time of the call,
 * and once the call has returned registers no reboot and records
 * DEVICE_DATA_LIBRARY_CALL: the request, then the call's 32-bit result. */
#define DEVICE_DATA_LIBRARY_CALL 6u
typedef struct DeviceLibraryRequest {
  uint32_t what; /* DEVICE_LIBRARY_... */
  uint32_t arg;
} DeviceLibraryRequest;
#define DEVICE_LIBRARY_RAISE 1u        /* the test library's devtest_raise(arg) */
#define DEVICE_LIBRARY_THREAD_FAULT 2u /* the test library's devtest_fault_on_thread() */
#define DEVICE_LIBRARY_PROBE 3u        /* the system's pointer probe over the byte at
                                          data base + arg (Windows: IsBadReadPtr) */
#define DEVICE_LIBRARY_FAULT 4u        /* the test library's devtest_fault(): a store
                                          to address 0 inside the library */
#define DEVICE_LIBRARY_SPIN_ALLOCATING 5u /* for ever: the C library's malloc and free */
#define DEVICE_LIBRARY_SPIN_YIELDING 6u   /* for ever: sched_yield (Windows: Sleep(0)) */
#define DEVICE_LIBRARY_BLOCK 7u           /* the test library's devtest_block(): never
                                             comes back into the firmware */
#define DEVICE_LIBRARY_FAULT_AFTER 8u     /* spins arg ms by the test library's clock
                                             (devtest_milliseconds), then a store to
                                             address 0 in the firmware */
#define DEVICE_LIBRARY_STORES_ON_THREADS 9u /* the test library's devtest_store_on_threads:
                                               four threads that store arg times each, at
                                               once, into the non-volatile area's free
                                               part (0x20 + 64 x the thread's number) */

/* The mock display editor plug-in's answers. */
#define VISTAL_MOCK_INIT_RESULT(value) ((uint32_t)(value) + 0x1000u)
#define VISTAL_MOCK_ACTION_RESULT(value1, value2) ((uint32_t)(value1) * 3u + (uint32_t)(value2))

#endif
