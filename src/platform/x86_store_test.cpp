/*
 * Runs x86_store_width over a table of hand-encoded instructions and compares each result with the
 * expected width. Prefixes, plain moves, arithmetic, string, SSE and x87 stores are covered, along
 * with loads and a compare that must give 0.
 */
#include "x86_store.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(X86Store, TheWidthOfEachKindOfStoreAndNoneForOtherInstructions) {
  const struct {
    const char* instruction;
    // Has to hold every byte the decoder reads. For stosb that is the opcode alone: the pointer
    // past it is formed but not read through.
    std::vector<std::uint8_t> code;
    std::uint32_t width;
  } cases[] = {
      {"mov [ecx], al", {0x88, 0x01}, 1},
      {"mov [ecx], eax", {0x89, 0x01}, 4},
      {"mov [ecx], ax", {0x66, 0x89, 0x01}, 2},
      {"mov ds:[ecx], eax", {0x3E, 0x89, 0x01}, 4},
      {"mov dword [ecx], 5", {0xC7, 0x01, 5, 0, 0, 0}, 4},
      {"mov byte [ecx], 5", {0xC6, 0x01, 5}, 1},
      {"mov [0x1000], eax", {0xA3, 0x00, 0x10, 0, 0}, 4},
      {"add dword [ecx], 1", {0x83, 0x01, 0x01}, 4},
      {"or [ecx], al", {0x08, 0x01}, 1},
      {"xor [ecx], eax", {0x31, 0x01}, 4},
      {"inc word [ecx]", {0x66, 0xFF, 0x01}, 2},
      {"stosb", {0xAA}, 1},
      {"rep stosd", {0xF3, 0xAB}, 4},
      {"rep movsw", {0xF3, 0x66, 0xA5}, 2},
      {"lock cmpxchg [ecx], edx", {0xF0, 0x0F, 0xB1, 0x11}, 4},
      {"sete [ecx]", {0x0F, 0x94, 0x01}, 1},
      {"cmpxchg8b [ecx]", {0x0F, 0xC7, 0x09}, 8},
      {"movups [ecx], xmm0", {0x0F, 0x11, 0x01}, 16},
      {"movss [ecx], xmm0", {0xF3, 0x0F, 0x11, 0x01}, 4},
      {"movsd [ecx], xmm0", {0xF2, 0x0F, 0x11, 0x01}, 8},
      {"movq [ecx], xmm0", {0x66, 0x0F, 0xD6, 0x01}, 8},
      {"movdqu [ecx], xmm0", {0xF3, 0x0F, 0x7F, 0x01}, 16},
      {"fstp dword [ecx]", {0xD9, 0x19}, 4},
      {"fstp qword [ecx]", {0xDD, 0x19}, 8},
      {"fistp qword [ecx]", {0xDF, 0x39}, 8},
      {"mov eax, [ecx] (a load)", {0x8B, 0x01}, 0},
      {"cmp [ecx], eax (no store)", {0x39, 0x01}, 0},
      {"fld dword [ecx] (a load)", {0xD9, 0x01}, 0},
      {"movdqu xmm0, [ecx] (a load)", {0xF3, 0x0F, 0x6F, 0x01}, 0},
  };
  // All rows share one test and a failed row does not stop the loop, so the instruction's text in
  // the message tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::x86_store_width(c.code.data()), c.width) << c.instruction;
  }
}

}  // namespace
