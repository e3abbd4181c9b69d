/*
 * Derives the verdict, the counts and the two printed forms of a sweep from its list of points.
 * Nothing is cached in the report: each count is taken from the points when it is asked for, so a
 * merged report works just as a fresh one does. The table is built in two passes, widths first and
 * lines after. The JSON form is also what shards are stored in and read back from, so its member
 * names and its omissions matter to the merge.
 */
#include "powercut_report.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace devkit {
namespace {

std::size_t count_of(const SweepReport& report, Outcome outcome) {
  return static_cast<std::size_t>(std::count_if(report.points.begin(), report.points.end(),
                                                [&](const PointResult& point) { return point.verdict.outcome == outcome; }));
}

double rate(const SweepReport& report) {
  // A report with no time, such as an untouched one, has rate 0 and avoids a division by zero.
  return report.seconds > 0 ? static_cast<double>(report.points.size()) / report.seconds : 0;
}

using Row = std::array<std::string, 5>;
using Widths = std::array<std::size_t, 5>;

// The columns two spaces apart, the last one as it is.
std::string table_line(const Row& row, const Widths& widths) {
  std::string line;
  // The last column gets no padding. Each width must be at least the size of its cell, or the
  // unsigned subtraction would wrap; sweep_table ensures this by measuring the very rows it
  // prints. A cell "12" in a column 5 wide is followed by 5 spaces.
  for (std::size_t column = 0; column + 1 < row.size(); ++column) {
    line += row[column] + std::string(widths[column] - row[column].size() + 2, ' ');
  }
  // With an empty detail the padding of the column before would end the line, so trailing spaces
  // are removed.
  line += row.back();
  while (line.ends_with(' ')) line.pop_back();
  return line + "\n";
}

}  // namespace

bool bricks_device(const SweepReport& report) {
  return std::any_of(report.points.begin(), report.points.end(), [](const PointResult& point) {
    return point.verdict.outcome != Outcome::boots && point.verdict.outcome != Outcome::not_reached;
  });
}

int sweep_exit_code(const SweepReport& report) {
  // Bricking is tested first, so a sweep with both kinds of trouble reports the one that concerns
  // the device.
  if (bricks_device(report)) return sweep_bricked;
  return count_of(report, Outcome::not_reached) == 0 ? sweep_all_boot : sweep_not_repeated;
}

std::string sweep_summary(const SweepReport& report) {
  std::string summary = std::to_string(report.points.size()) + " cut points: " +
                        std::to_string(count_of(report, Outcome::boots)) + " boot, " +
                        std::to_string(count_of(report, Outcome::check_failed)) + " fail their check, " +
                        std::to_string(count_of(report, Outcome::refused)) + " refused, " +
                        std::to_string(count_of(report, Outcome::crash)) + " crash";
  if (const std::size_t not_reached = count_of(report, Outcome::not_reached)) {
    summary += ", " + std::to_string(not_reached) + " not reached";
  }
  char rate_text[48];
  // snprintf cuts a text that does not fit the buffer instead of writing past it.
  std::snprintf(rate_text, sizeof rate_text, " (%.1f cut points/s)", rate(report));
  return summary + rate_text;
}

std::string sweep_table(const SweepReport& report) {
  // The header is an ordinary first row, so that its titles count towards the widths too.
  std::vector<Row> rows{{"cut", "what was cut", "in the firmware's words", "outcome", "detail"}};
  for (const PointResult& point : report.points) {
    rows.push_back({cut_point_name({point.cut, point.written}), point.what, point.words.text,
                    outcome_name(point.verdict.outcome), point.verdict.detail});
  }
  Widths widths{};
  for (const Row& row : rows) {
    // Widths are in bytes, so text beyond ASCII may be padded too little.
    for (std::size_t column = 0; column < row.size(); ++column) widths[column] = std::max(widths[column], row[column].size());
  }
  std::string table;
  for (const Row& row : rows) table += table_line(row, widths);
  return table + sweep_summary(report) + "\n";
}

nlohmann::ordered_json sweep_json(const SweepReport& report) {
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (const PointResult& point : report.points) {
    nlohmann::ordered_json json = {{"cut", point.cut}};
    // Left out for a cut before the event; read_point takes a missing "written" as 0, so the two
    // forms match.
    if (point.written != 0) json["written"] = point.written;
    json["what"] = point.what;
    json["outcome"] = outcome_name(point.verdict.outcome);
    json["detail"] = point.verdict.detail;
    json["firmware_words"] = point.words.text;
    // The pairs hold pointers, so the strings are copied only when they are written. An empty one
    // means unknown and its member is omitted.
    for (const auto& [key, value] : {std::pair{"place", &point.words.place}, std::pair{"code", &point.words.code},
                                     std::pair{"function", &point.words.function},
                                     std::pair{"source", &point.words.source}}) {
      if (!value->empty()) json[key] = *value;
    }
    points.push_back(json);
  }
  return {{"write_events", report.write_events},
          {"points", points},
          {"summary",
           {{"cut_points", report.points.size()},
            {"boots", count_of(report, Outcome::boots)},
            {"check_failed", count_of(report, Outcome::check_failed)},
            {"refused", count_of(report, Outcome::refused)},
            {"crash", count_of(report, Outcome::crash)},
            {"not_reached", count_of(report, Outcome::not_reached)},
            {"seconds", report.seconds},
            {"cut_points_per_second", rate(report)}}}};
}

}  // namespace devkit
