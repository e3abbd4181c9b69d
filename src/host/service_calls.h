#pragma once
// The last host service that the firmware called, kept for the crash report:
// where a firmware dies, what it last asked of the runner often says why.
// Plain stores only, so that keeping it costs the services nothing worth
// measuring; forgotten at the start of every pass.

#include <cstdint>
#include <initializer_list>

struct ServiceCall {
  const char* name = nullptr;  // null: no service called in this pass
  std::uint32_t arguments[3] = {};
  std::uint32_t count = 0;
  std::uint32_t caller = 0;  // the return address into the firmware
};

// Called first thing by a service, with its own return address
// (__builtin_return_address(0)), which only the service itself can take.
void note_service_call(const char* name, const void* caller, std::initializer_list<std::uint32_t> arguments = {});
ServiceCall last_service_call();
void forget_service_calls();
