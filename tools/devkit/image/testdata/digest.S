// Keyed-digest slots: one with its start and key block before it, one over
// all the code before it, without a key.
  .section .rodata.digest, "a"
  .p2align 4
  .globl device_digest_start_main, device_digest_key_main, device_digest_slot_main
  .globl device_digest_slot_whole
device_digest_start_main:
  .ascii "measured bytes.."
  .type device_digest_key_main, @object
  .size device_digest_key_main, 64
device_digest_key_main:
  .fill 64, 1, 0x5A
  .type device_digest_slot_main, @object
  .size device_digest_slot_main, 64
device_digest_slot_main:
  .zero 64
  .type device_digest_slot_whole, @object
  .size device_digest_slot_whole, 64
device_digest_slot_whole:
  .zero 64

  .section .note.GNU-stack, "", @progbits
