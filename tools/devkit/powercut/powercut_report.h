#pragma once
// A power-cut sweep's findings and their two forms: a table with a summary
// line for people, a JSON document for scripts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "firmware_words.h"
#include "powercut_verdict.h"

namespace devkit {

struct PointResult {
  std::uint32_t cut = 0;  // the write event the power was cut before, or in
  std::string what;       // the runner's words for that cut
  Verdict verdict;        // on the boot after the cut
  std::uint32_t written = 0;  // a torn store's bytes written; 0: cut before the event
  FirmwareWords words{};      // the same cut in the firmware's words
};

struct SweepReport {
  std::uint32_t write_events = 0;  // of the uninterrupted run
  std::vector<PointResult> points;
  std::size_t chosen_points = 0;  // of the whole sweep: more than `points` in a shard of it
  double seconds = 0;  // the cut points' runs, the recording run not included
};

// True when any cut point leaves a device that does not boot; a point not
// reached says nothing about the device.
bool bricks_device(const SweepReport& report);

// devkit powercut's exit code, one of devkit's verdicts (exit_codes.h):
// bricked wins over not reached.
inline constexpr int sweep_all_boot = exit_done;
inline constexpr int sweep_bricked = exit_failed;  // some cut point leaves a device that does not boot
// Some cut points were not reached, none bricks the device: the runs did
// not repeat themselves.
inline constexpr int sweep_not_repeated = exit_inconclusive;
int sweep_exit_code(const SweepReport& report);

// "N cut points: A boot, B fail their check, C refused, D crash (R cut points/s)",
// with the points not reached, if any, before the rate.
std::string sweep_summary(const SweepReport& report);

// One row per cut point (cut, what was cut, in the firmware's words,
// outcome, detail) under a header, then the summary line; a torn store's cut
// is "K:J".
std::string sweep_table(const SweepReport& report);

// {"write_events", "points": [{"cut", "what", "outcome", "detail",
//  "firmware_words", "place", "code", "function", "source"}...],
// a torn store's point with "written" (J) after its "cut", and the last four
// of a point only where known (firmware_words.h),
//  "summary": {"cut_points", "boots", "check_failed", "refused", "crash",
//              "not_reached", "seconds", "cut_points_per_second"}}
nlohmann::ordered_json sweep_json(const SweepReport& report);

}  // namespace devkit
