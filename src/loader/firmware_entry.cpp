#include "firmware_entry.h"

#include "byte_order.h"
#include "firmware_call.h"
#include "guard.h"
#include "platform.h"

namespace {

struct ResolverCall {
  std::uint32_t function = 0;
  std::uint32_t arguments[2] = {};
  std::uint32_t status = 0;
};

std::uint32_t resolver_calls = 0;

void call_resolver(void* context) {
  auto& call = *static_cast<ResolverCall*>(context);
  call.status = firmware_call(call.function, call.arguments, 2);
}

struct EntryCall {
  std::uint32_t function = 0;
  std::uint32_t boot_state = 0;
};

void call_entry(void* context) {
  const auto& call = *static_cast<const EntryCall*>(context);
  firmware_call(call.function, &call.boot_state, 1);
}

}  // namespace

ResolverAnswer call_firmware_resolver(const EntryTable& entries, std::uint16_t id, std::uint8_t selector,
                                      const platform::GuardTimer& timer) {
  ResolverAnswer answer;
  const std::uint32_t cell = entries.resolver_cell;
  if (cell == 0) return answer;
  const std::uint32_t function = read_le32(platform::to_pointer(cell), 0);
  if (function == 0) return answer;

  alignas(4) std::uint8_t request[resolver_request_size];
  alignas(4) std::uint8_t message[resolver_message_size] = {};
  alignas(4) std::uint8_t context[resolver_context_size] = {};
  write_le32(request, 0, 0);
  write_be16(request, 4, id);
  request[6] = selector;
  const std::uint32_t request_address = platform::to_address(request);
  write_le32(message, 0, request_address);
  write_le32(message, 4, cell);
  write_le32(message, 8, request_address + 8);
  write_le32(message, 16, cell);
  write_le32(context, 0, entries.code_ref1);
  write_le32(context, 4, entries.code_ref2);
  write_le32(context, 12, entries.data_ref);
  write_le32(context, 16, entries.nvol_ref);

  ResolverCall call{function, {platform::to_address(message), platform::to_address(context)}};
  ++resolver_calls;
  if (!platform::run_guarded(call_resolver, &call, timer)) {
    answer.faulted = true;
    return answer;
  }
  if ((call.status & 0xFFFF) == 0) answer.value = read_le32(request, 0);
  return answer;
}

std::uint32_t firmware_resolver_calls() { return resolver_calls; }

bool call_firmware_entry(std::uint32_t entry, std::uint8_t boot_state, const platform::GuardTimer& timer) {
  EntryCall call{entry, boot_state};
  return platform::run_guarded(call_entry, &call, timer);
}

platform::GuardTimer firmware_timer(const DeviceMemory& memory, platform::GuardTimer timer) {
  // Both ends are copied, so a range taken before more code is committed does not cover the new
  // pages.
  timer.stop_begin = memory.code_base;
  timer.stop_end = memory.code_commit;
  return timer;
}
