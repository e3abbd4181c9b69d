#pragma once
// The host services: the runner's own functions that the firmware imports from
// the module "T3_TAVO_DEVICE" and calls natively, on the main thread, while its
// entry runs. They take and return 32-bit values with the 32-bit standard
// calling convention and have no context argument: they read the process-wide
// HostState, which the boot controller sets before each load and which does
// not change while the firmware runs.
//
// A CommitAddr that cannot commit never returns to the firmware. Firmware
// frames cannot be unwound, so it records the runner's error and leaves the
// guarded firmware call at once (platform::leave_guarded); the run step finds
// the message in last_runner_error(). The services are therefore called only
// inside platform::run_guarded. Each clears the direction flag first: a
// firmware may call with it set, and the runner's own copies must not run
// backwards.

#include <cstdint>
#include <span>
#include <string>

#include "device_memory.h"
#include "imports.h"
#include "platform.h"

// What the services answer during one boot.
struct HostState {
  DeviceMemory memory;                  // area bases; nvol_base lies inside the mapped container
  std::uint32_t code_length = 0;        // reserved bytes of the code area: page count × page size
  std::uint32_t data_length = 0;        // the same for the data area
  std::uint32_t serial_flash_base = 0;  // where the whole container is mapped
  std::u16string library_base_folder;   // absent folders are empty texts
  std::u16string device_folder;
};

void set_host_state(const HostState& state);

// The request that the boot controller honours when the firmware's entry
// returns: 0 stop, 1 reboot, 2 reboot after a master reset. Cleared by the
// boot controller at the start of every pass and when the firmware fails;
// otherwise only RegisterBootAction writes it.
std::uint32_t boot_action();
void clear_boot_action();

inline constexpr char16_t code_too_large_message[] = u"Boot error: code too large";
inline constexpr char16_t data_too_large_message[] = u"Boot error: data too large";

// The message of the runner's error raised by a service since the last
// clear_last_runner_error(), or null.
const char16_t* last_runner_error();
void clear_last_runner_error();

extern "C" {
// Commits [start, start + length) in the code area (kind 0) or the data area
// (kind 1); only the low 8 bits of kind count. 1 when committed, 0 for another
// kind. A range outside its area, or a refused commit, raises the runner's
// error instead of returning.
std::uint32_t DEVRUNNER_STDCALL CommitAddr(std::uint32_t start, std::uint32_t length, std::uint32_t kind);
std::uint32_t DEVRUNNER_STDCALL GetCodeBaseAddr();
std::uint32_t DEVRUNNER_STDCALL GetDataBaseAddr();
std::uint32_t DEVRUNNER_STDCALL GetNVolBaseAddr();
std::uint32_t DEVRUNNER_STDCALL GetSerialFlashBaseAddr();
// 0, 1 or 2 becomes the boot action and gives 1; any other value (all 32 bits
// count) sets the boot action to 0 and gives 0.
std::uint32_t DEVRUNNER_STDCALL RegisterBootAction(std::uint32_t action);
// The library base folder and the device folder through copy_folder_text.
std::uint32_t DEVRUNNER_STDCALL GetLibBasePath(char* buffer, std::uint32_t size);
std::uint32_t DEVRUNNER_STDCALL GetLibDevicePath(char* buffer, std::uint32_t size);
// The boot mode value: 1 once a pending image selection has been taken up in
// this process, else 0.
std::uint32_t DEVRUNNER_STDCALL GetBootMode();
// The firmware's verdict on a check of its own state, for the tools that test
// it (a power-cut sweep, a CI job's exit code): 0 writes
// self_check_failed_line on standard error and is kept for
// failed_self_check_reported(). Gives 1. An addition of this runner, behind
// the twelve.
std::uint32_t DEVRUNNER_STDCALL ReportSelfCheck(std::uint32_t passed);
// What firmware built with GCC's -fsanitize-coverage=trace-pc calls at every
// basic block, as __sanitizer_cov_trace_pc (no arguments, so the calling
// conventions agree): its return address becomes an edge of afl-fuzz's
// coverage map (coverage_map.h), and nothing else happens. An addition of
// this runner, behind ReportSelfCheck.
void DEVRUNNER_STDCALL TraceFirmwareEdge();
}

// Whether the firmware reported a failed self-check since the last
// clear_failed_self_check(): in any pass of the run, when the boot controller
// clears it at the run's start.
bool failed_self_check_reported();
void clear_failed_self_check();

inline constexpr char self_check_failed_line[] = "devrunner: the firmware reports a failed self-check\n";

// The services in the order in which imports are matched against them;
// VistalEnable, VistalInit and VistalAction are the plug-in bridge's
// (editor_plugin.h), and binding VistalEnable loads the plug-in.
std::span<const HostService> host_service_table();
