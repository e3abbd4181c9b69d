#include "crash_report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "firmware_call.h"
#include "sha256.h"

namespace {

std::string hex(std::uint32_t value, int digits = 0) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

const char* mode_name(BootPassMode mode) {
  switch (mode) {
    case BootPassMode::Fresh: return "Fresh";
    case BootPassMode::MasterReset: return "master reset";
    case BootPassMode::Normal: break;
  }
  return "Normal";
}

std::string what_happened(const CrashFacts& facts) {
  const platform::GuardedFault& fault = facts.fault;
  const std::string code = " (" + platform::fault_code_text(fault.code) + ")";
  switch (fault.kind) {
    case platform::FaultKind::access_violation: {
      const char* how = "touching";
      if (fault.access == platform::MemoryAccess::read) how = "reading";
      if (fault.access == platform::MemoryAccess::write) how = "writing";
      if (fault.access == platform::MemoryAccess::execute) how = "executing";
      return std::string("access violation ") + how + " address " + hex(fault.address, 8) + code;
    }
    case platform::FaultKind::divide_by_zero: return "integer divide by zero" + code;
    case platform::FaultKind::illegal_instruction: return "illegal instruction" + code;
    case platform::FaultKind::breakpoint: return "breakpoint" + code;
    case platform::FaultKind::raised: return "exception raised" + code;
    case platform::FaultKind::timed_out:
      return "the firmware did not return within " + std::to_string(facts.timeout_seconds) + " s";
    case platform::FaultKind::runner_error: return "the runner's error: " + facts.runner_error;
    case platform::FaultKind::other: return "processor exception" + code;
    case platform::FaultKind::none: break;
  }
  return "nothing recorded";
}

struct AreaPlace {
  DeviceArea area = DeviceArea::code;
  const char* name = nullptr;  // null: in no device area
  std::uint32_t offset = 0;
};

AreaPlace area_place(const DeviceAreaSpans& areas, std::uint32_t address) {
  const struct {
    DeviceArea area;
    const char* name;
    std::uint32_t base, end;
  } spans[] = {{DeviceArea::code, "code", areas.code_base, areas.code_end},
               {DeviceArea::data, "data", areas.data_base, areas.data_end},
               {DeviceArea::nvol, "nvol", areas.nvol_base, areas.nvol_end}};
  for (const auto& span : spans) {
    if (span.base != 0 && address >= span.base && address < span.end) return {span.area, span.name, address - span.base};
  }
  return {};
}

std::string file_name_of(const std::u16string& path) {
  std::size_t start = path.size();
  while (start > 0 && !platform::is_folder_separator(path[start - 1])) --start;
  return platform::to_utf8(std::u16string_view(path).substr(start));
}

// What the symbols say of an area offset; `lookup` may lie one byte before
// it, so that a return address right behind a call at the end of a function
// is found in that function and on the call's line.
std::string source_text(const CrashFacts& facts, const AreaPlace& place, std::uint32_t lookup) {
  if (facts.symbols == nullptr || facts.symbols_state != SymbolsState::matching) return {};
  const SourcePlace source = source_place(*facts.symbols, place.area, lookup);
  std::string text;
  if (!source.symbol.empty()) text += " " + source.symbol + "+" + hex(source.symbol_offset + place.offset - lookup);
  if (source.line != 0) text += " at " + source.file + ":" + std::to_string(source.line);
  return text;
}

std::string place_text(const CrashFacts& facts, std::uint32_t address, bool return_address) {
  const AreaPlace place = area_place(facts.areas, address);
  if (place.name != nullptr) {
    const std::uint32_t lookup = return_address && place.offset > 0 ? place.offset - 1 : place.offset;
    return std::string(place.name) + "+" + hex(place.offset) + source_text(facts, place, lookup);
  }
  const platform::ModulePlace module = platform::module_at(address);
  if (!module.found) return hex(address, 8) + " (in no module)";
  const std::string name = module.runner ? "runner" : file_name_of(module.path);
  return name + "+" + hex(module.offset);
}

std::string registers_text(const platform::Registers& r) {
  char text[256];
  std::snprintf(text, sizeof text,
                "  EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n  ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
                "  EIP=%08x EFLAGS=%08x\n",
                r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.eflags);
  return text;
}

std::string last_call_text(const CrashFacts& facts) {
  const ServiceCall& call = facts.last_call;
  if (call.name == nullptr) return "none in this pass";
  std::string text = std::string(call.name) + "(";
  for (std::uint32_t i = 0; i < call.count; ++i) text += (i == 0 ? "" : ", ") + hex(call.arguments[i]);
  return text + ") called from " + place_text(facts, call.caller, true);
}

std::string symbols_text(const CrashFacts& facts) {
  switch (facts.symbols_state) {
    case SymbolsState::matching: return facts.symbol_file + " (matches the image)";
    case SymbolsState::not_matching: return facts.symbol_file + " does not match the image: not used";
    case SymbolsState::unreadable: return facts.symbol_file + " cannot be read: not used";
    case SymbolsState::absent: break;
  }
  return "none (" + facts.symbol_file + " not found)";
}

}  // namespace

std::vector<std::uint32_t> walk_frames(std::uint32_t frame, std::uint32_t stack_low, std::uint32_t stack_high) {
  std::vector<std::uint32_t> returns;
  while (returns.size() < backtrace_limit && frame % 4 == 0 && frame >= stack_low && stack_high >= 8 &&
         frame <= stack_high - 8) {
    std::uint32_t saved[2];
    std::memcpy(saved, platform::to_pointer(frame), sizeof saved);
    if (saved[1] == 0) break;
    returns.push_back(saved[1]);
    // Frames lie ever higher up the stack; anything else is a broken chain.
    if (saved[0] <= frame) break;
    frame = saved[0];
  }
  return returns;
}

std::string crash_report_text(const CrashFacts& facts) {
  const platform::GuardedFault& fault = facts.fault;
  std::string text = "devrunner crash report\n\n";
  text += "time: " + facts.time_stamp + "\n";
  text += "pass: " + std::to_string(facts.pass) + " (" + mode_name(facts.mode) + ")\n";
  text += "call: the firmware " + std::string(facts.call) + "\n";
  text += "what: " + what_happened(facts) + "\n";
  if (!fault.has_registers) {
    text += "where: in the runner, in the host service below\n";
  } else {
    text += "where: " + place_text(facts, fault.registers.eip, false) + "\n";
    text += "\nregisters:\n" + registers_text(fault.registers);
    text += "\nbacktrace:\n";
    text += "  #0 " + place_text(facts, fault.registers.eip, false) + "\n";
    const std::vector<std::uint32_t> returns = walk_frames(fault.registers.ebp, fault.registers.esp, facts.stack_top);
    for (std::size_t i = 0; i < returns.size(); ++i) {
      text += "  #" + std::to_string(i + 1) + " " + place_text(facts, returns[i], true) + "\n";
    }
  }
  text += "\nlast host service: " + last_call_text(facts) + "\n";
  text += "symbols: " + symbols_text(facts) + "\n";
  return text;
}

namespace {

std::string time_now() {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  if (const std::tm* local = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  return stamp;
}

struct LoadedSymbols {
  SymbolsState state = SymbolsState::absent;
  std::optional<SymbolTable> table;
};

// Symbols of another image would name the wrong functions: they are used only
// when they were made for the very image that runs.
LoadedSymbols load_symbols(const std::u16string& path, const std::uint8_t* image, std::uint32_t image_length) {
  if (!platform::stat_path(path).exists) return {};
  std::optional<SymbolTable> table = read_symbol_file(path);
  if (!table) return {SymbolsState::unreadable, std::nullopt};
  if (image == nullptr || sha256(image, image_length) != table->image_digest) return {SymbolsState::not_matching, std::nullopt};
  return {SymbolsState::matching, std::move(table)};
}

}  // namespace

void report_crash(const CrashScene& scene) {
  CrashFacts facts;
  facts.time_stamp = time_now();
  facts.pass = scene.pass;
  facts.mode = scene.mode;
  facts.call = scene.call;
  facts.fault = platform::last_guarded_fault();
  facts.runner_error = platform::to_utf8(scene.runner_error);
  facts.timeout_seconds = scene.timeout_seconds;
  facts.areas = scene.areas;
  facts.stack_top = firmware_stack_slot;
  facts.last_call = last_service_call();
  const LoadedSymbols symbols = load_symbols(scene.container_folder + symbol_file_name, scene.image, scene.image_length);
  facts.symbols_state = symbols.state;
  facts.symbol_file = platform::to_utf8(symbol_file_name);
  if (symbols.table) facts.symbols = &*symbols.table;
  platform::write_whole_file(scene.report_folder + crash_report_name, crash_report_text(facts));
}
