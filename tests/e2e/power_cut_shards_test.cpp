// A power-cut sweep run in shards, as on machines of their own, and merged
// gives the report of the sweep run whole, torn stores included, for both
// counter firmwares: the naive one, which some cut points brick, and the
// careful one, which none do.
#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "firmware_fixture.h"
#include "powercut_shards.h"
#include "powercut_sweep.h"

namespace {

class PowerCutShards : public e2e::Firmware {
 protected:
  // Each shard's JSON in a file of its own, as each machine writes it.
  std::vector<std::string> sweep_in_shards(devkit::SweepRequest request, std::uint32_t count) {
    std::vector<std::string> files;
    for (request.shard = {0, count}; request.shard.index < count; ++request.shard.index) {
      const std::string json =
          devkit::shard_json(devkit::run_sweep(request, {}), request.shard, devkit::sweep_identity(request)).dump();
      files.push_back((folder() / ("shard" + std::to_string(request.shard.index) + ".json")).string());
      devkit::write_file_bytes(files.back(), {json.begin(), json.end()});
    }
    return files;
  }
};

TEST_F(PowerCutShards, MergedShardsGiveTheWholeSweep) {
  devkit::SweepRequest request;
  request.runner = runner_command().runner.string();
  request.launcher = runner_command().launcher;
  request.jobs = 2;
  request.choice.torn = true;
  for (const char* firmware : {"container.counter-naive", "container.counter-careful"}) {
    request.container = e2e::firmware_result(firmware).string();
    const devkit::SweepReport whole = devkit::run_sweep(request, {});
    devkit::SweepReport merged = devkit::merge_shards(sweep_in_shards(request, 3));
    merged.seconds = whole.seconds;
    EXPECT_EQ(devkit::sweep_table(merged), devkit::sweep_table(whole)) << firmware;
    EXPECT_EQ(devkit::sweep_json(merged), devkit::sweep_json(whole)) << firmware;
    EXPECT_EQ(devkit::sweep_exit_code(merged), devkit::sweep_exit_code(whole)) << firmware;
  }
}

}  // namespace
