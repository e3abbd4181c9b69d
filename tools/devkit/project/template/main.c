/* A device firmware that counts its boots in the non-volatile area. That area
 * lies in the container file, so the count goes on from run to run of the
 * runner, and starts again only with a freshly built container.
 *
 * Freestanding 32-bit code: no C library, and every call across to the
 * runner (the host services of device_host.h) uses stdcall. */
#include "device_host.h"

/* The boot control block fills the first 32 bytes of the area; the counter
 * lies behind it. */
#define COUNTER_OFFSET 0x100u
#define COUNTER_MAGIC 0x544E4F43u /* "CONT" */
/* The boot state of a first boot, until the firmware clears it. */
#define FIRST_BOOT 0x80u

typedef struct Counter {
  uint32_t magic;
  uint32_t boots;
} Counter;

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  volatile uint8_t* nvol = (volatile uint8_t*)GetNVolBaseAddr();
  volatile Counter* counter = (volatile Counter*)(nvol + COUNTER_OFFSET);

  /* On a first boot the area is erased: ending the first boot makes the
   * following runs ordinary boots. */
  if ((boot_state & 0xFFu) == FIRST_BOOT) nvol[0] = 0;
  if (counter->magic != COUNTER_MAGIC) {
    counter->magic = COUNTER_MAGIC;
    counter->boots = 0;
  }
  counter->boots = counter->boots + 1;

  /* When this entry returns, the runner stops (instead of booting again). */
  RegisterBootAction(DEVICE_BOOT_STOP);
}
