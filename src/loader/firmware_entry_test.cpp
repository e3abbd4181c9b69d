/*
 * Checks that firmware_call turns down a fifth argument before its thunk is reached, and that four
 * arguments still go through on a 32-bit runner.
 */
#include "firmware_entry.h"

#include <gtest/gtest.h>

#include "firmware_call.h"
#include "guard.h"
#include "platform.h"

namespace {

bool called = false;

std::uint32_t record_call(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  called = true;
  return 1;
}

struct Call {
  std::uint32_t count = 0;
  // One element beyond the limit, so that the count of five describes an array that really has
  // five.
  std::uint32_t arguments[firmware_call_max_arguments + 1] = {1, 2, 3, 4, 5};
};

void call_with_count(void* context) {
  const auto& call = *static_cast<const Call*>(context);
  firmware_call(platform::to_address(reinterpret_cast<const void*>(&record_call)), call.arguments, call.count);
}

// The thunk's room for arguments ends where the registers it saved begin.
TEST(FirmwareCall, MoreArgumentsThanTheThunkTakesAreTheRunnersError) {
  Call call;
  call.count = firmware_call_max_arguments + 1;
  // Reset here because the flag is shared and record_call only ever sets it.
  called = false;
  EXPECT_FALSE(platform::run_guarded(call_with_count, &call));
  EXPECT_EQ(platform::last_guarded_fault().kind, platform::FaultKind::runner_error);
  EXPECT_FALSE(called) << "the function is not called";
  // The refusal holds for either pointer size, but the accepted call needs a thunk that can run
  // 32-bit code.
  if (sizeof(void*) != 4) GTEST_SKIP() << "only a 32-bit runner calls firmware";
  call.count = firmware_call_max_arguments;
  EXPECT_TRUE(platform::run_guarded(call_with_count, &call));
  EXPECT_TRUE(called);
}

}  // namespace
