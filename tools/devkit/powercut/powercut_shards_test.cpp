/*
 * Checks how a power-cut sweep is dealt out to shards and put together again. One invented sweep
 * of eight points, with options to match, is split by shards_of, written to files by the
 * ShardMerge fixture and given to merge_shards. One test compares the merged report with the sweep
 * run whole; further tests alter the report, the JSON or its bare text first and look for the
 * words of the refusal. The expected messages rest on the place of each point in torn_sweep and on
 * the options in identity() choosing just those points, so a change to one needs the others
 * changed with it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "external_tools.h"
#include "file_bytes.h"
#include "json_text.h"
#include "powercut_points.h"
#include "powercut_shards.h"
#include "refused.h"

namespace {

using devkit::Outcome;
using Json = nlohmann::ordered_json;

TEST(Shard, ParsesIndexBelowCountAndRefusesTheRest) {
  const struct {
    const char* text;
    std::uint32_t index, count;
  } good[] = {{"0/1", 0, 1}, {"3/4", 3, 4}, {"4294967294/4294967295", 4294967294U, 4294967295U}};
  // The last pair is the largest count that 32 bits hold, with the highest index below it.
  for (const auto& c : good) {
    const devkit::Shard shard = devkit::parse_shard(c.text);
    EXPECT_EQ(shard.index, c.index) << c.text;
    EXPECT_EQ(shard.count, c.count) << c.text;
  }
  // The index must be strictly below the count, which rules out 4/4 and 0/0, and the text must be
  // two plain decimal numbers and a slash with no sign, space or prefix. 4294967296 is one more
  // than 32 bits hold, so it must be refused and not wrap round to 0.
  for (const char* bad : {"4/4", "5/4", "0/0", "1", "1/", "/4", "-1/4", "+1/4", " 1/4", "1/4 ", "1/4/5", "0x1/4",
                          "a/4", "1/4294967296", ""}) {
    EXPECT_THROW(devkit::parse_shard(bad), devkit::Refused) << bad;
  }
}

TEST(Shard, TheSharesPartitionTheChosenPoints) {
  const std::vector<int> chosen{10, 20, 30, 40, 50, 60, 70};
  EXPECT_EQ(devkit::shard_of(chosen, {1, 3}), (std::vector<int>{20, 50}));
  EXPECT_EQ(devkit::shard_of(chosen, {0, 3}), (std::vector<int>{10, 40, 70}));
  EXPECT_EQ(devkit::shard_of(chosen, {0, 1}), chosen);
  EXPECT_EQ(devkit::shard_of(chosen, {8, 9}), std::vector<int>{});
  // With more shards than points, shards 0 to 6 hold one point each and shards 7 and 8 none.
  // shard_size must give the same numbers from the count alone.
  for (std::uint32_t index = 0; index < 9; ++index) {
    EXPECT_EQ(devkit::shard_size(chosen.size(), {index, 9}), devkit::shard_of(chosen, {index, 9}).size()) << index;
  }
}

// Every second of 9 write events and the torn points of event 7, a store of
// 4 bytes: 1, 3, 5, 7, 7:1, 7:2, 7:3, 9.
devkit::SweepReport torn_sweep() {
  const std::string store = "a firmware store at container offset 0x1008";
  devkit::SweepReport report;
  report.write_events = 9;
  // Tests reach into this list by position: event 7 uncut is at 3, so its cut after W bytes is at
  // 3 + W, and event 9 is last. The number after a verdict is the bytes written, left out for a
  // cut before the event.
  report.points = {{1, "a firmware store at container offset 0x1004", {Outcome::boots, ""}},
                   {3, "the runner's boot control write", {Outcome::check_failed, "nvol+0x0 is 0x1, not 0x0"}},
                   {5, "", {Outcome::not_reached, "the run ended of itself"}},
                   {7, store, {Outcome::boots, ""}},
                   {7, store + ", 1 of 4 bytes written", {Outcome::boots, ""}, 1},
                   {7, store + ", 2 of 4 bytes written", {Outcome::boots, ""}, 2},
                   {7, store + ", 3 of 4 bytes written", {Outcome::check_failed, "nvol+0x0 is 0x1, not 0x0"}, 3},
                   {9, "the extension of the container", {Outcome::crash, "the runner died of signal 11"}}};
  report.chosen_points = report.points.size();
  report.seconds = 3;
  return report;
}

// These options must choose the points of torn_sweep: every second of 9 events gives 1, 3, 5, 7
// and 9, and the torn points of event 7 add three, 8 in all. The merge checks the points against
// them.
Json identity() {
  return {{"container_sha256", std::string(64, 'a')},
          {"runner_sha256", std::string(64, 'b')},
          {"every", 2},
          {"sample", 0},
          {"seed", 1},
          {"torn", true},
          {"checks", {"nvol+0x0=0x00"}},
          {"timeout", 10}};
}

// The JSON that each of `count` shards of the sweep gives, as a shard run on
// a machine of its own writes it.
std::vector<Json> shards_of(const devkit::SweepReport& sweep, std::uint32_t count) {
  std::vector<Json> shards;
  for (std::uint32_t index = 0; index < count; ++index) {
    // The copy keeps write_events and chosen_points of the whole sweep, as the shard's JSON must
    // state them; only the points and the seconds become the shard's own.
    devkit::SweepReport shard = sweep;
    shard.points = devkit::shard_of(sweep.points, {index, count});
    shard.seconds = 1;
    shards.push_back(devkit::shard_json(shard, {index, count}, identity()));
  }
  return shards;
}

class ShardMerge : public ::testing::Test {
 protected:
  std::vector<std::string> write(const std::vector<Json>& shards) {
    std::vector<std::string> texts;
    for (const Json& shard : shards) texts.push_back(devkit::json_text(shard, 2));
    return write(texts);
  }
  std::vector<std::string> write(const std::vector<std::string>& texts) {
    std::vector<std::string> files;
    for (const std::string& text : texts) {
      // The number is the place in the list, not the shard's index, so a swapped or repeated shard
      // gets the name of its new place. Later calls in a test use the same names again; only the
      // files returned are merged.
      files.push_back((folder_.path() / ("shard" + std::to_string(files.size()) + ".json")).string());
      devkit::write_file_bytes(files.back(), {text.begin(), text.end()});
    }
    return files;
  }

  devkit::TempFolder folder_;
};

TEST_F(ShardMerge, GivesTheSweepRunWhole) {
  const devkit::SweepReport sweep = torn_sweep();
  // One shard is the sweep whole, and eight shards hold one point each. In between, the torn
  // points of event 7 lie in different files, so the merge must interleave them again.
  for (const std::uint32_t count : {1U, 2U, 3U, 8U}) {
    std::vector<Json> shards = shards_of(sweep, count);
    std::swap(shards.front(), shards.back());  // in any order
    devkit::SweepReport merged = devkit::merge_shards(write(shards));
    EXPECT_EQ(merged.seconds, count) << "the sum of the shards' times";
    // The JSON carries the seconds, and the sum equals the sweep's 3 only for three shards, so the
    // time is put back before the reports are compared.
    merged.seconds = sweep.seconds;
    EXPECT_EQ(devkit::sweep_table(merged), devkit::sweep_table(sweep)) << count << " shards";
    EXPECT_EQ(devkit::sweep_json(merged), devkit::sweep_json(sweep)) << count << " shards";
    EXPECT_EQ(devkit::sweep_exit_code(merged), devkit::sweep_exit_code(sweep));
  }
}

TEST_F(ShardMerge, RefusesShardsThatDoNotMakeOneWholeSweep) {
  using Change = std::function<void(std::vector<Json>&)>;
  const struct {
    const char* what;
    Change change;
    // A part of the expected message, enough to show that the intended rule refused the shards and
    // not another one.
    const char* refusal;
  } cases[] = {
      {"another container", [](auto& s) { s[2]["sweep"]["container_sha256"] = std::string(64, 'c'); },
       "shard2.json is not a shard of the sweep of "},
      {"another runner", [](auto& s) { s[1]["sweep"]["runner_sha256"] = std::string(64, 'c'); },
       "shard0.json: its runner's SHA-256 is \"ccc"},
      {"another --every", [](auto& s) { s[1]["sweep"]["every"] = 3; }, "its --every is 3, not 2"},
      {"another --check", [](auto& s) { s[1]["sweep"]["checks"] = Json::array(); }, "--check"},
      {"another --timeout", [](auto& s) { s[1]["sweep"]["timeout"] = 5; }, "--timeout"},
      {"another --torn", [](auto& s) { s[1]["sweep"]["torn"] = false; }, "its --torn is false, not true"},
      {"another count", [](auto& s) { s[1]["write_events"] = 8; }, "count of write events"},
      {"N disagreeing", [](auto& s) { s[1]["shard"]["count"] = 4; }, "its number of shards is 4, not 3"},
      {"a missing shard", [](auto& s) { s.erase(s.begin() + 1); }, "shard 1/3 is missing"},
      {"missing shards", [](auto& s) { s.resize(1); }, "shards 1/3, 2/3 are missing"},
      {"a shard twice", [](auto& s) { s.push_back(s[1]); }, "shard3.json are both shard 1/3"},
      {"a point lost", [](auto& s) { s[0]["points"].erase(1); },
       "shard0.json: shard 0/3 holds 2 cut points, not the 3 of its share of the sweep's 8"},
      {"an index beyond N", [](auto& s) { s[1]["shard"]["index"] = 3; }, "\"index\" is not a whole number from 0 to 2"},
      {"no identity", [](auto& s) { s[1].erase("sweep"); }, "shard1.json: not a shard"},
      {"an unknown outcome", [](auto& s) { s[1]["points"][0]["outcome"] = "fine"; }, "no outcome \"fine\""},
      {"an unknown outcome of two lines", [](auto& s) { s[1]["points"][0]["outcome"] = "fi\nne"; },
       "no outcome \"fi\\nne\""},
      {"a point beyond the write events", [](auto& s) { s[1]["points"][2]["cut"] = 10; },
       "shard1.json: cut point 10 is not one of the sweep's 9 write events"},
      {"a cut before no write event", [](auto& s) { s[1]["points"][0]["cut"] = 0; },
       "shard1.json: cut point 0 is not one of the sweep's 9 write events"},
      {"points out of order", [](auto& s) { std::swap(s[1]["points"][0], s[1]["points"][1]); },
       "shard1.json: its cut points are out of order: 3 after 7:1"},
      {"a point outside the share", [](auto& s) { s[2]["points"][0]["cut"] = 4; },
       "shard2.json: cut point 4 is not in shard 2/3's share of the sweep"},
      {"a torn point that is not due", [](auto& s) { s[1]["points"][1]["written"] = 2; },
       "shard1.json: cut point 7:2 is not in shard 1/3's share of the sweep"},
      {"a torn point of a sweep without", [](auto& s) { for (Json& shard : s) shard["sweep"]["torn"] = false; },
       "shard0.json: its sweep has 8 cut points, where its options choose 5 of 9 write events"},
      {"the points of another --every",
       [](auto& s) { for (Json& shard : s) shard["sweep"]["every"] = 3; },
       "shard1.json: cut point 3 is not in shard 1/3's share of the sweep"},
      {"an --every of 0", [](auto& s) { s[1]["sweep"]["every"] = 0; }, "shard1.json: not a shard"},
      {"a negative cut", [](auto& s) { s[1]["points"][0]["cut"] = -1; }, "\"cut\" is not a whole number"},
      {"a torn store's bytes not counted", [](auto& s) { s[0]["points"][1]["written"] = "2"; },
       "\"written\" is not a whole number"},
  };
  for (const auto& c : cases) {
    // Built anew so that no change carries over to the next case. Three shards hold: shard 0 the
    // points 1, 7 and 7:3; shard 1 the points 3, 7:1 and 9; shard 2 the points 5 and 7:2. The
    // indices in the changes above count within these.
    std::vector<Json> shards = shards_of(torn_sweep(), 3);
    c.change(shards);
    try {
      devkit::merge_shards(write(shards));
      // Reached only when nothing was thrown. It records a failure without ending the test, so the
      // remaining cases still run.
      ADD_FAILURE() << c.what << ": merged";
    } catch (const devkit::Refused& refusal) {
      const std::string refused = refusal.what();
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << c.what << ": " << refused;
      // Text taken from a shard can hold a line break, as the outcome "fi\nne" does; the refusal
      // must escape it to stay on one line.
      EXPECT_EQ(refused.find('\n'), std::string::npos) << c.what << ": not one line";
    }
  }
  // JSON that breaks off inside a string must come out as Refused too, not as the parser's own
  // exception.
  const std::string not_json = (folder_.path() / "log.txt").string();
  devkit::write_file_bytes(not_json, {'{', '"'});
  EXPECT_THROW(devkit::merge_shards({not_json}), devkit::Refused);
}

// The store of event 7 is 4 bytes wide, as its torn points say: a sweep
// cuts it after 1, 2 and 3 bytes, no more and no fewer.
TEST_F(ShardMerge, RefusesTornPointsThatTheStoresWidthDoesNotGive) {
  const std::string store = "a firmware store at container offset 0x1008";
  using Points = std::vector<devkit::PointResult>;
  // Makes a torn point whose description and written count agree; the width is free, so a case can
  // claim a store of another size.
  const auto torn = [&](std::uint32_t written, std::uint32_t width, std::uint32_t event = 7) {
    return devkit::PointResult{event, store + ", " + std::to_string(written) + " of " + std::to_string(width) +
                                          " bytes written", {Outcome::boots, ""}, written};
  };
  const struct {
    const char* what;
    std::function<void(Points&)> change;
    const char* refusal;
  } cases[] = {
      {"cuts beyond the store's bytes",
       [&](Points& p) {
         // Each goes in at 3 + written, so 7:4 to 7:8 follow 7:3 in order and stand before event
         // 9. Order and count are then right, and only the width of 4 speaks against them.
         for (std::uint32_t written = 4; written <= 8; ++written) p.insert(p.begin() + 3 + written, torn(written, 4));
       },
       "cut point 7:4 is not in its store of 4 bytes"},
      {"the last torn point dropped", [](Points& p) { p.erase(p.begin() + 6); },
       "lacks cut point 7:3 of its share of the sweep: its store of 4 bytes"},
      {"the sweep's last torn point dropped",
       [&](Points& p) {
         // Event 9 becomes a store of 3 bytes with only 9:1 after it. The missing 9:2 would have
         // been the last point of all, so no later point shows the gap.
         p.back().what = store;
         p.push_back(torn(1, 3, 9));
       },
       "lacks cut point 9:2"},
      {"another width", [&](Points& p) { p[5] = torn(2, 5); }, "cut point 7:2 does not say how many bytes of its store of 4"},
      {"another point's words", [&](Points& p) { p[5].what = torn(3, 4).what; }, "cut point 7:2 does not say"},
  };
  for (const auto& c : cases) {
    // In one shard the torn points of event 7 share a file; in three, each lies in a file of its
    // own, and the width must be held against all of them.
    for (const std::uint32_t count : {1U, 3U}) {
      devkit::SweepReport sweep = torn_sweep();
      c.change(sweep.points);
      // Keeps the stated total in step with the altered list; otherwise the shares would be
      // refused for their number before the width mattered.
      sweep.chosen_points = sweep.points.size();
      try {
        devkit::merge_shards(write(shards_of(sweep, count)));
        ADD_FAILURE() << c.what << " in " << count << " shards: merged";
      } catch (const devkit::Refused& refusal) {
        EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << c.what << ": " << refusal.what();
      }
    }
  }
  // A torn point that was not reached says nothing of its store; the others still do.
  devkit::SweepReport sweep = torn_sweep();
  // Position 5 is 7:2. Its empty description gives no width, but 7:1 and 7:3 still say 4 bytes, so
  // the merge has what it needs.
  sweep.points[5] = {7, "", {Outcome::not_reached, "the run ended of itself"}, 2};
  EXPECT_NO_THROW(devkit::merge_shards(write(shards_of(sweep, 3))));
}

// nlohmann's comparisons and dump recurse: a member nested 60,000 levels
// deep, in shards that differ at its bottom, is refused as it is parsed,
// before anything recurses on it.
TEST_F(ShardMerge, RefusesAMemberNestedDeeperThanAnyShard) {
  std::vector<std::string> texts;
  for (const Json& shard : shards_of(torn_sweep(), 2)) {
    // Ends in 0x00 for the first shard and 0x01 for the second, so a comparison of the two would
    // have to go down through all the levels to find the difference.
    const std::string bottom = "\"nvol+0x0=0x0" + std::to_string(texts.size()) + "\"";
    const std::string deep = std::string(60000, '[') + bottom + std::string(60000, ']');
    // The depth is spliced into the text, as dumping a value nested so deep would itself recurse.
    // The default form without indentation is needed: spread over lines, the checks would not be
    // found, and replace would throw.
    std::string text = devkit::json_text(shard);
    const std::string checks = "[\"nvol+0x0=0x00\"]";
    texts.push_back(text.replace(text.find(checks), checks.size(), deep));
  }
  try {
    devkit::merge_shards(write(texts));
    ADD_FAILURE() << "merged";
  } catch (const devkit::Refused& refusal) {
    const std::string refused = refusal.what();
    EXPECT_NE(refused.find("shard0.json: not a shard of `devkit powercut --shard I/N --json` (nested deeper than 8 "
                           "levels)"),
              std::string::npos)
        << refused.substr(0, 200);
  }
}

}  // namespace
