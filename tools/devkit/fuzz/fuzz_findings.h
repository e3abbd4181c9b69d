#pragma once
// What devkit fuzz tells of afl-fuzz's findings: each crashing or hanging
// input replayed once on the Linux runner, placed by the crash report that
// the replay wrote (its "where", the host service's caller for the runner's
// error from a host service), named from device.sym, and grouped by place, so
// that a hundred inputs that reach one fault are one line of the report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "symbol_file.h"

namespace devkit {

// Where a replay ended, as far as it is known.
struct FindingPlace {
  std::string what;      // the crash report's "what", or how the replay ended without one
  std::string address;   // "code+0x1c", "libc.so.6+0x…", "runner+0x…"; empty when none
  std::string function;  // from the symbol table, for an address in the firmware's areas
  std::string file;
  std::uint32_t line = 0;
  std::string source;    // that line of the source file, where it can be read
  bool operator==(const FindingPlace&) const = default;
};

// The place in a crash report's text, named from `table` (none: no names).
FindingPlace crash_report_place(std::string_view report, const SymbolTable* table);

// The text of line `line` of the source file `file`, its indentation
// removed; empty where the file cannot be read, is no regular file, is
// larger than max_source_size bytes or has no such line.
inline constexpr std::uintmax_t max_source_size = 16u << 20;
std::string source_line(const std::string& file, std::uint32_t line);

// Places that are one group: the same function and line, else the same
// address, else the same "what".
std::string place_key(const FindingPlace& place);
// "broken_handler at fuzz-demo/fuzz_demo.c:33 (code+0x5a)", as much as is known.
std::string place_text(const FindingPlace& place);

enum class FindingKind { crash, hang };
const char* finding_kind_name(FindingKind kind);  // "crash", "hang"

struct Finding {
  std::string input;  // the input file, as the report names it
  FindingKind kind = FindingKind::crash;
  FindingPlace place;
};

struct FindingGroup {
  FindingPlace place;
  std::vector<Finding> findings;  // in the order given
  std::string reproduction;       // the folder with its reproducing container; empty when none was made
  std::string reproduction_note;  // how to run it, when a plain boot does not (a power cut first)
};

// Groups by place_key, in the order of each group's first finding.
std::vector<FindingGroup> group_findings(const std::vector<Finding>& findings);

struct FuzzReport {
  std::string out;  // the fuzz folder
  bool blind = false;
  std::vector<FindingGroup> groups;
};

std::string report_text(const FuzzReport& report);
nlohmann::ordered_json report_json(const FuzzReport& report);

}  // namespace devkit
