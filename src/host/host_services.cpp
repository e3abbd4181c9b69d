#include "host_services.h"

#include <cstdio>

#include "container.h"
#include "coverage_map.h"
#include "editor_plugin.h"
#include "folder_text.h"
#include "forked_run.h"
#include "guard.h"
#include "service_calls.h"

namespace {

HostState host_state;
std::uint32_t registered_boot_action = 0;
const char16_t* runner_error = nullptr;
bool self_check_failed = false;

// No object with a destructor may be alive here: leaving the guarded call
// abandons every frame above the recovery point without unwinding it.
[[noreturn]] void raise_runner_error(const char16_t* message) {
  // Stored first, because nothing after leave_guarded runs. Only the pointer is kept, so a message
  // must outlive the abandoned frames, as the constants in the header do.
  runner_error = message;
  platform::leave_guarded();
}

// Reckoned in 64 bits, so that a range whose end wraps past 2^32 is outside
// and an area that ends exactly at 2^32 keeps its last byte.
bool inside_area(std::uint32_t start, std::uint32_t length, std::uint32_t base, std::uint32_t area_length) {
  // With base 0x10000 and area_length 0x4000, start 0x11000 and length 0xFFFFF000 add up to
  // 0x100010000 here and are refused; a 32-bit sum would wrap to 0x10000 and pass.
  return start >= base && std::uint64_t{start} + length <= std::uint64_t{base} + area_length;
}

}  // namespace

void set_host_state(const HostState& state) {
  host_state = state;
  // A new boot starts without a noted call, so that a crash report cannot name a service called in
  // an earlier pass.
  forget_service_calls();
}

std::uint32_t boot_action() { return registered_boot_action; }
void clear_boot_action() { registered_boot_action = 0; }

const char16_t* last_runner_error() { return runner_error; }
void clear_last_runner_error() { runner_error = nullptr; }

bool failed_self_check_reported() { return self_check_failed; }
void clear_failed_self_check() { self_check_failed = false; }

extern "C" {

std::uint32_t DEVRUNNER_STDCALL CommitAddr(std::uint32_t start, std::uint32_t length, std::uint32_t kind) {
  platform::clear_direction_flag();
  note_service_call("CommitAddr", __builtin_return_address(0), {start, length, kind});
  const DeviceMemory& memory = host_state.memory;
  // The mask makes 256 select the code area and 257 the data area.
  switch (kind & 0xFF) {
    case 0:
      // The range test comes first and short-circuits, so no commit is tried for a range outside
      // the area. Either failure raises the same message.
      if (!inside_area(start, length, memory.code_base, host_state.code_length) ||
          !commit_code_range(start, length)) {
        raise_runner_error(code_too_large_message);
      }
      return 1;
    case 1:
      if (!inside_area(start, length, memory.data_base, host_state.data_length) ||
          !commit_data_range(start, length)) {
        raise_runner_error(data_too_large_message);
      }
      return 1;
    default:
      return 0;
  }
}

std::uint32_t DEVRUNNER_STDCALL GetCodeBaseAddr() {
  platform::clear_direction_flag();
  note_service_call("GetCodeBaseAddr", __builtin_return_address(0));
  return host_state.memory.code_base;
}
std::uint32_t DEVRUNNER_STDCALL GetDataBaseAddr() {
  platform::clear_direction_flag();
  note_service_call("GetDataBaseAddr", __builtin_return_address(0));
  return host_state.memory.data_base;
}
std::uint32_t DEVRUNNER_STDCALL GetNVolBaseAddr() {
  platform::clear_direction_flag();
  note_service_call("GetNVolBaseAddr", __builtin_return_address(0));
  return host_state.memory.nvol_base;
}
std::uint32_t DEVRUNNER_STDCALL GetSerialFlashBaseAddr() {
  platform::clear_direction_flag();
  note_service_call("GetSerialFlashBaseAddr", __builtin_return_address(0));
  return host_state.serial_flash_base;
}

std::uint32_t DEVRUNNER_STDCALL RegisterBootAction(std::uint32_t action) {
  platform::clear_direction_flag();
  note_service_call("RegisterBootAction", __builtin_return_address(0), {action});
  const bool known = action <= 2;
  // An unknown value also cancels an earlier request: 2 followed by 7 leaves 0, not 2.
  registered_boot_action = known ? action : 0;
  return known ? 1 : 0;
}

std::uint32_t DEVRUNNER_STDCALL GetLibBasePath(char* buffer, std::uint32_t size) {
  platform::clear_direction_flag();
  // Notes the buffer's address, not its contents, so even a null buffer can be recorded.
  note_service_call("GetLibBasePath", __builtin_return_address(0), {platform::to_address(buffer), size});
  return copy_folder_text(host_state.library_base_folder, buffer, size);
}

std::uint32_t DEVRUNNER_STDCALL GetLibDevicePath(char* buffer, std::uint32_t size) {
  platform::clear_direction_flag();
  note_service_call("GetLibDevicePath", __builtin_return_address(0), {platform::to_address(buffer), size});
  return copy_folder_text(host_state.device_folder, buffer, size);
}

std::uint32_t DEVRUNNER_STDCALL GetBootMode() {
  platform::clear_direction_flag();
  note_service_call("GetBootMode", __builtin_return_address(0));
  return boot_mode();
}

std::uint32_t DEVRUNNER_STDCALL ReportSelfCheck(std::uint32_t passed) {
  platform::clear_direction_flag();
  note_service_call("ReportSelfCheck", __builtin_return_address(0), {passed});
  if (passed == 0) {
    self_check_failed = true;
    std::fputs(self_check_failed_line, stderr);
    std::fflush(stderr);
    end_forked_run_after_failed_self_check();
  }
  return 1;
}

// Called at every basic block: no note of the call, which would hide the
// service that the firmware called last from the crash report.
void DEVRUNNER_STDCALL TraceFirmwareEdge() {
  platform::clear_direction_flag();
  record_edge(platform::to_address(__builtin_return_address(0)) - host_state.memory.code_base);
}

}  // extern "C"

namespace {

const HostService services[] = {
    {"CommitAddr", reinterpret_cast<void*>(&CommitAddr)},
    {"GetCodeBaseAddr", reinterpret_cast<void*>(&GetCodeBaseAddr)},
    {"GetDataBaseAddr", reinterpret_cast<void*>(&GetDataBaseAddr)},
    {"GetNVolBaseAddr", reinterpret_cast<void*>(&GetNVolBaseAddr)},
    {"GetSerialFlashBaseAddr", reinterpret_cast<void*>(&GetSerialFlashBaseAddr)},
    {"RegisterBootAction", reinterpret_cast<void*>(&RegisterBootAction)},
    {"GetLibBasePath", reinterpret_cast<void*>(&GetLibBasePath)},
    {"GetLibDevicePath", reinterpret_cast<void*>(&GetLibDevicePath)},
    {"VistalEnable", reinterpret_cast<void*>(&VistalEnable), load_editor_plugin},
    {"VistalInit", reinterpret_cast<void*>(&VistalInit)},
    {"VistalAction", reinterpret_cast<void*>(&VistalAction)},
    {"GetBootMode", reinterpret_cast<void*>(&GetBootMode)},
    {"ReportSelfCheck", reinterpret_cast<void*>(&ReportSelfCheck)},
    {"__sanitizer_cov_trace_pc", reinterpret_cast<void*>(&TraceFirmwareEdge)},
};

}  // namespace

// The span refers to the static array and stays valid for the life of the process.
std::span<const HostService> host_service_table() { return services; }
