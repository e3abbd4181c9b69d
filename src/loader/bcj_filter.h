#pragma once
// The ARM and ARM-Thumb branch converters of .xz streams, decode direction:
// branch targets that the encoder turned from relative to absolute are turned
// back, in place. Positions count from the start of `data` (the block's first
// byte, as no start offset is accepted); trailing bytes too few to hold one
// more instruction stay as they are.

#include <cstddef>
#include <cstdint>

// BL instructions: four-byte aligned words whose top byte is 0xEB.
void bcj_arm_decode(std::uint8_t* data, std::size_t size);

// BL instruction pairs (0xF000 prefix, 0xF800 suffix) on two-byte boundaries.
void bcj_arm_thumb_decode(std::uint8_t* data, std::size_t size);
