#include "crash_report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <optional>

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
    case platform::FaultKind::none:
    case platform::FaultKind::timer_refused: break;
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

namespace {

// The 32-bit word at `address` inside the copy; nothing where it is not all there.
std::optional<std::uint32_t> stack_word(const platform::StackCopy& stack, std::uint32_t address) {
  if (address < stack.address || address - stack.address > stack.length || stack.length - (address - stack.address) < 4) {
    return std::nullopt;
  }
  std::uint32_t word = 0;
  std::memcpy(&word, stack.bytes + (address - stack.address), sizeof word);
  return word;
}

// Whether the committed code right before `address` ends in a call: near
// (E8 rel32), through a register, or through memory.
bool follows_a_call(const DeviceAreaSpans& areas, std::uint32_t address) {
  if (address < areas.code_base || address - areas.code_base < 6 || address > areas.code_committed) return false;
  const std::uint8_t* end = platform::to_pointer(address);
  const auto at = [end](int back) { return end[-back]; };
  return at(5) == 0xE8 ||                                         // call rel32
         (at(2) == 0xFF && (at(1) & 0xF8) == 0xD0) ||             // call reg
         (at(2) == 0xFF && (at(1) & 0xF8) == 0x10) ||             // call [reg]
         (at(3) == 0xFF && (at(2) & 0xF8) == 0x50) ||             // call [reg + disp8]
         (at(6) == 0xFF && ((at(5) & 0xF8) == 0x90 || at(5) == 0x15));  // call [reg + disp32], [disp32]
}

// The return addresses of the backtrace. A function that set up no frame of
// its own (a leaf, a library built without frame pointers) leaves its return
// address on top of the stack, where the frame chain does not see it: taken
// when it points into the firmware's code right behind a call. The walk ends
// where the firmware was called from the runner.
std::vector<std::uint32_t> backtrace(const CrashFacts& facts) {
  const platform::Registers& registers = facts.fault.registers;
  std::vector<std::uint32_t> returns = walk_frames(registers.ebp, facts.fault.stack);
  const std::optional<std::uint32_t> top = stack_word(facts.fault.stack, registers.esp);
  if (top && follows_a_call(facts.areas, *top) && (returns.empty() || returns.front() != *top)) {
    returns.insert(returns.begin(), *top);
    if (returns.size() > backtrace_limit) returns.pop_back();
  }
  for (std::size_t i = 0; i < returns.size(); ++i) {
    if (area_place(facts.areas, returns[i]).name == nullptr && platform::module_at(returns[i]).runner) {
      returns.resize(i + 1);
      break;
    }
  }
  return returns;
}

}  // namespace

std::vector<std::uint32_t> walk_frames(std::uint32_t frame, const platform::StackCopy& stack) {
  std::vector<std::uint32_t> returns;
  while (returns.size() < backtrace_limit && frame % 4 == 0) {
    const std::optional<std::uint32_t> saved_frame = stack_word(stack, frame);
    const std::optional<std::uint32_t> return_address = frame <= UINT32_MAX - 4 ? stack_word(stack, frame + 4) : std::nullopt;
    if (!saved_frame || !return_address || *return_address == 0) break;
    returns.push_back(*return_address);
    // Frames lie ever higher up the stack; anything else is a broken chain.
    if (*saved_frame <= frame) break;
    frame = *saved_frame;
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
    const std::vector<std::uint32_t> returns = backtrace(facts);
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

// Symbols of another image would name the wrong functions: they are used only
// when they were made for the very image that runs.
SymbolFileLoad load_symbols(const std::u16string& path, const std::uint8_t* image, std::uint32_t image_length) {
  if (image == nullptr) {
    return {platform::stat_path(path).exists ? SymbolsState::not_matching : SymbolsState::absent, std::nullopt};
  }
  return load_symbol_file(path, sha256(image, image_length));
}

// The earlier report would otherwise be read as this crash's.
void write_report(const std::u16string& path, const std::string& text) {
  if (platform::write_whole_file(path, text)) return;
  platform::remove_file(path);
  std::fprintf(stderr, "devrunner: the crash report could not be written: %s\n", platform::to_utf8(path).c_str());
  std::fflush(stderr);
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
  facts.last_call = last_service_call();
  const SymbolFileLoad symbols = load_symbols(scene.container_folder + symbol_file_name, scene.image, scene.image_length);
  facts.symbols_state = symbols.state;
  facts.symbol_file = platform::to_utf8(symbol_file_name);
  if (symbols.table) facts.symbols = &*symbols.table;
  write_report(scene.report_folder + crash_report_name, crash_report_text(facts));
}
