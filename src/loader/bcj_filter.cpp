/*
 * Rewrites the targets of ARM and Thumb BL instructions in place from absolute to relative, by
 * subtracting each instruction's position and the pipeline offset. Both functions expect the whole
 * block in one call, as positions restart at zero.
 */
#include "bcj_filter.h"

namespace {

// The processor adds the pipeline offset to the address of the instruction.
constexpr std::uint32_t arm_pc_offset = 8;
constexpr std::uint32_t thumb_pc_offset = 4;

}  // namespace

void bcj_arm_decode(std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint8_t* insn = data + i;
    if (insn[3] != 0xEB) continue;
    const std::uint32_t absolute = (std::uint32_t{insn[2]} << 16 | std::uint32_t{insn[1]} << 8 | insn[0]) << 2;
    // Unsigned wraparound makes backward branches work, as just the low 24 bits are stored. At
    // position 8, field 0x10 means 0x40; less 16 that is 0x30, stored as 0xC.
    const std::uint32_t relative = (absolute - (static_cast<std::uint32_t>(i) + arm_pc_offset)) >> 2;
    insn[0] = static_cast<std::uint8_t>(relative);
    insn[1] = static_cast<std::uint8_t>(relative >> 8);
    insn[2] = static_cast<std::uint8_t>(relative >> 16);
  }
}

void bcj_arm_thumb_decode(std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 2) {
    std::uint8_t* insn = data + i;
    if ((insn[1] & 0xF8) != 0xF0 || (insn[3] & 0xF8) != 0xF8) continue;
    // Joins 11 high bits from the prefix and 11 low bits from the suffix.
    const std::uint32_t absolute = (std::uint32_t{insn[1] & 7u} << 19 | std::uint32_t{insn[0]} << 11 |
                                    std::uint32_t{insn[3] & 7u} << 8 | insn[2])
                                   << 1;
    const std::uint32_t relative = (absolute - (static_cast<std::uint32_t>(i) + thumb_pc_offset)) >> 1;
    insn[1] = static_cast<std::uint8_t>(0xF0 | ((relative >> 19) & 7));
    insn[0] = static_cast<std::uint8_t>(relative >> 11);
    insn[3] = static_cast<std::uint8_t>(0xF8 | ((relative >> 8) & 7));
    insn[2] = static_cast<std::uint8_t>(relative);
    i += 2;  // the pair's second half is not the start of another pair
  }
}
