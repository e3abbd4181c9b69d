// The store decoder against Zydis, a full x86 decoder, in 32-bit mode: for
// the stores that GCC emits for firmware with and without AVX, for every
// opcode with every ModRM byte under each set of prefixes, and for many
// random byte strings, the decoder gives the width of each instruction's
// store through its memory operand or es:[edi], and refuses (0) exactly the
// stores whose bytes its encoding cannot tell: under an AVX-512 opmask or a
// vector's mask, scatters, xsave and its kin, VIA's string instructions.
// Pushes and calls store to the stack, which is never the container: no
// store here. What the processor refuses before any store (an invalid
// encoding, a privileged instruction) is left out.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "x86_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Reference {
  ZydisDecoder decoder;
  ZydisFormatter formatter;
  Reference() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  }
};
const Reference reference;

// What Zydis says of the instruction at the start of `code`.
struct Decoded {
  bool valid = false;   // false: the processor stores nothing
  bool stores = false;  // through a memory operand or es:[edi]
  bool sized = false;   // its bytes written follow from the encoding
  std::uint32_t width = 0;
  std::uint32_t length = 0;
  std::string mnemonic;
  std::string text;
};

bool is_stack_operand(const ZydisDecodedOperand& operand) {
  return operand.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN &&
         (operand.mem.base == ZYDIS_REGISTER_ESP || operand.mem.base == ZYDIS_REGISTER_SP);
}

bool writes_unknown_bytes(const ZydisDecodedInstruction& instruction) {
  if (instruction.avx.mask.reg >= ZYDIS_REGISTER_K1 && instruction.avx.mask.reg <= ZYDIS_REGISTER_K7) return true;
  switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_MASKMOVQ: case ZYDIS_MNEMONIC_MASKMOVDQU: case ZYDIS_MNEMONIC_VMASKMOVDQU:
    case ZYDIS_MNEMONIC_VMASKMOVPS: case ZYDIS_MNEMONIC_VMASKMOVPD:
    case ZYDIS_MNEMONIC_VPMASKMOVD: case ZYDIS_MNEMONIC_VPMASKMOVQ:
    case ZYDIS_MNEMONIC_XSAVE: case ZYDIS_MNEMONIC_XSAVEC: case ZYDIS_MNEMONIC_XSAVEOPT: case ZYDIS_MNEMONIC_XSAVES:
    case ZYDIS_MNEMONIC_XSTORE: case ZYDIS_MNEMONIC_XSHA1: case ZYDIS_MNEMONIC_XSHA256:
    case ZYDIS_MNEMONIC_XCRYPT_CBC: case ZYDIS_MNEMONIC_XCRYPT_CFB: case ZYDIS_MNEMONIC_XCRYPT_CTR:
    case ZYDIS_MNEMONIC_XCRYPT_ECB: case ZYDIS_MNEMONIC_XCRYPT_OFB:
      return true;
    default:
      return false;
  }
}

Decoded decode(const std::uint8_t* code, std::size_t available) {
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  Decoded decoded;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&reference.decoder, code, available, &instruction, operands)) ||
      (instruction.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) != 0) {
    return decoded;
  }
  decoded.valid = true;
  decoded.length = instruction.length;
  decoded.mnemonic = ZydisMnemonicGetString(instruction.mnemonic);
  char text[256];
  ZydisFormatterFormatInstruction(&reference.formatter, &instruction, operands, instruction.operand_count_visible,
                                  text, sizeof text, 0, nullptr);
  for (std::uint32_t i = 0; i < instruction.length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X ", code[i]);
    decoded.text += byte;
  }
  decoded.text += text;
  // movdir64b stores its 64 bytes at es:[r32] of its register operand,
  // which Zydis does not show as a memory operand.
  if (instruction.mnemonic == ZYDIS_MNEMONIC_MOVDIR64B) {
    decoded.stores = decoded.sized = true;
    decoded.width = 64;
    return decoded;
  }
  bool sized = true;
  for (std::uint32_t i = 0; i < instruction.operand_count; ++i) {
    const ZydisDecodedOperand& operand = operands[i];
    if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0 ||
        operand.mem.type == ZYDIS_MEMOP_TYPE_AGEN || is_stack_operand(operand)) {
      continue;
    }
    if (decoded.stores || operand.mem.type != ZYDIS_MEMOP_TYPE_MEM || operand.size == 0) sized = false;
    decoded.stores = true;
    decoded.width = operand.size / 8;
  }
  decoded.sized = decoded.stores && sized && !writes_unknown_bytes(instruction);
  return decoded;
}

// Compares the decoder with the reference on the instruction at `code`
// (with bytes to spare behind it); false for bytes that are no instruction.
bool agrees_on(const std::uint8_t* code, std::size_t available, std::map<std::string, int>& mismatches) {
  const Decoded decoded = decode(code, available);
  if (!decoded.valid) return false;
  const std::uint32_t expected = decoded.sized ? decoded.width : 0;
  const std::uint32_t width = platform::x86_store_width(code);
  EXPECT_LE(width, platform::x86_widest_store) << decoded.text;
  if (width != expected && mismatches[decoded.mnemonic]++ < 3) {
    ADD_FAILURE() << decoded.text << ": " << width << " bytes, the reference " << expected
                  << (decoded.stores && !decoded.sized ? " (a store it cannot size)" : "");
  }
  return true;
}

struct CompiledForms {
  const char* flags;
  const char* path;
};

const CompiledForms compiled_forms[] = {
    {"-O2", X86_STORE_FORMS_PLAIN},
    {"-O2 -mavx", X86_STORE_FORMS_AVX},
    {"-O2 -mavx2", X86_STORE_FORMS_AVX2},
    {"-O2 -mavx512f", X86_STORE_FORMS_AVX512F},
};

Bytes read_code(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// x86_store_test_forms.c's code, instruction after instruction.
TEST(X86StoreReference, TheStoresThatGccEmitsForFirmware) {
  std::set<std::string> sized, refused;
  for (const CompiledForms& forms : compiled_forms) {
    SCOPED_TRACE(forms.flags);
    Bytes code = read_code(forms.path);
    ASSERT_GT(code.size(), 512u) << forms.path;
    const std::size_t end = code.size();
    code.resize(end + 32, 0x90);
    std::map<std::string, int> mismatches;
    std::size_t stores = 0;
    for (std::size_t at = 0; at < end;) {
      const Decoded decoded = decode(code.data() + at, code.size() - at);
      ASSERT_TRUE(decoded.valid) << "no instruction at " << at;
      agrees_on(code.data() + at, code.size() - at, mismatches);
      if (decoded.stores) {
        ++stores;
        (decoded.sized ? sized : refused).insert(decoded.mnemonic);
      }
      at += decoded.length;
    }
    EXPECT_GT(stores, 40u);
  }
  for (const char* form : {"mov", "add", "xor", "neg", "not", "shl", "bts", "btr", "shld", "shrd", "xchg",
                           "xadd", "cmpxchg", "cmpxchg8b", "setb", "stosd", "stosb", "movsw", "fstp", "fistp",
                           "fisttp", "fnstcw", "fnstsw", "fnstenv", "fnsave", "fxsave", "movaps", "movups",
                           "movss", "movsd", "movlps", "movhps", "movq", "movntps", "movntdq", "movnti", "movntss",
                           "movntsd", "movntq", "pextrd", "pextrb", "pextrw", "extractps", "movbe", "stmxcsr",
                           "vmovups", "vmovaps", "vmovdqu", "vmovntps", "vextractf128", "vextracti128", "vpextrd",
                           "vmovss", "vmovdqu8", "vmovdqu16", "vextractf64x4", "vextracti64x4",
                           "vextractf32x4", "kmovw"}) {
    EXPECT_TRUE(sized.count(form)) << form << " is not among the sized stores of the forms";
  }
  for (const char* form : {"vmaskmovps", "vpmaskmovd", "vcompressps", "vpscatterdd", "xsave"}) {
    EXPECT_TRUE(refused.count(form)) << form << " is not among the refused stores of the forms";
  }
}

// One instruction for each opcode, ModRM byte and prefix set, and each
// VEX and EVEX field; the bytes behind the ModRM byte are zero.
TEST(X86StoreReference, EveryOpcodeWithEveryModrmByte) {
  std::map<std::string, int> mismatches;
  std::size_t valid = 0;
  const auto compare = [&](Bytes instruction) {
    instruction.resize(32, 0);
    if (agrees_on(instruction.data(), instruction.size(), mismatches)) ++valid;
  };
  const std::vector<Bytes> prefix_sets = {{},           {0x66},       {0xF3},       {0xF2},       {0x66, 0xF3},
                                          {0xF3, 0x66}, {0xF2, 0xF3}, {0xF3, 0xF2}, {0x66, 0xF2}, {0xF2, 0x66},
                                          {0xF0},       {0x67},       {0xF0, 0x66}, {0x2E},       {0x66, 0x67}};
  const std::vector<Bytes> escapes = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
  for (const Bytes& prefixes : prefix_sets) {
    for (const Bytes& escape : escapes) {
      for (int opcode = 0; opcode < 256; ++opcode) {
        for (int modrm = 0; modrm < 256; ++modrm) {
          Bytes instruction = prefixes;
          instruction.insert(instruction.end(), escape.begin(), escape.end());
          instruction.push_back(static_cast<std::uint8_t>(opcode));
          instruction.push_back(static_cast<std::uint8_t>(modrm));
          compare(instruction);
        }
      }
    }
  }
  for (int opcode = 0; opcode < 256; ++opcode) {
    for (int modrm = 0; modrm < 256; ++modrm) {
      const auto op = static_cast<std::uint8_t>(opcode);
      const auto rm = static_cast<std::uint8_t>(modrm);
      for (int fields = 0; fields < 64; ++fields) {  // map 1-3 (and 0), W, L, pp
        const auto map = static_cast<std::uint8_t>(fields & 3);
        const auto w = static_cast<std::uint8_t>((fields >> 2) & 1);
        const auto l = static_cast<std::uint8_t>((fields >> 3) & 1);
        const auto pp = static_cast<std::uint8_t>(fields >> 4);
        compare({0xC4, static_cast<std::uint8_t>(0xE0 | map), static_cast<std::uint8_t>(w << 7 | 0x78 | l << 2 | pp),
                 op, rm});
        if (map == 1 && w == 0) compare({0xC5, static_cast<std::uint8_t>(0xF8 | l << 2 | pp), op, rm});
      }
    }
  }
  for (int opcode = 0; opcode < 256; ++opcode) {
    for (const std::uint8_t modrm : {0x00, 0x04, 0x05, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x44, 0x80, 0xC0,
                                     0xC8}) {
      for (int fields = 0; fields < 512; ++fields) {  // map 0-7, W, L'L, pp, an opmask or none
        const auto map = static_cast<std::uint8_t>(fields & 7);
        const auto w = static_cast<std::uint8_t>((fields >> 3) & 1);
        const auto ll = static_cast<std::uint8_t>((fields >> 4) & 3);
        const auto pp = static_cast<std::uint8_t>((fields >> 6) & 3);
        const auto mask = static_cast<std::uint8_t>(fields >> 8);
        compare({0x62, static_cast<std::uint8_t>(0xF0 | map), static_cast<std::uint8_t>(w << 7 | 0x7C | pp),
                 static_cast<std::uint8_t>(ll << 5 | 0x08 | mask), static_cast<std::uint8_t>(opcode), modrm});
      }
    }
  }
  EXPECT_GT(valid, 1000000u);
}

// Random bytes, many of them behind prefixes, escapes and the first byte of
// a VEX or EVEX prefix, so that every encoding is drawn often.
TEST(X86StoreReference, RandomByteStrings) {
  std::mt19937 random(20240611);
  const std::uint8_t prefixes[] = {0x66, 0xF2, 0xF3, 0x67, 0xF0, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
  const std::uint8_t vector_prefixes[] = {0xC4, 0xC5, 0x62};
  std::map<std::string, int> mismatches;
  std::size_t valid = 0;
  for (int n = 0; n < 1000000; ++n) {
    std::uint8_t code[32];
    for (std::uint8_t& byte : code) byte = static_cast<std::uint8_t>(random());
    std::size_t at = random() % 4;
    for (std::size_t i = 0; i < at; ++i) code[i] = prefixes[random() % std::size(prefixes)];
    switch (random() % 5) {
      case 0: code[at] = 0x0F; break;
      case 1: code[at] = 0x0F; code[at + 1] = random() % 2 == 0 ? 0x38 : 0x3A; break;
      case 2: code[at] = vector_prefixes[random() % std::size(vector_prefixes)]; code[at + 1] |= 0xC0; break;
      default: break;
    }
    if (agrees_on(code, sizeof code, mismatches)) ++valid;
  }
  EXPECT_GT(valid, 300000u);
}

}  // namespace
