#include "firmware_call.h"

// A 64-bit runner cannot execute 32-bit firmware: the call ends like a fault
// inside the firmware, back at the guarded call's recovery point.
extern "C" std::uint32_t firmware_call_thunk(std::uint32_t, const std::uint32_t*, std::uint32_t) {
  platform::leave_guarded();
}
