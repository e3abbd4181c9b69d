#pragma once
// A power-cut sweep spread over machines: each runs one shard of it
// (SweepRequest::shard) and writes the shard's JSON; merging the JSON of all
// the shards gives the report of the sweep run whole.
//
// A shard's JSON is the sweep's (sweep_json) with two more members in front:
//   "shard": {"index", "count", "chosen_points"}, the last the number of cut
//            points of the whole sweep, all shards' together;
//   "sweep": {"container_sha256", "runner_sha256", "every", "sample", "seed",
//            "torn", "checks", "timeout"}: what must be the same in every shard of one
//            sweep, the container and the runner (the bytes, wherever they
//            lie) and the options that change the points or their verdicts.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "powercut_report.h"
#include "powercut_sweep.h"

namespace devkit {

// The "sweep" member for this request; reads the container and the runner,
// refused when either cannot be read.
nlohmann::ordered_json sweep_identity(const SweepRequest& request);

nlohmann::ordered_json shard_json(const SweepReport& report, const Shard& shard,
                                  const nlohmann::ordered_json& identity);

// The whole sweep's report from its shards' JSON files, its points in the
// order of the sweep run whole, its seconds the sum of the shards'. Refused,
// in one line, for a file that is not such a shard (one nested deeper than
// any shard is refused as it is parsed, before anything recurses on it), for
// shards of sweeps that differ (naming what differs), for a shard given twice
// and for missing shards (naming them), and for a shard whose points are not
// its share of those that the sweep's options choose (naming the file): too
// few or too many, beyond the sweep's write events, out of order, or not due
// where they stand. A torn point's description ("..., J of W bytes
// written") gives its store's width: a torn point at or beyond it, and one
// missing below it, is refused too.
SweepReport merge_shards(const std::vector<std::string>& files);

}  // namespace devkit
