// Objects that `devkit image` refuses, one per CASE_ macro; each is otherwise a
// valid firmware.
  .text
  .globl device_main
device_main:
  ret $4

#if defined(CASE_GOTOFF)
  movl gotoff_target@GOTOFF(%ebx), %eax
  .data
gotoff_target:
  .long 0
#elif defined(CASE_IMPORT_ADDRESS)
  .data
  .long some_import
#elif defined(CASE_PC32_TO_DATA)
  call data_label
  .data
data_label:
  .long 0
#elif defined(CASE_EARLY_RESOLVER_VALUE)
  .globl device_resolver
device_resolver:
  xorl %eax, %eax
  ret
  movl $device_resolve_0001_02, %eax
#elif defined(CASE_BAD_RESOLVER_NAME)
  .data
  .long device_resolve_12_3
#elif defined(CASE_KEY_AFTER_SLOT)
  .section .rodata
  .globl device_digest_slot_x, device_digest_key_x
  .type device_digest_slot_x, @object
  .size device_digest_slot_x, 64
device_digest_slot_x:
  .zero 64
  .type device_digest_key_x, @object
  .size device_digest_key_x, 64
device_digest_key_x:
  .zero 64
#endif

  .section .note.GNU-stack, "", @progbits
