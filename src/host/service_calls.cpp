/*
 * Holds a single record that each noted call overwrites; arguments beyond its slots are dropped,
 * and the name is kept as a pointer, so it must outlive the record, as a literal does.
 */
#include "service_calls.h"

#include <cstdint>
#include <iterator>

namespace {
ServiceCall last_call;
}  // namespace

void note_service_call(const char* name, const void* caller, std::initializer_list<std::uint32_t> arguments) {
  last_call.name = name;
  last_call.caller = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(caller));
  last_call.count = 0;
  for (const std::uint32_t argument : arguments) {
    if (last_call.count < std::size(last_call.arguments)) last_call.arguments[last_call.count++] = argument;
  }
}

ServiceCall last_service_call() { return last_call; }

void forget_service_calls() { last_call = {}; }
