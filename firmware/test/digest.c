/* Two keyed-digest slots that the runner fills while it links the code: one
 * over a range of its own under a key block, one over the code from its start
 * without a key. The entry reports each slot with the bytes it covers (and the
 * key), as the firmware sees them after linking, so that a test can compute
 * the digest itself. */
#include "device_host.h"
#include "report.h"

DEVICE_DIGEST_KEYED_RANGE(keyed,
                          ".ascii \"0123456789abcdef0123456789ABCDEF"
                          "fedcba9876543210FEDCBA9876543210\"",
                          ".ascii \"bytes that the keyed digest covers, "
                          "long enough to span two blocks of the hash: "
                          "sixty-four bytes make one, so here is more.\"");
DEVICE_DIGEST_SLOT(plain);

/* Scratch for one record: head, key, slot and up to this many range bytes. */
#define MAX_RANGE 4096u
static uint8_t record[sizeof(DeviceDigestHead) + 64 + 64 + MAX_RANGE];

static void report_slot(DeviceReportHeader* report, uint32_t slot, const uint8_t* start,
                        const uint8_t* key, const uint8_t* digest) {
  const uint8_t* code = GetCodeBaseAddr();
  DeviceDigestHead head;
  head.slot = slot;
  head.range_start = (uint32_t)(start - code);
  head.slot_offset = (uint32_t)(digest - code);
  head.has_key = key != 0;
  head.range_length = (uint32_t)(digest - start);
  if (head.range_length > MAX_RANGE) head.range_length = MAX_RANGE;

  uint8_t* at = record;
  device_copy(at, &head, sizeof head);
  at += sizeof head;
  if (key) {
    device_copy(at, key, 64);
    at += 64;
  }
  device_copy(at, digest, 64);
  at += 64;
  device_copy(at, start, head.range_length);
  at += head.range_length;
  report_data(report, DEVICE_DATA_DIGEST, record, (uint32_t)(at - record));
}

void DEVICE_STDCALL device_main(uint32_t boot_state) {
  DeviceReportHeader* report = report_boot(boot_state, DEVICE_FIRMWARE_DIGEST);
  if (!report) return;
  report_slot(report, DEVICE_DIGEST_KEYED, device_digest_start_keyed, device_digest_key_keyed,
              device_digest_slot_keyed);
  report_slot(report, DEVICE_DIGEST_PLAIN, GetCodeBaseAddr(), 0, device_digest_slot_plain);
}
