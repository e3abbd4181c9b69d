/* An entry that breaks every rule an entry can break, to show that the runner
 * survives it: it records that it ran, then returns with every general
 * register changed, the direction flag set and the stack pointer 32 bytes
 * below where the caller left it. Built twice: ENTRY_POPS 4 for a stdcall
 * entry (`ret $4`), 0 for a cdecl one (`ret`).
 *
 * ENTRY_TAG is the firmware tag of device_report.h as a number: 0x53424C43
 * ("CLBS") for stdcall, 0x43424C43 ("CLBC") for cdecl. */

    .text
    .globl device_main
device_main:
    movl 4(%esp), %eax          /* boot_state */
    pushl $ENTRY_TAG
    pushl %eax
    call report_boot            /* cdecl */
    addl $8, %esp

    /* Move the return address 32 bytes down and return from there. */
    movl (%esp), %ecx
    subl $32, %esp
    movl %ecx, (%esp)

    movl $0xDEAD0001, %eax
    movl $0xDEAD0002, %ebx
    movl $0xDEAD0003, %ecx
    movl $0xDEAD0004, %edx
    movl $0xDEAD0005, %esi
    movl $0xDEAD0006, %edi
    movl $0xDEAD0007, %ebp
    std
#if ENTRY_POPS
    ret $ENTRY_POPS
#else
    ret
#endif

    /* The firmware needs no executable stack. */
    .section .note.GNU-stack, "", @progbits
