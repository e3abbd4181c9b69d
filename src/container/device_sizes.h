#pragma once
// The four sizes of the device specification (container offset 448, big-endian).
// Bytes when read from the container; page counts once the device memory has
// been reserved, which converts them in place.

#include <cstdint>

struct DeviceSizes {
  std::uint32_t code_size = 0;
  std::uint32_t data_size = 0;
  std::uint32_t storage_size_1 = 0;
  std::uint32_t storage_size_2 = 0;
};
