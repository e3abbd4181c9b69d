/*
 * Finds a store's width from its prefixes, its opcode and, for opcodes shared by several
 * instructions, the register field of the ModRM byte. The entry function skips the prefixes,
 * settles whether a word is 2 or 4 bytes, and asks the table for one-byte opcodes or the one for
 * opcodes after 0F; x87 opcodes go on to a table of their own. An encoding that no table lists
 * gives 0. Nothing is kept between calls.
 */
#include "x86_store.h"

namespace platform {
namespace {

// Just these three change a width; the other prefixes are skipped without a trace.
struct Prefixes {
  bool operand_size = false;  // 66
  bool repeat_not_equal = false;  // F2
  bool repeat = false;            // F3
};

bool is_prefix(std::uint8_t byte) {
  switch (byte) {
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
      return true;
  }
  return false;
}

// Bits 3 to 5: 0x19 is 00 011 001, so the field is 3, which after D9 means a 4-byte store.
std::uint32_t reg_field(std::uint8_t modrm) { return (modrm >> 3) & 7; }

// x87 stores: D9, DB, DD, DF with the register field choosing the kind.
std::uint32_t x87_store_width(std::uint8_t opcode, std::uint32_t reg) {
  switch (opcode) {
    case 0xD9: return reg == 2 || reg == 3 ? 4 : reg == 7 ? 2 : 0;
    case 0xDB: return reg >= 1 && reg <= 3 ? 4 : reg == 7 ? 10 : 0;
    case 0xDD: return reg >= 1 && reg <= 3 ? 8 : reg == 7 ? 2 : 0;
    case 0xDF: return reg >= 1 && reg <= 3 ? 2 : reg == 6 ? 10 : reg == 7 ? 8 : 0;
  }
  return 0;
}

std::uint32_t one_byte_store_width(std::uint8_t opcode, std::uint32_t word, const std::uint8_t* after) {
  // The arithmetic opcodes come in rows of eight whose first two forms write to the r/m operand.
  // The last row, 38 to 3F, is compare and writes nothing: 0x31 gives a word, 0x39 falls through
  // to 0.
  if (opcode < 0x40 && (opcode & 7) <= 1 && (opcode & 0x38) != 0x38) return (opcode & 1) != 0 ? word : 1;
  switch (opcode) {
    case 0x80: case 0x82: case 0x86: case 0x88: case 0xA2: case 0xA4: case 0xAA:
    case 0xC0: case 0xC6: case 0xD0: case 0xD2: case 0xF6: case 0xFE:
      return 1;
    case 0x81: case 0x83: case 0x87: case 0x89: case 0x8F: case 0xA3: case 0xA5: case 0xAB:
    case 0xC1: case 0xC7: case 0xD1: case 0xD3: case 0xF7: case 0xFF:
      return word;
    // A segment register goes to memory as 2 bytes, whatever the operand size.
    case 0x8C:
      return 2;
    case 0xD9: case 0xDB: case 0xDD: case 0xDF:
      return x87_store_width(opcode, reg_field(*after));
  }
  return 0;
}

std::uint32_t two_byte_store_width(std::uint8_t opcode, std::uint32_t word, const Prefixes& p,
                                   const std::uint8_t* after) {
  if (opcode >= 0x90 && opcode <= 0x9F) return 1;  // setcc
  switch (opcode) {
    case 0x11: return p.repeat ? 4 : p.repeat_not_equal ? 8 : 16;  // movss, movsd, movups/movupd
    case 0x13: case 0x17: return 8;                               // movlps/movhps and their pd forms
    case 0x29: case 0x2B: return 16;                              // movaps, movntps
    case 0x7E: return p.repeat ? 0 : 4;                           // movd r/m32
    case 0x7F: return p.operand_size || p.repeat ? 16 : 8;        // movdqa/movdqu, movq mm
    case 0xD6: return p.operand_size ? 8 : 0;                     // movq xmm
    case 0xE7: return p.operand_size ? 16 : 8;                    // movntdq, movntq
    case 0xC3: return 4;                                          // movnti
    case 0xB0: case 0xC0: return 1;                               // cmpxchg, xadd
    case 0xB1: case 0xC1: case 0xA4: case 0xA5: case 0xAC: case 0xAD: case 0xAB: case 0xB3: case 0xBB:
      return word;
    // Field 4 is bt, which only reads the bit.
    case 0xBA: return reg_field(*after) >= 5 ? word : 0;          // bts, btr, btc with an immediate
    case 0xC7: return reg_field(*after) == 1 ? 8 : 0;             // cmpxchg8b
  }
  return 0;
}

}  // namespace

std::uint32_t x86_store_width(const std::uint8_t* code) {
  Prefixes prefixes;
  // The processor takes at most 15 bytes for an instruction, prefixes included.
  for (int i = 0; i < 14 && is_prefix(*code); ++i, ++code) {
    if (*code == 0x66) prefixes.operand_size = true;
    if (*code == 0xF2) prefixes.repeat_not_equal = true;
    if (*code == 0xF3) prefixes.repeat = true;
  }
  // Decided after the loop, so the order of prefixes does not matter: F3 66 A5 gives 2.
  const std::uint32_t word = prefixes.operand_size ? 2 : 4;
  if (*code != 0x0F) return one_byte_store_width(code[0], word, code + 1);
  return two_byte_store_width(code[1], word, prefixes, code + 2);
}

}  // namespace platform
