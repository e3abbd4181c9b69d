#include "fuzz_findings.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "hex_text.h"

namespace devkit {
namespace {

// The rest of the line that begins with `label`, or nothing.
std::string_view line_after(std::string_view text, std::string_view label) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(label)) return line.substr(label.size());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

void name_from_table(FindingPlace& place, const SymbolTable& table) {
  const std::size_t plus = place.address.find('+');
  if (plus == std::string::npos) return;
  const std::optional<DeviceArea> area = device_area_named(std::string_view(place.address).substr(0, plus));
  const std::optional<std::uint32_t> offset = hex_value(std::string_view(place.address).substr(plus + 1));
  if (!area || !offset) return;
  const SourcePlace source = source_place(table, *area, *offset);
  place.function = source.symbol;
  if (source.line != 0) {
    place.file = source.file;
    place.line = source.line;
  }
}

std::size_t count_of(const FindingGroup& group, FindingKind kind) {
  std::size_t count = 0;
  for (const Finding& finding : group.findings) count += finding.kind == kind ? 1 : 0;
  return count;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "crash", "hang", or "crash and hang" for a place that both reach.
std::string group_kind(const FindingGroup& group) {
  const std::size_t crashes = count_of(group, FindingKind::crash);
  const std::size_t hangs = count_of(group, FindingKind::hang);
  if (crashes != 0 && hangs != 0) return "crash and hang";
  return hangs != 0 ? "hang" : "crash";
}

nlohmann::ordered_json place_json(const FindingPlace& place) {
  nlohmann::ordered_json j;
  j["what"] = place.what;
  j["address"] = place.address;
  j["function"] = place.function;
  j["file"] = place.file;
  j["line"] = place.line;
  j["source"] = place.source;
  return j;
}

}  // namespace

FindingPlace crash_report_place(std::string_view report, const SymbolTable* table) {
  FindingPlace place;
  place.what = std::string(line_after(report, "what: "));
  std::string_view where = line_after(report, "where: ");
  if (where.starts_with("in the runner, in the host service")) {
    const std::string_view call = line_after(report, "last host service: ");
    const std::size_t from = call.find(" called from ");
    where = from == std::string_view::npos ? std::string_view{} : call.substr(from + 13);
  }
  place.address = std::string(first_word(where));
  if (table != nullptr) name_from_table(place, *table);
  return place;
}

std::string source_line(const std::string& file, std::uint32_t line) {
  std::error_code error;
  if (file.empty() || line == 0 || !std::filesystem::is_regular_file(file, error) ||
      std::filesystem::file_size(file, error) > max_source_size || error) {
    return "";
  }
  std::ifstream in(file, std::ios::binary);
  std::string text;
  for (std::uint32_t i = 0; i < line; ++i) {
    if (!std::getline(in, text)) return "";
  }
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  text = text.substr(start);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one line of the report, whatever the file holds
  }
  return text;
}

std::string place_key(const FindingPlace& place) {
  if (!place.function.empty() || place.line != 0) {
    return place.function + "@" + place.file + ":" + std::to_string(place.line);
  }
  if (!place.address.empty()) return place.address;
  return "?" + place.what;
}

std::string place_text(const FindingPlace& place) {
  std::string text = place.function;
  if (place.line != 0) text += (text.empty() ? "" : " ") + std::string("at ") + place.file + ":" + std::to_string(place.line);
  if (!place.address.empty()) text += text.empty() ? place.address : " (" + place.address + ")";
  return text.empty() ? place.what : text;
}

const char* finding_kind_name(FindingKind kind) { return kind == FindingKind::hang ? "hang" : "crash"; }

std::vector<FindingGroup> group_findings(const std::vector<Finding>& findings) {
  std::vector<FindingGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const Finding& finding : findings) {
    const auto [at, added] = index.try_emplace(place_key(finding.place), groups.size());
    if (added) groups.push_back({finding.place, {}, "", ""});
    groups[at->second].findings.push_back(finding);
  }
  return groups;
}

std::string report_text(const FuzzReport& report) {
  std::size_t crashes = 0, hangs = 0;
  for (const FindingGroup& group : report.groups) {
    crashes += count_of(group, FindingKind::crash);
    hangs += count_of(group, FindingKind::hang);
  }
  std::string text = "devkit fuzz: " + counted(crashes, "crash", "crashes") + ", " + counted(hangs, "hang", "hangs");
  text += report.groups.empty() ? "" : " in " + counted(report.groups.size(), "place", "places");
  text += " (" + report.out + ")\n";
  if (report.blind) text += "  fuzzed blind: the firmware imports no __sanitizer_cov_trace_pc (build it with FUZZ)\n";
  for (std::size_t i = 0; i < report.groups.size(); ++i) {
    const FindingGroup& group = report.groups[i];
    text += std::to_string(i + 1) + ". " + group_kind(group) + ": " + place_text(group.place) + "\n";
    if (!group.place.source.empty()) text += "   source: " + group.place.source + "\n";
    if (!group.place.what.empty()) text += "   what: " + group.place.what + "\n";
    text += "   inputs: " + std::to_string(group.findings.size()) + ", the first " + group.findings.front().input + "\n";
    if (!group.reproduction.empty()) {
      text += "   reproduced by: " + group.reproduction + "/device.bin";
      text += group.reproduction_note.empty() ? "\n" : " (" + group.reproduction_note + ")\n";
    }
  }
  return text;
}

nlohmann::ordered_json report_json(const FuzzReport& report) {
  nlohmann::ordered_json j;
  j["out"] = report.out;
  j["blind"] = report.blind;
  j["groups"] = nlohmann::ordered_json::array();
  for (const FindingGroup& group : report.groups) {
    nlohmann::ordered_json g;
    g["kind"] = group_kind(group);
    g["place"] = place_json(group.place);
    g["reproduction"] = group.reproduction;
    g["reproduction_note"] = group.reproduction_note;
    g["inputs"] = nlohmann::ordered_json::array();
    for (const Finding& finding : group.findings) {
      g["inputs"].push_back({{"input", finding.input}, {"kind", finding_kind_name(finding.kind)}});
    }
    j["groups"].push_back(std::move(g));
  }
  return j;
}

}  // namespace devkit
