// uint32_t firmware_call(uint32_t function, const uint32_t* arguments, uint32_t count)
// cdecl; see firmware_call.h. The stack slot is reached relative to the code,
// so that the same source assembles for position-independent ELF and for PE.
//
// The call-frame rules let a debugger (and any unwinder) walk from the
// firmware through this thunk into the runner. The stack is realigned for
// the firmware, so the frame is found through %ebp, which holds it from the
// second instruction on; after the firmware returns the rules trust %ebp only
// until the stack pointer comes back from the slot, as a callee that keeps
// the calling convention leaves it.

        .text
        .globl devrunner_firmware_call
devrunner_firmware_call:
        .cfi_startproc
        pushl   %ebp
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebp, 0
        movl    %esp, %ebp
        .cfi_def_cfa_register %ebp
        pushal                          // all eight registers: 32 bytes below the frame
        .cfi_offset %ebx, -24
        .cfi_offset %esi, -36
        .cfi_offset %edi, -40
        call    1f
1:      popl    %ebx
        movl    %esp, stack_slot-1b(%ebx)
        movl    8(%ebp), %eax           // function
        movl    12(%ebp), %esi          // arguments
        movl    16(%ebp), %ecx          // count, at most four
        andl    $-16, %esp
        subl    $16, %esp
        xorl    %edx, %edx
2:      cmpl    %ecx, %edx
        jae     3f
        movl    (%esi,%edx,4), %edi
        movl    %edi, (%esp,%edx,4)
        incl    %edx
        jmp     2b
3:      cld
        call    *%eax
        cld
        call    4f
4:      popl    %ecx
        movl    stack_slot-4b(%ecx), %esp
        .cfi_def_cfa %esp, 40           // the saved registers, %ebp and the return address
        movl    %eax, 28(%esp)          // popal hands the result back in eax
        popal
        .cfi_def_cfa_offset 8
        .cfi_restore %ebx
        .cfi_restore %esi
        .cfi_restore %edi
        popl    %ebp
        .cfi_def_cfa_offset 4
        .cfi_restore %ebp
        ret
        .cfi_endproc

        .bss
        .align 4
stack_slot:
        .long   0
