#pragma once
// Shared by the two implementations of platform.h; not for other callers.
#include "platform.h"

namespace platform {
// True when a fault armed by `fail_after` says this call of `op` must fail.
bool injected_failure(Operation op);
}  // namespace platform
