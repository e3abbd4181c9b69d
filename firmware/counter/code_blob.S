/* About 1 MiB of code-area bytes that do not compress (the code area's
 * 1 MiB less room for the counter itself), for the sweep benchmark: a
 * counter whose boots validate, decompress and link as much as a large
 * firmware's do. */
        .section .rodata
        .globl counter_code_blob
counter_code_blob:
        .set blob_word, 0x2545F491
        .rept 261120
        .set blob_word, (blob_word * 1103515245 + 12345) & 0xFFFFFFFF
        .long blob_word
        .endr
        .section .note.GNU-stack, "", @progbits
