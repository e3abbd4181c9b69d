/* Counts its boots in the non-volatile area and faults (a write through a
 * null pointer) when the count it finds is not the one expected beside it:
 * a snapshot boot whose device is not the snapshot's shows as a crash. The
 * first boot (0x80) ends itself and asks for a reboot; every other boot
 * checks, counts and stops. A test that sets the expected count to the
 * count in the container makes every further boot of that container fault
 * unless it starts from that very container. */
#include "device_host.h"

#define BOOT_COUNT_OFFSET 0x1000u
#define BOOT_COUNT_FIRST_BOOT 0x80u

typedef struct BootCount {
  uint32_t count;
  uint32_t expected;
} BootCount;

typedef struct NvolContents {
  uint8_t before[BOOT_COUNT_OFFSET];
  BootCount boots;
} NvolContents;

__attribute__((section(".nvol_init"), used)) static const NvolContents initial = {.boots = {0, 0}};

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  volatile uint8_t* nvol = (volatile uint8_t*)GetNVolBaseAddr();
  if ((boot_state & 0xFFu) == BOOT_COUNT_FIRST_BOOT) {
    nvol[0] = 0;
    RegisterBootAction(DEVICE_BOOT_REBOOT);
    return;
  }
  volatile BootCount* boots = (volatile BootCount*)(nvol + BOOT_COUNT_OFFSET);
  const uint32_t count = boots->count;
  if (count != boots->expected) *(volatile uint32_t*)0 = count;
  boots->count = count + 1;
}
