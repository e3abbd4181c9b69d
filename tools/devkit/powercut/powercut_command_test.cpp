// devkit powercut merge as a script sees it: the sweep's verdict in an exit
// code of its own (3 bricked, 4 not reached), never one that a refusal (1)
// or a usage error (2) gives, and a report on standard output for every
// verdict and none for a refusal.
#include <gtest/gtest.h>

#include "devkit_program.h"
#include "exit_codes.h"
#include "external_tools.h"
#include "file_bytes.h"
#include "json_text.h"
#include "powercut_shards.h"

namespace {

using devkit::Outcome;

// Every event of a sweep of 3 write events, with these outcomes, as shard
// I of N: every N-th point from the I-th.
std::string shard_text(const std::vector<Outcome>& outcomes, std::uint32_t index = 0, std::uint32_t count = 1) {
  // Builds the report that a whole sweep would give, then cuts it down to one shard and writes it
  // with the program's own shard_json, so that the merge reads the real format.
  devkit::SweepReport sweep;
  sweep.write_events = static_cast<std::uint32_t>(outcomes.size());
  for (std::uint32_t event = 1; event <= outcomes.size(); ++event) {
    sweep.points.push_back({event, "a firmware store at container offset 0x1004", {outcomes[event - 1], "x"}});
  }
  // Taken before shard_of shortens the list, since it counts the whole sweep: with 3 outcomes and
  // shard 0 of 2, points 1 and 3 stay while chosen_points remains 3.
  sweep.chosen_points = sweep.points.size();
  sweep.points = devkit::shard_of(sweep.points, {index, count});
  // The merge works out the due points from these options: "every" 1 with "sample" 0 chooses each
  // event, which is what the list above holds. Other values would have the shard refused.
  const nlohmann::ordered_json identity = {{"container_sha256", std::string(64, 'a')},
                                           {"runner_sha256", std::string(64, 'b')},
                                           {"every", 1},
                                           {"sample", 0},
                                           {"seed", 1},
                                           {"torn", false},
                                           {"checks", nlohmann::ordered_json::array()},
                                           {"timeout", 10}};
  return devkit::json_text(devkit::shard_json(sweep, {index, count}, identity), 2);
}

TEST(PowercutCommand, AMergesVerdictHasAnExitCodeOfItsOwn) {
  const devkit::TempFolder folder;
  const std::string shard = (folder.path() / "shard-0.json").string();
  // The second case has both a crash and a point not reached, and pins down that bricking wins.
  // The last one has a point not reached among boots only.
  const struct {
    std::vector<Outcome> outcomes;
    int exit_code;
  } cases[] = {
      {{Outcome::boots, Outcome::boots, Outcome::boots}, devkit::exit_done},
      {{Outcome::boots, Outcome::crash, Outcome::not_reached}, devkit::exit_failed},
      {{Outcome::check_failed, Outcome::boots, Outcome::boots}, devkit::exit_failed},
      {{Outcome::refused, Outcome::boots, Outcome::boots}, devkit::exit_failed},
      {{Outcome::boots, Outcome::not_reached, Outcome::boots}, devkit::exit_inconclusive},
  };
  // Each case overwrites the same file and is merged twice, as a table and as JSON; the verdict
  // must not depend on the form, and the count of points must appear in both.
  for (const auto& c : cases) {
    const std::string text = shard_text(c.outcomes);
    devkit::write_file_bytes(shard, {text.begin(), text.end()});
    for (const bool json : {false, true}) {
      std::vector<std::string> command{"powercut", "merge", shard};
      if (json) command.push_back("--json");
      const devkit::ProgramRun run = devkit::run_devkit(command);
      EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
      EXPECT_NE(run.output.find(json ? "\"cut_points\": 3" : "3 cut points: "), std::string::npos) << run.output;
    }
  }
}

TEST(PowercutCommand, ARefusedMergeIsOneAndWritesNoReport) {
  const devkit::TempFolder folder;
  const std::string shard = (folder.path() / "shard-0.json").string();
  // Shard 0 of 2 holds points 1 and 3, and point 1 crashes. The merge must refuse for the missing
  // shard 1/2 and not report the crash as a verdict.
  const std::string text = shard_text({Outcome::crash, Outcome::boots, Outcome::boots}, 0, 2);
  devkit::write_file_bytes(shard, {text.begin(), text.end()});
  const devkit::ProgramRun missing = devkit::run_devkit({"powercut", "merge", shard});
  EXPECT_EQ(missing.exit_code, devkit::exit_refused) << "a bricking point in a set with a shard missing";
  EXPECT_NE(missing.errors.find("1/2 is missing"), std::string::npos) << missing.errors;
  EXPECT_EQ(missing.output, "");
  // A file that does not exist is a refusal as well, not a usage error, since the command line
  // itself is well formed.
  const devkit::ProgramRun absent = devkit::run_devkit({"powercut", "merge", (folder.path() / "none.json").string()});
  EXPECT_EQ(absent.exit_code, devkit::exit_refused) << absent.errors;
  EXPECT_EQ(devkit::run_devkit({"powercut", "merge", shard, "--no-such-option"}).exit_code, devkit::exit_usage);
}

}  // namespace
