/*
 * Checks devkit's power-cut sweep from its parts up to whole sweeps. The first tests feed plain
 * values to the functions that choose cut points, check container bytes, read a runner's output,
 * judge how a run ended and write the report, mostly as tables of input and expected result. The
 * last group calls run_sweep with small shell scripts in the runner's place, so that real
 * processes pass through those same steps and the outcome of each cut is known beforehand. These
 * share a fixture that prepares a runner, a container and a request, which a test must change
 * before it calls sweep().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "file_bytes.h"
#include "json_text.h"
#include "nvol_check.h"
#include "powercut_points.h"
#include "powercut_report.h"
#include "powercut_shards.h"
#include "powercut_sweep.h"
#include "powercut_verdict.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;
using devkit::CutChoice;
using devkit::Outcome;
using devkit::RunnerEnd;
using Points = std::vector<std::uint32_t>;

// A choice is written {every, sample, seed}, and a sample of 0 means no sampling. The points start
// at 1 and go up by `every`, and the last event is added when the steps miss it: 5 events by 3
// give 1 and 4, then 5. By 2 the steps end on 5 themselves, and it must not appear twice.
TEST(CutPoints, AllEveryKthAndTheLast) {
  const struct {
    std::uint32_t events;
    CutChoice choice;
    Points expected;
  } cases[] = {
      {5, {}, {1, 2, 3, 4, 5}},
      {5, {2, 0, 1}, {1, 3, 5}},
      {5, {3, 0, 1}, {1, 4, 5}},
      {5, {10, 0, 1}, {1, 5}},
      {1, {3, 0, 1}, {1}},
      {0, {}, {}},
      {4, {1, 9, 1}, {1, 2, 3, 4}},  // a sample of more than there are takes them all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devkit::choose_cut_points(c.events, c.choice), c.expected)
        << c.events << " events, every " << c.choice.every << ", sample " << c.choice.sample;
    // The count must agree with the length of the list for the same choice, also with no events
    // and with a sample larger than the events.
    EXPECT_EQ(devkit::chosen_count(c.events, c.choice), c.expected.size())
        << c.events << " events, every " << c.choice.every << ", sample " << c.choice.sample;
  }
  EXPECT_EQ(devkit::chosen_count(1000, {1, 50, 7}), 50u);
  // Only 1 and the last event are chosen here. The step after 1 would be 4294967296, which wraps
  // to 0 in 32 bits, so the arithmetic has to stand up to the largest event count.
  EXPECT_EQ(devkit::chosen_count(4294967295U, {4294967295U, 0, 1}), 2u);
}

TEST(CutPoints, ASampleIsDistinctSortedInRangeAndFollowsTheSeed) {
  const Points sample = devkit::choose_cut_points(1000, {1, 50, 7});
  ASSERT_EQ(sample.size(), 50u);
  EXPECT_GE(sample.front(), 1u);
  EXPECT_LE(sample.back(), 1000u);
  // The search looks for a neighbour pair whose left value is not smaller than the right one.
  // Finding none proves strictly ascending order, which means sorted and without duplicates at
  // once; the checks of the first and last value then bound all those between.
  EXPECT_TRUE(std::adjacent_find(sample.begin(), sample.end(), std::greater_equal<>()) == sample.end());
  EXPECT_EQ(devkit::choose_cut_points(1000, {1, 50, 7}), sample);
  // Two seeds may in principle draw the same sample, so this holds for 7 and 8 as drawn now and is
  // no rule for any pair of seeds.
  EXPECT_NE(devkit::choose_cut_points(1000, {1, 50, 8}), sample);
  // Every seed draws the same number of distinct points, even from few.
  for (std::uint64_t seed = 0; seed < 20; ++seed) EXPECT_EQ(devkit::choose_cut_points(6, {1, 5, seed}).size(), 5u);
}

// A torn store's points follow its cut before it, one per byte count short
// of its width; other events and stores of unknown width have none.
TEST(CutPoints, TornStoresAddAPointPerByteShortOfTheirWidth) {
  using devkit::CutPoint;
  // Entry i is the width of event i + 1, and 0 stands for no store or an unknown width. Event 2 is
  // thus a store of 4 bytes and event 5 one of 2.
  const std::vector<std::uint32_t> widths = {0, 4, 1, 0, 2};
  // Without torn stores the widths play no part, and each event gives just its cut before, written
  // as 0 bytes.
  EXPECT_EQ(devkit::cut_points_of({1, 2, 3, 4, 5}, widths, false),
            (std::vector<CutPoint>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
  // Event 2 can stop after 1, 2 or 3 of its 4 bytes; all 4 would be a complete store. Event 9 lies
  // past the end of the widths and must count as unknown rather than be looked up.
  EXPECT_EQ(devkit::cut_points_of({2, 5, 9}, widths, true),
            (std::vector<CutPoint>{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {5, 0}, {5, 1}, {9, 0}}));
  EXPECT_EQ(devkit::cut_point_name({21, 0}), "21");
  // The fake runner below takes the same form, event:bytes, in DEVRUNNER_POWER_CUT, so this text
  // is more than a label for the table.
  EXPECT_EQ(devkit::cut_point_name({21, 3}), "21:3");
}

TEST(NvolCheck, ParsesDecimalAndHexOffsetsAndByteValues) {
  const devkit::NvolCheck hex = devkit::parse_nvol_check("nvol+0x1F=0xa5");
  EXPECT_EQ(hex.offset, 0x1Fu);
  EXPECT_EQ(hex.value, 0xA5);
  const devkit::NvolCheck decimal = devkit::parse_nvol_check("nvol+40=255");
  EXPECT_EQ(decimal.offset, 40u);
  EXPECT_EQ(decimal.value, 255);
  // Each entry breaks one rule: no value, another area, an empty offset or value, a value over
  // 255, 0x without digits, a sign, a stray letter after hex digits, an offset of 2^32, and a
  // space. The whole text has to match, since a prefix that parses is not enough.
  for (const char* bad : {"nvol+0x10", "data+1=2", "nvol+=1", "nvol+1=", "nvol+1=256", "nvol+0x=1", "nvol+-1=1",
                          "nvol+1=0x1g", "nvol+4294967296=1", "nvol+1 =2"}) {
    EXPECT_THROW(devkit::parse_nvol_check(bad), devkit::Refused) << bad;
  }
}

// 0x60 bytes whose map puts the non-volatile area at 0x40.
std::vector<std::uint8_t> container_with_nvol() {
  // With the area at 0x40 and the end at 0x60, the valid offsets are nvol+0x0 to nvol+0x1f.
  std::vector<std::uint8_t> container(0x60, 0);
  container[36] = 0x40;  // map word 5, little-endian
  // This is nvol+1, while nvol+0 stays 0; the tests below count on both values.
  container[0x41] = 0x5A;
  return container;
}

TEST(NvolCheck, SaysWhichByteDoesNotHoldOrLiesOutside) {
  const std::vector<std::uint8_t> container = container_with_nvol();
  // An empty text means that all the checks hold; otherwise it describes one that does not.
  const auto check = [&](std::vector<devkit::NvolCheck> checks) { return devkit::failed_nvol_check(container, checks); };
  EXPECT_EQ(check({}), "");
  EXPECT_EQ(check({{1, 0x5A}, {0, 0}}), "");
  EXPECT_EQ(check({{1, 0x5A}, {2, 7}}), "nvol+0x2 is 0x0, not 0x7");
  // 0x40 + 0x20 is 0x60, exactly the size, so this is the first byte past the end and guards
  // against an off-by-one in the bound.
  EXPECT_EQ(check({{0x20, 0}}), "nvol+0x20 lies outside the container (0x60 bytes, non-volatile area at 0x40)");
  // In 32 bits 0x40 + 0xFFFFFFFF would wrap to 0x3F, a byte inside the container that is 0 as
  // asked, and the check would wrongly hold.
  EXPECT_EQ(check({{0xFFFFFFFF, 0}}),  // past 4 GiB: no wrap to the start of the file
            "nvol+0xffffffff lies outside the container (0x60 bytes, non-volatile area at 0x40)");
  // 20 bytes end before the map word at byte 36, so the size must be checked before the area's
  // offset is read.
  EXPECT_EQ(devkit::failed_nvol_check(std::vector<std::uint8_t>(20), {{0, 0}}),
            "the container is too short to hold its map");
}

TEST(RunnerLines, WriteEventCountAndCutDescription) {
  EXPECT_EQ(devkit::counted_write_events("Started.\nwrite events: 12\n"), 12u);
  // The last count wins, a carriage return before the line end is dropped, and the final line
  // needs no line end.
  EXPECT_EQ(devkit::counted_write_events("write events: 3\r\nwrite events: 4"), 4u);
  EXPECT_EQ(devkit::counted_write_events("write events: many\n"), std::nullopt);
  EXPECT_EQ(devkit::counted_write_events(""), std::nullopt);

  const std::string cut = "devrunner: power cut before write event 7 (a store (32 bits) at offset 0x4010)\n";
  // The description has parentheses of its own, so it runs to the last closing one and not to the
  // first.
  EXPECT_EQ(devkit::cut_description(cut, {7}), "a store (32 bits) at offset 0x4010");
  // Event numbers are compared whole: 7 is the beginning of 71, yet a cut before 7 must not pass
  // for one before 71.
  EXPECT_EQ(devkit::cut_description(cut, {71}), std::nullopt);
  EXPECT_EQ(devkit::cut_description(cut, {1}), std::nullopt);
  EXPECT_EQ(devkit::cut_description(cut, {7, 2}), std::nullopt) << "a cut before is no torn store";
  const std::string torn = "devrunner: power cut in write event 7 (a firmware store at container offset 0x7004, 2 of 4 "
                           "bytes written)\n";
  EXPECT_EQ(devkit::cut_description(torn, {7, 2}), "a firmware store at container offset 0x7004, 2 of 4 bytes written");
  // The reverse also holds: a torn store is not the cut before the same event.
  EXPECT_EQ(devkit::cut_description(torn, {7}), std::nullopt);
}

TEST(RunnerLines, ListedEventsWithTheirStoresWidthAndOffset) {
  using devkit::ListedEvent;
  // The listing mixes in what the real output may hold: a line that is no event, a carriage
  // return, and stores with and without a width or a code place.
  const std::string listing =
      "write event 1: the extension of the container to 0x2000 bytes\n"
      "Started.\n"
      "write event 2: the runner's first write into the container page at offset 0x1000\r\n"
      "write event 3: a firmware store at container offset 0x7004, 4 bytes\n"
      "write event 4: a firmware store at container offset 0x7ffe\n"
      "write event 5: a firmware store at container offset 0x7008, 2 bytes, by code+0x1a2b\n"
      "write event 6: a firmware store at container offset 0x700c, by code+0x40\n"
      "write events: 6\n";
  const auto events = devkit::listed_write_events(listing);
  ASSERT_TRUE(events);
  // Width and code place move out of the text into fields, so that a description ends at the
  // offset and other words can be added after it. The second event names an offset in its text but
  // is no firmware store, so its offset field stays empty.
  EXPECT_EQ(*events, (std::vector<ListedEvent>{
                         {"the extension of the container to 0x2000 bytes", 0, std::nullopt, std::nullopt},
                         {"the runner's first write into the container page at offset 0x1000", 0, std::nullopt,
                          std::nullopt},
                         {"a firmware store at container offset 0x7004", 4, 0x7004, std::nullopt},
                         {"a firmware store at container offset 0x7ffe", 0, 0x7ffe, std::nullopt},
                         {"a firmware store at container offset 0x7008", 2, 0x7008, 0x1a2b},
                         {"a firmware store at container offset 0x700c", 0, 0x700c, 0x40},
                     }));
  // Index 2 is event 3, as events count from 1. The 4 comes from the listed width and the 1 from
  // the cut point.
  EXPECT_EQ(devkit::cut_point_description((*events)[2], {3, 1}),
            "a firmware store at container offset 0x7004, 1 of 4 bytes written");
  EXPECT_EQ(devkit::cut_point_description((*events)[2], {3}), "a firmware store at container offset 0x7004");

  for (const char* broken : {
           "write event 1: x\nwrite event 3: y\nwrite events: 2\n",  // a gap
           "write event 1: x\nwrite events: 2\n",                    // fewer than counted
           "write event 1: x\n",                                      // no count
       }) {
    // The listing is taken whole or not at all. Cut points are numbers into this list, so a gap
    // would attach descriptions to the wrong events.
    EXPECT_EQ(devkit::listed_write_events(broken), std::nullopt) << broken;
  }
  // A count of 0 with no events is a valid, empty listing, which differs from the missing result
  // for a broken one.
  EXPECT_EQ(devkit::listed_write_events("write events: 0\n"), std::vector<ListedEvent>{});
}

TEST(Verdict, TheRunToTheCut) {
  const std::string cut_line = "devrunner: power cut before write event 3 (the extension of the container)\n";
  // A RunnerEnd holds the exit status, the seconds after which the runner was killed (0 if it
  // ended by itself) and its error output. No verdict means that the cut took place as asked:
  // status 99 together with the line for this very event.
  EXPECT_EQ(devkit::cut_run_failure({99, 0, cut_line}, {3}), std::nullopt);
  // Statuses 0 and 1 are normal ends, so the event was merely not reached. Status 99 without the
  // matching line is a crash. A status over 128 names a signal, 139 - 128 = 11, and counts even if
  // the cut line was printed; a kill for time goes before the signal, as 137 with 20 s shows.
  const struct {
    RunnerEnd end;
    Outcome outcome;
    std::string detail;
  } cases[] = {
      {{0, 0, "Started.\n"}, Outcome::not_reached, "the runner ended with status 0 before write event 3"},
      {{1, 0, "Error: fw sign not ok.\n"}, Outcome::not_reached,
       "the runner ended with status 1 before write event 3: Error: fw sign not ok."},
      {{99, 0, ""}, Outcome::crash, "before the cut, the runner ended with unexpected status 99"},
      {{99, 0, "devrunner: power cut before write event 2 (x)\n"}, Outcome::crash,
       "before the cut, the runner ended with unexpected status 99"},
      {{139, 0, cut_line}, Outcome::crash, "before the cut, the runner died of signal 11 (Segmentation fault)"},
      {{137, 20, ""}, Outcome::crash, "before the cut, the runner did not end within 20 s and was killed"},
  };
  for (const auto& c : cases) {
    const auto verdict = devkit::cut_run_failure(c.end, {3});
    // An assertion that ends the test, because the next lines read through the optional.
    ASSERT_TRUE(verdict) << c.detail;
    EXPECT_EQ(verdict->outcome, c.outcome) << c.detail;
    EXPECT_EQ(verdict->detail, c.detail);
  }
}

TEST(Verdict, TheBootAfterTheCut) {
  const std::string self_check = "devrunner: the firmware reports a failed self-check\n";
  // The rows fix which sign wins. A kill for time or a signal beats any error text, an exception
  // makes a crash even with status 0, and a refusal beats a failed byte check. Where several error
  // lines were printed, the first becomes the detail.
  const struct {
    RunnerEnd end;
    // The text that failed_nvol_check gives, empty when the checks hold.
    std::string failed_check;
    Outcome outcome;
    std::string detail;
  } cases[] = {
      {{0, 0, ""}, "", Outcome::boots, ""},
      {{0, 0, "some firmware chatter\n"}, "", Outcome::boots, ""},
      {{0, 0, self_check}, "", Outcome::check_failed, "the firmware reports a failed self-check"},
      {{0, 0, ""}, "nvol+0x2 is 0x0, not 0x7", Outcome::check_failed, "nvol+0x2 is 0x0, not 0x7"},
      {{1, 0, "Error: HXT3 TAVO DEVICE file size error.\n"}, "", Outcome::refused,
       "Error: HXT3 TAVO DEVICE file size error."},
      {{1, 0, "Error firmware checksum not ok.\r\n"}, "x", Outcome::refused, "Error firmware checksum not ok."},
      // The runner goes on after an exception in the entry and ends with 0.
      {{0, 0, "Error in Main. Exit with exception.\n"}, "", Outcome::crash, "Error in Main. Exit with exception."},
      {{1, 0, "Error: the firmware did not return within 10 s.\nError in Main. Exit with exception.\n"}, "",
       Outcome::crash, "Error: the firmware did not return within 10 s."},
      {{134, 0, "Error: fw sign not ok.\n"}, "", Outcome::crash, "the runner died of signal 6 (Aborted)"},
      {{9, 20, ""}, "", Outcome::crash, "the runner did not end within 20 s and was killed"},
      {{1, 0, ""}, "", Outcome::crash, "the runner ended with unexpected status 1"},
      {{99, 0, self_check}, "", Outcome::crash, "the runner ended with unexpected status 99"},
  };
  for (const auto& c : cases) {
    const devkit::Verdict verdict = devkit::boot_verdict(c.end, c.failed_check);
    EXPECT_EQ(verdict.outcome, c.outcome) << c.end.errors;
    EXPECT_EQ(verdict.detail, c.detail);
  }
}

// One point with all its firmware words, one with only the sentence, and one torn store (2 bytes
// written) with none, so that the table and the JSON both show how they treat absent values.
devkit::SweepReport three_point_report() {
  devkit::SweepReport report;
  report.write_events = 9;
  report.points = {{1,
                    "a store at 0x4010",
                    {Outcome::boots, ""},
                    0,
                    {"before the store at nvol+0x10 by save at c.c:3", "nvol+0x10", "code+0x11c", "save", "c.c:3"}},
                   {5,
                    "the extension of the container to 0x5000 bytes",
                    {Outcome::refused, "Error: fw sign not ok."},
                    0,
                    {"before the extension of the container to 0x5000 bytes", "", "", "", ""}},
                   {9, "", {Outcome::crash, "the runner died of signal 11 (Segmentation fault)"}, 2}};
  // 3 points in 2 seconds make the 1.5 cut points per second expected below.
  report.seconds = 2;
  return report;
}

TEST(SweepReport, TableAndSummary) {
  devkit::SweepReport report = three_point_report();
  // Columns are as wide as their widest cell, and a row with an empty detail ends without trailing
  // spaces.
  EXPECT_EQ(devkit::sweep_table(report),
            "cut  what was cut                                    in the firmware's words                        "
            "        outcome  detail\n"
            "1    a store at 0x4010                               before the store at nvol+0x10 by save at c.c:3 "
            "        boots\n"
            "5    the extension of the container to 0x5000 bytes  before the extension of the container to 0x5000"
            " bytes  refused  Error: fw sign not ok.\n"
            "9:2                                                                                                 "
            "        crash    the runner died of signal 11 (Segmentation fault)\n"
            "3 cut points: 1 boot, 0 fail their check, 1 refused, 1 crash (1.5 cut points/s)\n");
  EXPECT_TRUE(devkit::bricks_device(report));

  report.points.push_back({2, "", {Outcome::not_reached, "x"}});
  report.points.push_back({3, "", {Outcome::check_failed, "y"}});
  // 5 points in 2 seconds give 2.5. The part about points not reached appears only when there are
  // some, which is why the table above lacks it.
  EXPECT_EQ(devkit::sweep_summary(report),
            "5 cut points: 1 boot, 1 fail their check, 1 refused, 1 crash, 1 not reached (2.5 cut points/s)");

  // Only the first point, which boots, is left.
  report.points.resize(1);
  EXPECT_FALSE(devkit::bricks_device(report));
  report.points.clear();
  report.seconds = 0;
  // With 0 seconds the rate must come out as 0.0 instead of a division by zero.
  EXPECT_EQ(devkit::sweep_summary(report), "0 cut points: 0 boot, 0 fail their check, 0 refused, 0 crash (0.0 cut points/s)");
}

// A point not reached says the runs did not repeat themselves, not that the
// device is bricked; a bricked one wins.
TEST(SweepReport, ExitCodeTellsBrickedFromNotReached) {
  const struct {
    std::vector<Outcome> outcomes;
    int exit_code;
  } cases[] = {
      {{}, devkit::sweep_all_boot},
      {{Outcome::boots, Outcome::boots}, devkit::sweep_all_boot},
      {{Outcome::boots, Outcome::not_reached, Outcome::not_reached}, devkit::sweep_not_repeated},
      {{Outcome::not_reached, Outcome::crash}, devkit::sweep_bricked},
      {{Outcome::check_failed, Outcome::boots}, devkit::sweep_bricked},
      {{Outcome::refused, Outcome::not_reached}, devkit::sweep_bricked},
  };
  for (const auto& c : cases) {
    devkit::SweepReport report;
    // Every point gets the same cut number, as the exit code depends on the outcomes alone.
    for (const Outcome outcome : c.outcomes) report.points.push_back({1, "", {outcome, ""}});
    EXPECT_EQ(devkit::sweep_exit_code(report), c.exit_code) << c.outcomes.size() << " points";
    // Both answers must agree: a sweep that merely did not repeat itself has a failing exit code
    // but no bricked device.
    EXPECT_EQ(devkit::bricks_device(report), c.exit_code == devkit::sweep_bricked) << c.outcomes.size() << " points";
  }
}

TEST(SweepReport, Json) {
  // The ordered kind keeps keys as they were inserted, so the dumps below can be compared as text,
  // order included.
  const nlohmann::ordered_json json = devkit::sweep_json(three_point_report());
  EXPECT_EQ(json["write_events"], 9);
  ASSERT_EQ(json["points"].size(), 3u);
  // The empty place, code, function and source are left out, whereas an empty detail stays, as
  // point 0 shows.
  EXPECT_EQ(json["points"][1].dump(),
            R"({"cut":5,"what":"the extension of the container to 0x5000 bytes","outcome":"refused",)"
            R"("detail":"Error: fw sign not ok.","firmware_words":"before the extension of the container to 0x5000 )"
            R"(bytes"})");
  EXPECT_EQ(json["points"][0].dump(),
            R"({"cut":1,"what":"a store at 0x4010","outcome":"boots","detail":"",)"
            R"("firmware_words":"before the store at nvol+0x10 by save at c.c:3","place":"nvol+0x10",)"
            R"("code":"code+0x11c","function":"save","source":"c.c:3"})");
  EXPECT_EQ(json["points"][2]["cut"], 9);
  EXPECT_EQ(json["points"][2]["written"], 2) << "a torn store's point";
  EXPECT_FALSE(json["points"][1].contains("written"));
  // Unlike the text summary, the JSON one keeps not_reached at 0, so a reader finds the same keys
  // each time.
  EXPECT_EQ(json["summary"].dump(),
            R"({"cut_points":3,"boots":1,"check_failed":0,"refused":1,"crash":1,"not_reached":0,"seconds":2.0,)"
            R"("cut_points_per_second":1.5})");
}

// A runner that keeps the power-cut contract on a file of its own, without
// a write journal: five write events, of which each cut leaves its own mark
// at offset 0 (x, T, C, S, K) that the next normal run turns into an
// outcome: boots, refused, crash, self-check failure, death by a signal.
// Event 3 is a store of 2 bytes, which 3:1 tears with the same mark. Every
// cut also leaves 1 at nvol+0; a normal run stores 0x5a at nvol+1.
constexpr char fake_runner_script[] = R"sh(#!/bin/sh
container="$(dirname "$0")/../dev/device.bin"
[ "$1 $2" = "-fw dev" ] || { echo "unexpected arguments: $*" >&2; exit 3; }
store() { printf "$2" | dd of="$container" bs=1 seek="$1" conv=notrunc 2>/dev/null; }
case "$(dd if="$container" bs=1 count=1 2>/dev/null)" in
  T) echo "Error: HXT3 TAVO DEVICE file size error." >&2; exit 1 ;;
  C) echo "Error in Main. Exit with exception." >&2; exit 0 ;;
  S) echo "devrunner: the firmware reports a failed self-check" >&2 ;;
  K) kill -SEGV $$ ;;
esac
for event in 1 2 3 4 5; do
  what="a firmware store at container offset 0x$event"
  cut=""
  [ "$DEVRUNNER_POWER_CUT" = "$event" ] && cut="before write event $event ($what)"
  [ "$DEVRUNNER_POWER_CUT" = "$event:1" ] && cut="in write event $event ($what, 1 of 2 bytes written)"
  if [ -n "$cut" ]; then
    store 0 "$(echo xTCSK | cut -c$event)"
    store 64 '\001'
    echo "devrunner: power cut $cut" >&2
    exit 99
  fi
  if [ "$DEVRUNNER_POWER_CUT" = record ]; then
    if [ $event = 3 ]; then what="$what, 2 bytes"; fi
    echo "write event $event: $what" >&2
  fi
done
store 65 '\132'
if [ "$DEVRUNNER_POWER_CUT" = record ]; then echo "write events: 5" >&2; fi
exit 0
)sh";

// GoogleTest builds a new fixture for each test, so changes to the request do not carry over to
// the next one.
class FakeRunnerSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.runner = write_script("devrunner", fake_runner_script);
    request_.container = (folder_.path() / "device.bin").string();
    devkit::write_file_bytes(request_.container, container_with_nvol());
    // Two jobs for five points make runs overlap, so the tests also see whether results keep their
    // order.
    request_.jobs = 2;
    request_.timeout_seconds = 5;
  }

  std::string write_script(const std::string& name, const std::string& text) {
    const fs::path script = folder_.path() / name;
    // The temporary stream closes at the end of the statement, so the script is completely written
    // before anything starts it.
    std::ofstream(script) << text;
    // The request names no launcher, so the kernel starts the script through its #! line and needs
    // the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  devkit::SweepReport sweep() {
    return devkit::run_sweep(request_, [](std::size_t, std::size_t) {});
  }

  devkit::TempFolder folder_;
  devkit::SweepRequest request_;
};

TEST_F(FakeRunnerSweep, EachCutPointGetsTheOutcomeOfTheBootAfterIt) {
  // The normal runs must not see devkit's own setting.
  setenv("DEVRUNNER_POWER_CUT", "2", 1);
  // Each normal run that reaches its end stores 0x5A there, so this check holds and the outcomes
  // come from the marks alone.
  request_.checks = {{1, 0x5A}};
  // If the 2 reached the boot after cut 1, the script would cut again and end with 99, a crash
  // where a boot is expected.
  const devkit::SweepReport report = sweep();
  unsetenv("DEVRUNNER_POWER_CUT");

  EXPECT_EQ(report.write_events, 5u);
  // In cut order the marks are x, T, C, S and K. The script has no case for x and boots; S prints
  // its report but runs on to status 0, which is why it is a failed check and not a refusal.
  const Outcome expected[] = {Outcome::boots, Outcome::refused, Outcome::crash, Outcome::check_failed, Outcome::crash};
  ASSERT_EQ(report.points.size(), 5u);
  for (std::uint32_t cut = 1; cut <= 5; ++cut) {
    const devkit::PointResult& point = report.points[cut - 1];
    // Results stand in the order of the cut points, whichever job finishes first.
    EXPECT_EQ(point.cut, cut);
    EXPECT_EQ(point.what, "a firmware store at container offset 0x" + std::to_string(cut));
    EXPECT_EQ(point.verdict.outcome, expected[cut - 1]) << cut << ": " << point.verdict.detail;
  }
  EXPECT_EQ(report.points[1].verdict.detail, "Error: HXT3 TAVO DEVICE file size error.");
  EXPECT_EQ(report.points[4].verdict.detail, "the runner died of signal 11 (Segmentation fault)");
  // The cuts and boots wrote to copies, so the request's own container must still hold its first
  // bytes.
  EXPECT_EQ(devkit::read_file_bytes(request_.container), container_with_nvol());
}

TEST_F(FakeRunnerSweep, ChecksChosenPointsAndShardsApplyToEveryBoot) {
  request_.choice = {3, 0, 1};
  request_.jobs = 1;
  // The uncut run leaves nvol+0 at 0 and passes, but every cut stores 1 at byte 64, which is
  // nvol+0, so a boot after a cut fails the second check.
  request_.checks = {{1, 0x5A}, {0, 0}};
  const devkit::SweepReport every_third = sweep();
  ASSERT_EQ(every_third.points.size(), 3u);
  EXPECT_EQ(every_third.points[0].cut, 1u);
  EXPECT_EQ(every_third.points[1].cut, 4u);
  EXPECT_EQ(every_third.points[2].cut, 5u);
  EXPECT_EQ(every_third.points[0].verdict.outcome, Outcome::check_failed);
  EXPECT_EQ(every_third.points[0].verdict.detail, "nvol+0x0 is 0x1, not 0x0");
  // Cut 4 fails both ways, and the firmware's own report is told before the byte check.
  EXPECT_EQ(every_third.points[1].verdict.detail, "the firmware reports a failed self-check");

  // The shares are taken from the chosen points 1, 4 and 5, not from all events. Share 1 of 2,
  // counted from 0, gets the second of them, while chosen_points still counts all three.
  request_.shard = {1, 2};
  const devkit::SweepReport shard = sweep();
  EXPECT_EQ(shard.chosen_points, 3u);
  ASSERT_EQ(shard.points.size(), 1u);
  EXPECT_EQ(shard.points[0].cut, 4u);
}

TEST_F(FakeRunnerSweep, ATornStoreWithoutAJournalIsCutByARunOfItsOwn) {
  // Only event 3 is listed with a width, 2 bytes, so the points are 1, 2, 3, 3:1, 4 and 5, with
  // the torn one at index 3.
  request_.choice.torn = true;
  const devkit::SweepReport report = sweep();
  ASSERT_EQ(report.points.size(), 6u);
  const devkit::PointResult& torn = report.points[3];
  EXPECT_EQ(devkit::cut_point_name({torn.cut, torn.written}), "3:1");
  EXPECT_EQ(torn.what, "a firmware store at container offset 0x3, 1 of 2 bytes written");
  // The script leaves the mark C for 3:1 as for 3, and the next boot turns it into an exception.
  EXPECT_EQ(torn.verdict.outcome, Outcome::crash) << torn.verdict.detail;
  EXPECT_EQ(report.points[4].cut, 4u);
}

TEST_F(FakeRunnerSweep, RefusesWhenTheUncutRunDoesNotBootOrCountsNothing) {
  // The script stores 0x5A at nvol+1, so the recording run itself fails this check and no cut
  // point may be tried.
  request_.checks = {{1, 0x33}};
  EXPECT_THROW(sweep(), devkit::Refused);
  // Without this the second refusal could come from the check again instead of the missing
  // listing.
  request_.checks.clear();
  request_.runner = write_script("old-runner", "#!/bin/sh\nexit 0\n");
  // The message is looked at too, since a refusal for another reason would satisfy a plain check
  // for the exception.
  try {
    sweep();
    FAIL() << "a runner that counts nothing was taken";
  } catch (const devkit::Refused& refusal) {
    EXPECT_NE(std::string(refusal.what()).find("listed no write events"), std::string::npos) << refusal.what();
  }
}

// A runner whose words are in an ANSI code page, not UTF-8, as under wine:
// one write event, whose cut leaves a container that the next boot refuses.
constexpr char ansi_runner_script[] = R"sh(#!/bin/sh
case "$DEVRUNNER_POWER_CUT" in
  record) printf 'write event 1: caf\351\nwrite events: 1\n' >&2 ;;
  1) printf 'devrunner: power cut before write event 1 (caf\351)\n' >&2; echo cut > "$(dirname "$0")/../dev/cut"; exit 99 ;;
  *) [ -e "$(dirname "$0")/../dev/cut" ] && { printf 'Error: caf\351 not ok.\n' >&2; exit 1; } ;;
esac
exit 0
)sh";

// The JSON of a sweep and of a shard holds such bytes as U+FFFD, and the
// merge of that shard reads them back so.
TEST_F(FakeRunnerSweep, BytesThatAreNotUtf8ReachTheJsonAsReplacementCharacters) {
  // The octal 351 is byte 0xE9, which in UTF-8 would start a sequence of three bytes; none
  // follows, so the text is invalid. This script marks its cut with a file beside the container,
  // and the next boot refuses when it finds it.
  request_.runner = write_script("ansi-runner", ansi_runner_script);
  const devkit::SweepReport report = sweep();
  ASSERT_EQ(report.points.size(), 1u);
  ASSERT_EQ(report.points[0].verdict.outcome, Outcome::refused) << report.points[0].verdict.detail;
  // By default nlohmann's dump throws on invalid UTF-8, so json_text has to replace such bytes;
  // parsing the result shows that it is valid JSON.
  const auto sweep_json = nlohmann::json::parse(devkit::json_text(devkit::sweep_json(report), 2));
  EXPECT_EQ(sweep_json["points"][0]["what"], "caf\uFFFD");
  EXPECT_EQ(sweep_json["points"][0]["detail"], "Error: caf\uFFFD not ok.");

  const std::string shard =
      devkit::json_text(devkit::shard_json(report, request_.shard, devkit::sweep_identity(request_)), 2);
  const std::string file = (folder_.path() / "shard-0.json").string();
  devkit::write_file_bytes(file, {shard.begin(), shard.end()});
  // The request's default shard holds all the points, so this one file is a full set to merge.
  const devkit::SweepReport merged = devkit::merge_shards({file});
  ASSERT_EQ(merged.points.size(), 1u);
  // The replacement character is valid UTF-8 itself, so reading it back changes nothing more.
  EXPECT_EQ(merged.points[0].what, "caf\uFFFD");
  EXPECT_EQ(merged.points[0].verdict.detail, "Error: caf\uFFFD not ok.");
}

}  // namespace
