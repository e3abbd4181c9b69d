/* The fuzz demo: a parser of the settings record that the device keeps in
 * its non-volatile area (at 0x100, 64 bytes at most), with a fault planted
 * behind checks made byte by byte, as parsers of flash contents make them:
 * the magic "FZRC", a payload length of at most FUZZ_DEMO_LONGEST, and a
 * kind. A record of the kind FUZZ_DEMO_BROKEN_KIND whose payload is exactly
 * three bytes long reaches a handler that writes through a null pointer.
 * Built with FUZZ, every check passed is an edge of afl-fuzz's map, so that
 * afl-fuzz finds the record check by check:
 *
 *   DEVRUNNER_FUZZ=nvol+0x100:64 afl-fuzz -i SEEDS -o FINDINGS -- devrunner -fw DEV
 *
 * Its initial contents hold a record of kind 1. The first boot (0x80) ends
 * itself and asks for a reboot; every other boot parses the record and
 * stops. */
#include "device_host.h"

#define FUZZ_DEMO_RECORD_OFFSET 0x100u
#define FUZZ_DEMO_LONGEST 32u
#define FUZZ_DEMO_BROKEN_KIND 0x7Fu
#define FUZZ_DEMO_FIRST_BOOT 0x80u

typedef struct NvolContents {
  uint8_t before[FUZZ_DEMO_RECORD_OFFSET];
  uint8_t record[8];
} NvolContents;

__attribute__((section(".nvol_init"), used)) static const NvolContents initial = {
    .record = {'F', 'Z', 'R', 'C', 2, 1, 'h', 'i'},
};

/* What the records leave: the last setting of each kind. */
static uint8_t settings[4][FUZZ_DEMO_LONGEST];

static void broken_handler(uint32_t length) { *(volatile uint32_t*)0 = length; }

static void store_setting(uint8_t kind, const volatile uint8_t* payload, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) settings[kind & 3u][i] = payload[i];
}

static void parse_record(const volatile uint8_t* record) {
  if (record[0] != 'F') return;
  if (record[1] != 'Z') return;
  if (record[2] != 'R') return;
  if (record[3] != 'C') return;
  const uint32_t length = record[4];
  if (length > FUZZ_DEMO_LONGEST) return;
  const uint8_t kind = record[5];
  if (kind == FUZZ_DEMO_BROKEN_KIND) {
    if (length == 3) broken_handler(length);
    return;
  }
  store_setting(kind, record + 6, length);
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  volatile uint8_t* nvol = (volatile uint8_t*)GetNVolBaseAddr();
  if ((boot_state & 0xFFu) == FUZZ_DEMO_FIRST_BOOT) {
    nvol[0] = 0;
    RegisterBootAction(DEVICE_BOOT_REBOOT);
    return;
  }
  parse_record(nvol + FUZZ_DEMO_RECORD_OFFSET);
}
