/* The scripted test firmware: runs the steps that a test put into the
 * non-volatile area (see device_report.h) and records each one in the report,
 * so that a test can drive the host services from outside and read back what
 * they did. Built once per image tag, so that tests can tell the base image
 * from the slot images. */
#include "device_host.h"
#include "report.h"

#ifndef SCRIPTED_TAG
#define SCRIPTED_TAG DEVICE_FIRMWARE_SCRIPTED
#endif

/* In the data area, where the firmware keeps its buffers. */
static char path_buffer[DEVICE_PATH_BUFFER];

/* The address that a step's base stands for (the base is checked first). */
static uint32_t base_address(uint32_t base) {
  switch (base) {
    case DEVICE_BASE_CODE: return (uint32_t)GetCodeBaseAddr();
    case DEVICE_BASE_DATA: return (uint32_t)GetDataBaseAddr();
    case DEVICE_BASE_NVOL: return (uint32_t)GetNVolBaseAddr();
    case DEVICE_BASE_FLASH: return (uint32_t)GetSerialFlashBaseAddr();
  }
  return 0;
}

/* Assembly, so that the compiler cannot turn them into something else
 * (it would compile a store to address 0 into a trap of its own). */
static void fault(uint32_t kind) {
  switch (kind) {
    case DEVICE_FAULT_WRITE_NULL:
      __asm__ volatile("movl $1, 0" ::: "memory");
      break;
    case DEVICE_FAULT_DIVIDE:
      __asm__ volatile("xorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %%ecx"
                       ::: "eax", "ecx", "edx");
      break;
    case DEVICE_FAULT_INVALID:
      __asm__ volatile("ud2");
      break;
    case DEVICE_FAULT_BREAKPOINT:
      __asm__ volatile("int3");
      break;
    case DEVICE_FAULT_HANG:
      for (;;) __asm__ volatile("");
    case DEVICE_FAULT_FAR_STACK:
      __asm__ volatile("subl $0x4000000, %%esp\n\tpushl $1\n\tud2" ::: "memory");
      break;
  }
}

/* One store instruction of `width` bytes, as firmware compiled with or
 * without AVX makes them. */
__attribute__((target("avx"))) static void store(uint32_t address, uint32_t width, const uint8_t* bytes) {
  if (width == 4) {
    __asm__ volatile("movl (%1), %%eax\n\tmovl %%eax, (%0)" : : "r"(address), "r"(bytes) : "eax", "memory");
  } else {
    __asm__ volatile("vmovups (%1), %%ymm0\n\tvmovups %%ymm0, (%0)"
                     : : "r"(address), "r"(bytes) : "xmm0", "memory");
  }
}

#define REFUSED 0xFFFFFFFFu

/* How many extra bytes the step's record carries; REFUSED for a step that is
 * refused before it runs. */
static uint32_t extra_length(const DeviceStep* step) {
  switch (step->op) {
    case DEVICE_OP_END_BOOT:
    case DEVICE_OP_BOOT_ACTION:
    case DEVICE_OP_VISTAL_ENABLE:
    case DEVICE_OP_VISTAL_INIT:
    case DEVICE_OP_VISTAL_ACTION:
      return 0;
    case DEVICE_OP_COMMIT:
    case DEVICE_OP_PROBE:
      return step->arg[0] <= DEVICE_BASE_ZERO ? 0 : REFUSED;
    case DEVICE_OP_FAULT:
      return step->arg[0] <= DEVICE_FAULT_FAR_STACK ? 0 : REFUSED;
    case DEVICE_OP_LIB_BASE_PATH:
    case DEVICE_OP_LIB_DEVICE_PATH:
      return step->arg[0] <= DEVICE_PATH_BUFFER ? step->arg[0] : REFUSED;
    case DEVICE_OP_BASES:
      return sizeof(DeviceBases);
    case DEVICE_OP_NVOL_WRITE:
      return step->arg[0] < DEVICE_REPORT_OFFSET ? 0 : REFUSED;
    case DEVICE_OP_STORE:
      return step->arg[0] <= DEVICE_BASE_ZERO && (step->arg[2] == 4 || step->arg[2] == 32) ? 0 : REFUSED;
  }
  return REFUSED;
}

/* The folder text of one of the two services, read into a buffer that shows
 * which bytes the service wrote. Direct calls only: an import's address can
 * not be taken. */
static uint32_t copy_path(uint32_t op, uint32_t size, uint8_t* extra) {
  device_fill(path_buffer, DEVICE_PATH_FILL, sizeof path_buffer);
  const uint32_t result = op == DEVICE_OP_LIB_BASE_PATH ? GetLibBasePath(path_buffer, size)
                                                        : GetLibDevicePath(path_buffer, size);
  device_copy(extra, path_buffer, size);
  return result;
}

/* Runs a step that extra_length accepted; its result. */
static uint32_t run_step(const DeviceStepRecord* step, uint8_t* extra) {
  const uint32_t* arg = step->arg;
  switch (step->op) {
    case DEVICE_OP_BOOT_ACTION:
      return RegisterBootAction(arg[0]);
    case DEVICE_OP_COMMIT:
      return CommitAddr((void*)(base_address(arg[0]) + arg[1]), arg[2], arg[3]);
    case DEVICE_OP_PROBE: {
      volatile uint8_t* at = (volatile uint8_t*)(base_address(arg[0]) + arg[1]);
      const uint8_t value = *at;
      *at = value;
      return value;
    }
    case DEVICE_OP_FAULT:
      fault(arg[0]);
      return 0;
    case DEVICE_OP_LIB_BASE_PATH:
    case DEVICE_OP_LIB_DEVICE_PATH:
      return copy_path(step->op, arg[0], extra);
    case DEVICE_OP_BASES: {
      DeviceBases bases;
      bases.code = (uint32_t)GetCodeBaseAddr();
      bases.data = (uint32_t)GetDataBaseAddr();
      bases.nvol = (uint32_t)GetNVolBaseAddr();
      bases.flash = (uint32_t)GetSerialFlashBaseAddr();
      bases.boot_mode = GetBootMode();
      device_copy(extra, &bases, sizeof bases);
      return bases.boot_mode;
    }
    case DEVICE_OP_VISTAL_ENABLE:
      return VistalEnable();
    case DEVICE_OP_VISTAL_INIT:
      return VistalInit(arg[0]);
    case DEVICE_OP_VISTAL_ACTION:
      return VistalAction(arg[0], arg[1]);
    case DEVICE_OP_NVOL_WRITE: {
      uint8_t* at = (uint8_t*)GetNVolBaseAddr() + arg[0];
      const uint8_t previous = *at;
      *at = (uint8_t)arg[1];
      return previous;
    }
    case DEVICE_OP_STORE: {
      uint8_t bytes[32];
      for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = (uint8_t)(arg[3] + i);
      store(base_address(arg[0]) + arg[1], arg[2], bytes);
      return 0;
    }
  }
  return 0;
}

/* Records and runs one step; 0 when the boot ends here. */
static int record_step(DeviceReportHeader* report, uint32_t index, const DeviceStep* step) {
  const uint32_t extra = extra_length(step);
  const uint32_t length = sizeof(DeviceStepRecord) + (extra == REFUSED ? 0 : extra);
  DeviceStepRecord* record = report_add(report, DEVICE_RECORD_STEP, length);
  if (!record) return 0;  /* the report is full: nothing more would be seen */
  record->index = index;
  record->op = step->op;
  device_copy(record->arg, step->arg, sizeof record->arg);
  record->status = DEVICE_STEP_PENDING;
  if (extra == REFUSED) {
    record->status = DEVICE_STEP_REFUSED;
    return 1;
  }
  record->result = run_step(record, (uint8_t*)(record + 1));
  record->status = DEVICE_STEP_DONE;
  return record->op != DEVICE_OP_END_BOOT;
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, SCRIPTED_TAG);
  if (!report) return;

  const uint8_t* nvol = GetNVolBaseAddr();
  const DeviceScriptHeader* script = (const DeviceScriptHeader*)(nvol + DEVICE_SCRIPT_OFFSET);
  const uint32_t count = script->count;
  if (script->magic != DEVICE_SCRIPT_MAGIC || count > DEVICE_SCRIPT_MAX_STEPS) return;
  const DeviceStep* steps = (const DeviceStep*)(script + 1);

  /* Past the step before it runs: a step that faults is not run again. */
  while (report->state < count) {
    const uint32_t index = report->state;
    report->state = index + 1;
    if (!record_step(report, index, &steps[index])) return;
  }
}
