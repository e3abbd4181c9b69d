// An absolute symbol, referred to from another object.
  .globl abs_value
  .set abs_value, 0x1234

  .section .note.GNU-stack, "", @progbits
