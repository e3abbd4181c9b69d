#pragma once
// The crash report: when the firmware does not come back (a processor fault,
// an exception raised in it, the runner's error from a host service, the
// timeout), everything the runner knows about what happened and where, as one
// plain text that a person reads from the top. It is written where the
// runner's own reports go (beside the log with -fw, beside the container named
// by its path otherwise) and never changes what the runner logs, shows or
// publishes.
//
// The backtrace follows the frame-pointer chain through the copy of the
// firmware's stack that the guard took at the fault: a frame outside the copy,
// misaligned or not above the one before ends the walk, so a chain that the
// firmware wrecked ends the walk instead of the runner. Code bytes are read
// only inside the committed code.

#include <cstdint>
#include <string>
#include <vector>

#include "container.h"
#include "guard.h"
#include "platform.h"
#include "service_calls.h"
#include "symbol_file.h"

// Where the device's memory lies in this pass; an end is one past the last
// byte. The code up to `code_committed` may be read.
struct DeviceAreaSpans {
  std::uint32_t code_base = 0, code_end = 0, code_committed = 0;
  std::uint32_t data_base = 0, data_end = 0;
  std::uint32_t nvol_base = 0, nvol_end = 0;
};

struct CrashFacts {
  std::string time_stamp;
  std::uint32_t pass = 0;  // counted from 1 in this run
  BootPassMode mode = BootPassMode::Normal;
  const char* call = "entry";  // which firmware call: "entry" or "resolver"
  platform::GuardedFault fault;
  std::string runner_error;  // the runner's error message, for FaultKind::runner_error
  std::uint32_t timeout_seconds = 0;
  DeviceAreaSpans areas;
  ServiceCall last_call;
  SymbolsState symbols_state = SymbolsState::absent;
  std::string symbol_file;            // its name, as the report shows it
  const SymbolTable* symbols = nullptr;  // used only when they match the image
};

inline constexpr std::uint32_t backtrace_limit = 32;

// The return addresses found by following saved frame pointers from `frame`,
// at most backtrace_limit, reading only inside the copy of the stack.
std::vector<std::uint32_t> walk_frames(std::uint32_t frame, const platform::StackCopy& stack);

std::string crash_report_text(const CrashFacts& facts);

// Where and how the firmware call that failed was made, as the boot
// controller knows it; the rest (the fault, the last host service, the
// firmware's stack, the symbols) is gathered here.
struct CrashScene {
  std::uint32_t pass = 0;
  BootPassMode mode = BootPassMode::Normal;
  const char* call = "entry";
  const std::uint8_t* image = nullptr;  // the image booted, for the symbols' digest
  std::uint32_t image_length = 0;
  DeviceAreaSpans areas;
  std::u16string runner_error;
  std::uint32_t timeout_seconds = 0;
  std::u16string report_folder;     // where the runner's own reports go (report_folder())
  std::u16string container_folder;  // where device.bin lies, and its symbol file
};

inline constexpr char16_t crash_report_name[] = u"device_crash.txt";
inline constexpr char16_t symbol_file_name[] = u"device.sym";

// Writes device_crash.txt into the scene's report folder, replacing an earlier
// one whole. A report that cannot be written leaves none behind that could be
// taken for this crash's: the earlier one is removed where it can be, and one
// line on standard error names the file.
void report_crash(const CrashScene& scene);
