/* The naive counter: one record, updated in place in two steps (the count,
 * then its check). A power cut between the two leaves a record whose check
 * no longer fits: the next boot finds its counter torn. */
#include "counter.h"

typedef struct Counter {
  uint32_t count;
  uint32_t check;
} Counter;

typedef struct NvolContents {
  uint8_t before[COUNTER_OFFSET];
  Counter counter;
} NvolContents;

__attribute__((section(".nvol_init"), used)) static const NvolContents initial = {
    .counter = {0, COUNTER_CHECK(0u, 0u)},
};

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  if (counter_is_fresh_boot(boot_state)) {
    counter_end_first_boot();
    return;
  }
  volatile Counter* counter = (volatile Counter*)counter_area();
  const uint32_t count = counter->count;
  const int whole = counter->check == COUNTER_CHECK(0u, count);
  ReportSelfCheck(whole);
  if (!whole) return;
  counter->count = count + 1;
  counter->check = COUNTER_CHECK(0u, count + 1);
}
