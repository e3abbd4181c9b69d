/* The careful counter: two records, each with a sequence number. A boot reads
 * the valid record with the higher sequence and writes the new count into the
 * other one, its check last. A power cut anywhere leaves the newer record as
 * it was, so the next boot always finds a whole counter: the old one or the
 * new one. */
#include "counter.h"

typedef struct Record {
  uint32_t sequence;
  uint32_t count;
  uint32_t check;
} Record;

typedef struct NvolContents {
  uint8_t before[COUNTER_OFFSET];
  Record records[2];
} NvolContents;

__attribute__((section(".nvol_init"), used)) static const NvolContents initial = {
    .records = {{1, 0, COUNTER_CHECK(1u, 0u)}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
};

static int valid(volatile const Record* record) {
  return record->check == COUNTER_CHECK(record->sequence, record->count);
}

/* The valid record with the higher sequence; -1 when neither is valid. */
static int newest(volatile const Record* records) {
  const int a = valid(&records[0]), b = valid(&records[1]);
  if (a && b) return records[1].sequence > records[0].sequence ? 1 : 0;
  if (a) return 0;
  return b ? 1 : -1;
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  if (counter_is_fresh_boot(boot_state)) {
    counter_end_first_boot();
    return;
  }
  volatile Record* records = (volatile Record*)counter_area();
  const int current = newest(records);
  ReportSelfCheck(current >= 0);
  if (current < 0) return;
  volatile Record* next = &records[1 - current];
  const uint32_t sequence = records[current].sequence + 1;
  const uint32_t count = records[current].count + 1;
  next->sequence = sequence;
  next->count = count;
  next->check = COUNTER_CHECK(sequence, count);
}
