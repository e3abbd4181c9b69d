// uint32_t firmware_call(uint32_t function, const uint32_t* arguments, uint32_t count)
// cdecl; see firmware_call.h. The stack slot is reached relative to the code,
// so that the same source assembles for position-independent ELF and for PE.

        .text
        .globl devrunner_firmware_call
devrunner_firmware_call:
        pushal                          // all eight registers: 32 bytes
        call    1f
1:      popl    %ebx
        movl    %esp, stack_slot-1b(%ebx)
        movl    36(%esp), %eax          // function
        movl    40(%esp), %esi          // arguments
        movl    44(%esp), %ecx          // count, at most four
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
        movl    %eax, 28(%esp)          // popal hands the result back in eax
        popal
        ret

        .bss
        .align 4
stack_slot:
        .long   0
