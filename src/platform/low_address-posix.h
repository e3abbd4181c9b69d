#pragma once
// mmap's flag for a mapping below 4 GiB, where the firmware's 32-bit
// addresses reach it: MAP_32BIT exists only on x86-64; an i386 process has
// no other addresses.

#include <sys/mman.h>

namespace platform {

#if defined(__x86_64__)
inline constexpr int low_address_flag = MAP_32BIT;
#else
inline constexpr int low_address_flag = 0;
#endif

}  // namespace platform
