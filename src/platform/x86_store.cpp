#include "x86_store.h"

namespace platform {
namespace {

// The prefix that selects an SSE instruction, in the order in which VEX and
// EVEX encode it (their "pp" field).
enum Simd : std::uint8_t { simd_none, simd_66, simd_f3, simd_f2 };

enum class Form : std::uint8_t { legacy, vex, evex };

// What the prefixes and the opcode say about an instruction. Its ModRM byte
// is read only for an opcode that may store through it: an instruction
// without one may end where its page does.
struct Instruction {
  Form form = Form::legacy;
  std::uint8_t map = 0;  // 0: one-byte opcodes; 1: 0F; 2: 0F 38; 3: 0F 3A; 5: EVEX map 5
  std::uint8_t opcode = 0;
  const std::uint8_t* modrm = nullptr;
  std::uint32_t word = 4;  // the operand size: 2 with a 66 prefix
  Simd simd = simd_none;
  bool w = false;            // VEX and EVEX W
  std::uint32_t vector = 16;  // the vector length of VEX and EVEX, in bytes
  bool masked = false;        // EVEX with an opmask other than k0

  std::uint32_t reg() const { return (*modrm >> 3) & 7; }
  bool to_memory() const { return (*modrm & 0xC0) != 0xC0; }
};

bool is_legacy_prefix(std::uint8_t byte) {
  switch (byte) {
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
      return true;
  }
  return false;
}

// In 32-bit code C4, C5 and 62 begin VEX and EVEX only where the byte after
// them could not be the ModRM byte of LES, LDS or BOUND, whose memory operand
// it would need.
bool begins_vector_prefix(const std::uint8_t* code) {
  return (*code == 0xC4 || *code == 0xC5 || *code == 0x62) && (code[1] & 0xC0) == 0xC0;
}

Instruction read_vector_prefix(const std::uint8_t* code) {
  Instruction in;
  if (code[0] == 0xC5) {
    in.form = Form::vex;
    in.map = 1;
    in.vector = (code[1] & 0x04) != 0 ? 32 : 16;
    in.simd = static_cast<Simd>(code[1] & 3);
    in.opcode = code[2];
    in.modrm = code + 3;
  } else if (code[0] == 0xC4) {
    in.form = Form::vex;
    in.map = code[1] & 0x1F;
    in.w = (code[2] & 0x80) != 0;
    in.vector = (code[2] & 0x04) != 0 ? 32 : 16;
    in.simd = static_cast<Simd>(code[2] & 3);
    in.opcode = code[3];
    in.modrm = code + 4;
  } else {
    in.form = Form::evex;
    in.map = code[1] & 0x07;
    in.w = (code[2] & 0x80) != 0;
    in.simd = static_cast<Simd>(code[2] & 3);
    in.vector = 16u << ((code[3] >> 5) & 3);
    in.masked = (code[3] & 0x07) != 0;
    in.opcode = code[4];
    in.modrm = code + 5;
  }
  return in;
}

// The processor takes at most 15 bytes for an instruction, prefixes
// included. Of F2 and F3 the last one counts; either one overrides 66 as
// the prefix of an SSE instruction, but not as the operand size.
Instruction read_instruction(const std::uint8_t* code) {
  bool operand_size = false;
  std::uint8_t repeat = 0;
  for (int i = 0; i < 14 && is_legacy_prefix(*code); ++i, ++code) {
    if (*code == 0x66) operand_size = true;
    if (*code == 0xF2 || *code == 0xF3) repeat = *code;
  }
  if (begins_vector_prefix(code)) return read_vector_prefix(code);
  Instruction in;
  in.word = operand_size ? 2 : 4;
  in.simd = repeat == 0xF3 ? simd_f3 : repeat == 0xF2 ? simd_f2 : operand_size ? simd_66 : simd_none;
  if (code[0] != 0x0F) {
    in.opcode = code[0];
    in.modrm = code + 1;
  } else if (code[1] == 0x38 || code[1] == 0x3A) {
    in.map = code[1] == 0x38 ? 2 : 3;
    in.opcode = code[2];
    in.modrm = code + 3;
  } else {
    in.map = 1;
    in.opcode = code[1];
    in.modrm = code + 2;
  }
  return in;
}

// x87 stores: D9, DB, DD, DF with the register field choosing the kind; the
// environment and the whole state are shorter with a 16-bit operand size.
std::uint32_t x87_store_width(const Instruction& in) {
  const std::uint32_t reg = in.reg();
  switch (in.opcode) {
    case 0xD9: return reg == 2 || reg == 3 ? 4 : reg == 6 ? (in.word == 2 ? 14 : 28) : reg == 7 ? 2 : 0;
    case 0xDB: return reg >= 1 && reg <= 3 ? 4 : reg == 7 ? 10 : 0;
    case 0xDD: return reg >= 1 && reg <= 3 ? 8 : reg == 6 ? (in.word == 2 ? 94 : 108) : reg == 7 ? 2 : 0;
    case 0xDF: return reg >= 1 && reg <= 3 ? 2 : reg == 6 ? 10 : reg == 7 ? 8 : 0;
  }
  return 0;
}

// The one-byte opcodes that store through their ModRM operand.
std::uint32_t modrm_store_width(const Instruction& in) {
  const std::uint8_t op = in.opcode;
  if (op < 0x40 && (op & 7) <= 1 && (op & 0x38) != 0x38) return (op & 1) != 0 ? in.word : 1;  // add .. xor r/m, r
  switch (op) {
    case 0x63: return 2;                                         // arpl
    case 0x80: case 0x82: return in.reg() != 7 ? 1 : 0;          // all but cmp
    case 0x81: case 0x83: return in.reg() != 7 ? in.word : 0;
    case 0x86: case 0x88: return 1;                              // xchg, mov
    case 0x87: case 0x89: return in.word;
    case 0x8C: return 2;                                         // mov r/m16, Sreg
    case 0x8F: return in.reg() == 0 ? in.word : 0;               // pop (the rest: XOP)
    case 0xC0: case 0xD0: case 0xD2: return 1;                   // shifts and rotations
    case 0xC1: case 0xD1: case 0xD3: return in.word;
    case 0xC6: return in.reg() == 0 ? 1 : 0;                     // mov imm
    case 0xC7: return in.reg() == 0 ? in.word : 0;
    case 0xD9: case 0xDB: case 0xDD: case 0xDF: return x87_store_width(in);
    case 0xF6: return in.reg() == 2 || in.reg() == 3 ? 1 : 0;    // not, neg
    case 0xF7: return in.reg() == 2 || in.reg() == 3 ? in.word : 0;
    case 0xFE: return in.reg() <= 1 ? 1 : 0;                     // inc, dec (FF /2../6: calls, jumps, push)
    case 0xFF: return in.reg() <= 1 ? in.word : 0;
  }
  return 0;
}

bool has_one_byte_modrm(std::uint8_t op) {
  if (op < 0x40) return (op & 7) <= 3;
  if (op >= 0x80 && op <= 0x8F) return true;
  switch (op) {
    case 0x62: case 0x63: case 0xC0: case 0xC1: case 0xC4: case 0xC5: case 0xC6: case 0xC7:
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD8: case 0xD9: case 0xDA: case 0xDB:
    case 0xDC: case 0xDD: case 0xDE: case 0xDF: case 0xF6: case 0xF7: case 0xFE: case 0xFF:
      return true;
  }
  return false;
}

std::uint32_t one_byte_store_width(const Instruction& in) {
  switch (in.opcode) {
    case 0x6C: case 0xA2: case 0xA4: case 0xAA: return 1;  // ins, mov moffs, movs, stos: no ModRM
    case 0x6D: case 0xA3: case 0xA5: case 0xAB: return in.word;
  }
  if (!has_one_byte_modrm(in.opcode) || !in.to_memory()) return 0;
  return modrm_store_width(in);
}

// The SSE stores of map 0F and their VEX and EVEX forms, in which the
// packed ones take the vector length.
std::uint32_t simd_store_width(const Instruction& in) {
  const bool packed = in.simd == simd_none || in.simd == simd_66;
  switch (in.opcode) {
    case 0x11: case 0x2B:  // movups/movupd, movss, movsd; movntps/movntpd, movntss, movntsd
      return packed ? in.vector : in.simd == simd_f3 ? 4 : 8;
    case 0x13: case 0x17: return packed ? 8 : 0;             // movlps/movlpd, movhps/movhpd
    case 0x29: return packed ? in.vector : 0;                // movaps/movapd
    case 0x7E: return packed ? 4 : 0;                        // movd r/m32 (F3: a load)
    case 0x7F: return in.simd == simd_none ? 8 : in.vector;  // movq mm; movdqa, movdqu, vmovdqu8/16
    case 0xD6: return in.simd == simd_66 ? 8 : 0;            // movq xmm
    case 0xE7: return in.simd == simd_none ? 8 : in.simd == simd_66 ? in.vector : 0;  // movntq, movntdq
  }
  return 0;
}

bool is_simd_store(std::uint8_t op) {
  return op == 0x11 || op == 0x13 || op == 0x17 || op == 0x29 || op == 0x2B || op == 0x7E || op == 0x7F ||
         op == 0xD6 || op == 0xE7;
}

// Map 0F without VEX or EVEX.
std::uint32_t legacy_0f_store_width(const Instruction& in) {
  const std::uint8_t op = in.opcode;
  if (op >= 0x90 && op <= 0x9F) return 1;  // setcc
  switch (op) {
    case 0x00: return in.reg() <= 1 ? 2 : 0;  // sldt, str
    case 0x01:                                // sgdt, sidt, smsw, rstorssp
      return in.reg() <= 1 ? 6 : in.reg() == 4 ? 2 : in.reg() == 5 && in.simd == simd_f3 ? 8 : 0;
    case 0x1B: return in.simd == simd_66 ? 8 : 0;  // bndmov
    case 0xA4: case 0xA5: case 0xAC: case 0xAD:    // shld, shrd
    case 0xAB: case 0xB3: case 0xBB:               // bts, btr, btc
    case 0xB1: case 0xC1:                          // cmpxchg, xadd
      return in.word;
    case 0xB0: case 0xC0: return 1;
    case 0xAE: return in.simd != simd_none ? 0 : in.reg() == 0 ? 512 : in.reg() == 3 ? 4 : 0;  // fxsave, stmxcsr
    case 0xBA: return in.reg() >= 5 ? in.word : 0;  // bts, btr, btc imm8
    case 0xC3: return in.simd == simd_none ? 4 : 0;  // movnti
    case 0xC7: return in.reg() == 1 ? 8 : 0;         // cmpxchg8b
  }
  return is_simd_store(op) ? simd_store_width(in) : 0;
}

bool has_legacy_0f_modrm(std::uint8_t op) {
  return op <= 0x01 || op == 0x1B || (op >= 0x90 && op <= 0x9F) || op == 0xA4 || op == 0xA5 ||
         (op >= 0xAB && op <= 0xAE) || op == 0xB0 || op == 0xB1 || op == 0xB3 || op == 0xBA || op == 0xBB ||
         op == 0xC0 || op == 0xC1 || op == 0xC3 || op == 0xC7 || is_simd_store(op);
}

// Map 0F 38 without VEX or EVEX.
std::uint32_t legacy_0f38_store_width(const Instruction& in) {
  switch (in.opcode) {
    case 0xF1: return in.simd == simd_none || in.simd == simd_66 ? in.word : 0;  // movbe (F2: crc32)
    case 0xF6: return in.simd == simd_none ? 4 : 0;                            // wrssd
    case 0xF8: return in.simd == simd_66 ? 64 : 0;                             // movdir64b
    case 0xF9: return in.simd == simd_none ? 4 : 0;                            // movdiri
  }
  return 0;
}

// Map 0F 3A, with a 66 prefix throughout: pextrb, pextrw, pextrd, extractps
// and, in VEX and EVEX, the extracts of a vector's halves and quarters and
// vcvtps2ph, which stores half its vector.
std::uint32_t extract_store_width(const Instruction& in) {
  if (in.simd != simd_66) return 0;
  switch (in.opcode) {
    case 0x14: return 1;
    case 0x15: return 2;
    case 0x16: case 0x17: return 4;
  }
  if (in.form == Form::legacy) return 0;
  switch (in.opcode) {
    case 0x19: case 0x39: return 16;
    case 0x1B: case 0x3B: return 32;
    case 0x1D: return in.vector / 2;
  }
  return 0;
}

// Maps 0F 38 and 0F 3A have a ModRM byte throughout.
std::uint32_t legacy_store_width(const Instruction& in) {
  switch (in.map) {
    case 0: return one_byte_store_width(in);
    case 1: return has_legacy_0f_modrm(in.opcode) && in.to_memory() ? legacy_0f_store_width(in) : 0;
    case 2: return in.to_memory() ? legacy_0f38_store_width(in) : 0;
    case 3: return in.to_memory() ? extract_store_width(in) : 0;
  }
  return 0;
}

// kmovw, kmovq, kmovb, kmovd m, k.
std::uint32_t opmask_store_width(const Instruction& in) {
  if (in.simd == simd_none) return in.w ? 8 : 2;
  if (in.simd == simd_66) return in.w ? 4 : 1;
  return 0;
}

// VEX: map 0F 38 holds only masked moves (vmaskmov, vpmaskmov), whose bytes
// written depend on a vector register's signs; 0F 77 has no ModRM byte.
std::uint32_t vex_store_width(const Instruction& in) {
  switch (in.map) {
    case 1:
      if (in.opcode == 0x91) return in.to_memory() ? opmask_store_width(in) : 0;
      if (in.opcode == 0xAE) return in.to_memory() && in.reg() == 3 ? 4 : 0;  // vstmxcsr
      return is_simd_store(in.opcode) && in.to_memory() ? simd_store_width(in) : 0;
    case 3:
      return in.to_memory() ? extract_store_width(in) : 0;
  }
  return 0;
}

// vpmov, vpmovs and vpmovus from a wider element to a narrower one: a half,
// a quarter or an eighth of the vector.
std::uint32_t narrowing_store_width(const Instruction& in) {
  static constexpr std::uint8_t shift[] = {1, 2, 3, 1, 2, 1};  // wb, db, qb, dw, qw, qd
  const std::uint32_t row = in.opcode >> 4;
  const std::uint32_t kind = in.opcode & 0x0F;
  if (in.simd != simd_f3 || row < 1 || row > 3 || kind >= sizeof shift) return 0;
  return in.vector >> shift[kind];
}

// EVEX: every instruction has a ModRM byte. A store under an opmask writes
// only the elements the mask selects.
std::uint32_t evex_store_width(const Instruction& in) {
  if (in.masked || !in.to_memory()) return 0;
  switch (in.map) {
    case 1: return is_simd_store(in.opcode) ? simd_store_width(in) : 0;
    case 2:
      if (in.simd == simd_66 && (in.opcode == 0x63 || in.opcode == 0x8A || in.opcode == 0x8B)) {
        return in.vector;  // vpcompressb/w, vcompressps/pd, vpcompressd/q: every element without a mask
      }
      return narrowing_store_width(in);
    case 3: return extract_store_width(in);
    case 5:  // vmovsh, vmovw
      return (in.opcode == 0x11 && in.simd == simd_f3) || (in.opcode == 0x7E && in.simd == simd_66) ? 2 : 0;
  }
  return 0;
}

}  // namespace

std::uint32_t x86_store_width(const std::uint8_t* code) {
  const Instruction in = read_instruction(code);
  switch (in.form) {
    case Form::vex: return vex_store_width(in);
    case Form::evex: return evex_store_width(in);
    case Form::legacy: return legacy_store_width(in);
  }
  return 0;
}

}  // namespace platform
