// Power cuts against each runner: the count of write events, cuts at its
// ends, and the runner's own first boot surviving a cut at any of its
// events, with the careful counter firmware, whose container after one
// uninterrupted run is the reference; the recording run's journal against
// real cuts; sweeps with and without torn stores, and with job folders on a
// tmpfs. Ctrl-C or SIGTERM ends a sweep with everything it started.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "container_builder.h"
#include "firmware_fixture.h"
#include "journal_replay.h"
#include "nvol_check.h"
#include "power_cut.h"
#include "powercut_sweep.h"
#include "process_watch.h"
#include "refused.h"

namespace {

using e2e::Bytes;
using e2e::RunResult;
using e2e::step;

const std::string self_check_failure = "the firmware reports a failed self-check";

bool says(const RunResult& result, const std::string& text) {
  return result.standard_error.find(text) != std::string::npos;
}

// The "(what)" of a cut's line: whose write it was.
std::string what_was_cut(const RunResult& result) {
  const std::size_t open = result.standard_error.find(" (");
  const std::size_t close = result.standard_error.find(")\n", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return result.standard_error.substr(open + 2, close - open - 2);
}

// A full container of the scripted firmware whose length is no multiple of
// the page size, so that its last page reaches past the file's end; the
// script still to be put in.
Bytes container_of_odd_length() {
  devkit::ContainerRecipe recipe;
  recipe.base_image = e2e::firmware_file("image.scripted");
  recipe.nvol_size = DEVICE_NVOL_SIZE + 0x802;
  recipe.full_size = true;
  return devkit::build_container(recipe, devkit::default_keys_dir());
}
constexpr std::uint32_t page_size = 4096;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool is_runners_own(const std::string& what) {
  return what.starts_with("the extension") || what.starts_with("the runner's");
}

class PowerCut : public e2e::Firmware {
 protected:
  void SetUp() override {
    Firmware::SetUp();
    if (IsSkipped()) return;
    delivered_ = e2e::firmware_file("container.counter-careful");
  }

  RunResult boot_with(const std::string& power_cut, const Bytes& container) {
    std::filesystem::remove(marker());
    std::filesystem::remove(folder() / "Dev1" / "device_log.txt");
    place_file("Dev1/device.bin", container);
    const e2e::ScopedEnvironment variable(power_cut_variable, power_cut);
    return run({"-fw", "Dev1", "-uselogfile"});
  }
  RunResult boot_again() { return run({"-fw", "Dev1", "-uselogfile"}); }
  std::filesystem::path marker() const { return folder() / "Dev1" / "device.bin.unfinished"; }
  devkit::DeviceFolder device_now() const {
    devkit::DeviceFolder device{container_now(), std::nullopt};
    if (std::filesystem::exists(marker())) {
      const Bytes text = read_file("Dev1/device.bin.unfinished");
      device.marker = std::string(text.begin(), text.end());
    }
    return device;
  }

  // One recording run of `container`: its listed write events and its
  // journal; nothing, after a failure, when the run did not end normally.
  struct Recording {
    std::vector<devkit::ListedEvent> events;
    devkit::WriteJournal journal;
  };
  std::optional<Recording> record(const Bytes& container) {
    const RunResult recorded = boot_with("record", container);
    const auto events = devkit::listed_write_events(recorded.standard_error);
    if (recorded.exit_code != 0 || !events) {
      ADD_FAILURE() << "exit code " << recorded.exit_code << ": " << recorded.standard_error;
      return std::nullopt;
    }
    return Recording{*events, devkit::read_write_journal(read_file("Dev1/device.bin.write-journal"),
                                                         static_cast<std::uint32_t>(container.size()),
                                                         static_cast<std::uint32_t>(container_now().size()))};
  }

  // A sweep of `container` on this runner, two cut points at a time.
  devkit::SweepRequest sweep_request(const std::filesystem::path& container) const {
    devkit::SweepRequest request;
    request.runner = runner_command().runner.string();
    request.launcher = runner_command().launcher;
    request.jobs = 2;
    request.container = container.string();
    return request;
  }

  // The number of write events of one uninterrupted run of the delivered
  // container, and that run's container.
  std::uint64_t count_events(Bytes& reference) {
    const RunResult counted = boot_with("count", delivered_);
    EXPECT_EQ(counted.exit_code, 0) << counted.standard_error;
    EXPECT_FALSE(says(counted, self_check_failure));
    reference = container_now();
    const std::size_t at = counted.standard_error.rfind("write events: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no count in: " << counted.standard_error;
      return 0;
    }
    return std::stoull(counted.standard_error.substr(at + 14));
  }

  // The number of the listed firmware store at `offset` in the container,
  // of `width` bytes; 0 when there is none.
  std::uint32_t store_event(const RunResult& listed, std::uint32_t offset, std::uint32_t width) {
    const auto events = devkit::listed_write_events(listed.standard_error);
    if (!events) {
      ADD_FAILURE() << "no list in: " << listed.standard_error;
      return 0;
    }
    for (std::uint32_t k = 0; k < events->size(); ++k) {
      const devkit::ListedEvent& event = (*events)[k];
      if (event.store_offset == offset && event.width == width) return k + 1;
    }
    ADD_FAILURE() << "no store of " << width << " bytes at " << hex(offset) << " in: " << listed.standard_error;
    return 0;
  }

  Bytes delivered_;
};

TEST_F(PowerCut, CountGivesTheRangeOfCutPoints) {
  Bytes reference;
  const std::uint64_t events = count_events(reference);
  ASSERT_GT(events, 2u);

  // Before the first event nothing is written, but the first boot is marked.
  RunResult cut = boot_with("1", delivered_);
  EXPECT_EQ(cut.exit_code, power_cut_exit_status);
  EXPECT_TRUE(says(cut, "devrunner: power cut before write event 1 (the extension of the container to 0x"))
      << cut.standard_error;
  EXPECT_TRUE(container_now() == delivered_);
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(log(), e2e::Strings{"Started."}) << "no shut-down after a cut";
  const RunResult next = boot_again();
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(container_now() == reference);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  const std::string last = std::to_string(events);
  cut = boot_with(last, delivered_);
  EXPECT_EQ(cut.exit_code, power_cut_exit_status);
  EXPECT_TRUE(says(cut, "power cut before write event " + last + " (a firmware store at container offset"))
      << cut.standard_error;

  const RunResult past_the_end = boot_with(std::to_string(events + 1), delivered_);
  EXPECT_EQ(past_the_end.exit_code, 0);
  EXPECT_FALSE(says(past_the_end, "power cut"));
  EXPECT_TRUE(container_now() == reference);

  EXPECT_EQ(boot_with("0", delivered_).exit_code, 1) << "an unusable value stops the runner";
}

// Every cut among the runner's own writes of the first boot is finished by
// the next start: the container ends exactly as after the uninterrupted
// run. Without the marker (the runner before it made one), a cut after the
// extension leaves a device whose new part was never erased nor given its
// initial contents, and its firmware finds no counter.
TEST_F(PowerCut, NoCutOfTheRunnersOwnWritesBricksTheDevice) {
  Bytes reference;
  const std::uint64_t events = count_events(reference);
  std::uint64_t runners_own = 0;
  bool regression_shown = false;
  for (std::uint64_t k = 1; k <= events; ++k) {
    const RunResult cut = boot_with(std::to_string(k), delivered_);
    ASSERT_EQ(cut.exit_code, power_cut_exit_status) << k << ": " << cut.standard_error;
    const std::string what = what_was_cut(cut);
    if (!is_runners_own(what)) continue;
    ++runners_own;
    const Bytes cut_container = container_now();
    const RunResult next = boot_again();
    EXPECT_EQ(next.exit_code, 0) << k << " (" << what << ")";
    EXPECT_FALSE(says(next, self_check_failure)) << k << " (" << what << ")";
    EXPECT_TRUE(container_now() == reference) << k << " (" << what << ")";

    if (!regression_shown && what.starts_with("the runner's")) {
      regression_shown = true;
      place_file("Dev1/device.bin", cut_container);
      std::filesystem::remove(marker());
      const RunResult unmarked = boot_again();
      EXPECT_TRUE(says(unmarked, self_check_failure)) << k << ": " << unmarked.standard_error;
      EXPECT_FALSE(container_now() == reference);
    }
  }
  EXPECT_GT(runners_own, 2u);
  EXPECT_TRUE(regression_shown);
}

// For every cut point of the careful counter's first boots, torn stores
// included, a real cut leaves byte for byte the container and marker that
// the recording run's journal gives for it.
TEST_F(PowerCut, TheRecordingGivesTheDeviceFolderThatEachCutLeaves) {
  const auto recording = record(delivered_);
  ASSERT_TRUE(recording);
  const auto& [events, journal] = *recording;
  ASSERT_EQ(devkit::journal_events(journal), events.size());
  EXPECT_EQ(devkit::folder_at_end(journal, delivered_), device_now());

  std::vector<std::uint32_t> all, widths;
  for (const devkit::ListedEvent& event : events) {
    all.push_back(static_cast<std::uint32_t>(all.size() + 1));
    widths.push_back(event.width);
  }
  const std::vector<devkit::CutPoint> points = devkit::cut_points_of(all, widths, true);
  ASSERT_GT(points.size(), events.size()) << "the counter's stores tear";
  for (const devkit::CutPoint& point : points) {
    const std::string name = devkit::cut_point_name(point);
    const devkit::ListedEvent& event = events[point.event - 1];
    const RunResult cut = boot_with(name, delivered_);
    ASSERT_EQ(cut.exit_code, power_cut_exit_status) << name << ": " << cut.standard_error;
    EXPECT_EQ(what_was_cut(cut), devkit::cut_point_description(event, point)) << name;
    EXPECT_TRUE(device_now() == devkit::rebuilt_cut(journal, delivered_, point, event.store_offset.value_or(0)))
        << name << " (" << event.what << ")";
  }
}

// The sweep walks every cut point that the count gives, and tells the
// counter torn by the naive firmware's second write from the careful
// firmware's, which no cut point tears; also in a CI job that asks its own
// runs for the runner's CI exit codes, which the sweep's verdicts do not read.
TEST_F(PowerCut, SweepFindsTheTornCounterOfTheNaiveFirmwareOnly) {
  devkit::SweepRequest request = sweep_request(e2e::firmware_result("container.counter-naive"));
  ASSERT_EQ(setenv("DEVRUNNER_CI_EXIT_CODES", "1", 1), 0);
  const devkit::SweepReport naive = devkit::run_sweep(request, {});
  unsetenv("DEVRUNNER_CI_EXIT_CODES");
  ASSERT_EQ(naive.points.size(), naive.write_events);
  std::vector<std::string> torn;
  for (const devkit::PointResult& point : naive.points) {
    if (point.verdict.outcome == devkit::Outcome::boots) continue;
    EXPECT_EQ(point.verdict.outcome, devkit::Outcome::check_failed)
        << point.cut << " " << point.what << ": " << point.verdict.detail;
    EXPECT_TRUE(point.what.starts_with("a firmware store")) << point.cut << " " << point.what;
    torn.push_back(point.what);
  }
  EXPECT_EQ(torn.size(), 1u) << "the cut between the count and its check";
  EXPECT_TRUE(devkit::bricks_device(naive));

  request.container = e2e::firmware_result("container.counter-careful").string();
  const devkit::SweepReport careful = devkit::run_sweep(request, {});
  EXPECT_EQ(careful.points.size(), careful.write_events);
  EXPECT_GT(careful.write_events, naive.write_events);
  EXPECT_FALSE(devkit::bricks_device(careful)) << devkit::sweep_table(careful);
}

// "naive.c:N", N the line of the naive counter's source that holds `text`.
std::string counter_line(const std::string& text) {
  std::ifstream in(std::string(DEVRUNNER_FIRMWARE_SOURCE_DIR) + "/counter/naive.c");
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return "naive.c:" + std::to_string(number);
  }
  return "no line holds " + text;
}

// The sweep names each cut in the firmware's words: a store by the area and
// offset it writes (as --check takes them) and, with the symbol file of the
// container's image, by the function and source line that store; a symbol
// file of another image names none of them.
TEST_F(PowerCut, EachCutIsNamedInTheFirmwaresWords) {
  devkit::SweepRequest request = sweep_request(e2e::firmware_result("container.counter-naive"));
  request.symbols = e2e::firmware_result("symbols.counter-naive").string();
  request.choice.torn = true;
  const devkit::SweepReport naive = devkit::run_sweep(request, {});
  const std::string check_store = counter_line("counter->check = COUNTER_CHECK(0u, count + 1);");
  bool found = false;
  for (const devkit::PointResult& point : naive.points) {
    const devkit::FirmwareWords& words = point.words;
    if (point.what.starts_with("a firmware store")) {
      EXPECT_TRUE(words.place.starts_with("nvol+0x")) << point.what;
      EXPECT_TRUE(words.code.starts_with("code+0x")) << point.what;
      EXPECT_EQ(words.function, "device_main") << point.what;
    } else {
      EXPECT_TRUE(words.text.starts_with("before the ")) << words.text;
    }
    if (words.place != "nvol+0x1004") continue;
    found = true;
    EXPECT_TRUE(words.source.ends_with(check_store)) << words.source;
    const std::string by = " by device_main at " + words.source;
    EXPECT_EQ(words.text, point.written == 0 ? "before the store at nvol+0x1004" + by
                                             : "in the store at nvol+0x1004" + by + ", after " +
                                                   std::to_string(point.written) + " of its 4 bytes");
    EXPECT_EQ(point.verdict.outcome, devkit::Outcome::check_failed) << words.text;
  }
  EXPECT_TRUE(found) << "no store of the counter's check, at nvol+0x1004:\n" << devkit::sweep_table(naive);
  EXPECT_NE(devkit::sweep_table(naive).find("in the firmware's words"), std::string::npos);

  request.symbols = e2e::firmware_result("symbols.counter-careful").string();
  request.choice.torn = false;
  testing::internal::CaptureStderr();
  const devkit::SweepReport unnamed = devkit::run_sweep(request, {});
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("made for another image than the container's base image"), std::string::npos) << errors;
  for (const devkit::PointResult& point : unnamed.points) {
    EXPECT_EQ(point.words.function, "") << point.words.text;
    if (point.what.starts_with("a firmware store")) {
      EXPECT_NE(point.words.text.find(" by the instruction at code+0x"), std::string::npos) << point.words.text;
    }
  }
}

// A folder of its own in /dev/shm, a tmpfs, removed with everything in it.
class TmpfsFolder {
 public:
  TmpfsFolder() {
    std::string pattern = "/dev/shm/devrunner-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TmpfsFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TmpfsFolder(const TmpfsFolder&) = delete;
  TmpfsFolder& operator=(const TmpfsFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

dev_t file_system_of(const std::filesystem::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Job folders on another file system than the runner (a tmpfs, as /tmp
// often is) hold copies of the runner instead of hard links to it: with a
// job per core, every sweep still runs every one of its cut points.
TEST_F(PowerCut, SweepsWithJobFoldersOnATmpfsAreComplete) {
  if (windows()) GTEST_SKIP() << "devkit starts devrunner.exe's launcher, which only reads the runner's copy";
  const TmpfsFolder job_folders;
  ASSERT_FALSE(job_folders.path().empty()) << "cannot make a folder in /dev/shm";
  ASSERT_NE(file_system_of(job_folders.path()), file_system_of(runner_command().runner))
      << "the runner must lie on another file system than /dev/shm";
  devkit::SweepRequest request = sweep_request(e2e::firmware_result("container.counter-careful"));
  request.jobs = std::max(2U, std::thread::hardware_concurrency());
  const e2e::ScopedEnvironment temporary("TMPDIR", job_folders.path().string());
  constexpr int sweeps = 20;
  int complete = 0;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    try {
      const devkit::SweepReport report = devkit::run_sweep(request, {});
      if (report.points.size() == report.write_events && !devkit::bricks_device(report)) ++complete;
    } catch (const devkit::Refused& refusal) {
      ADD_FAILURE() << "sweep " << sweep << ": " << refusal.what();
    }
  }
  EXPECT_EQ(complete, sweeps) << "sweeps of every cut point, " << request.jobs << " jobs each";
  EXPECT_TRUE(std::filesystem::is_empty(job_folders.path())) << "a sweep's folder is left";
}

// The runner finds its options anywhere in its command line: job folders
// below a temporary folder named like one never reach it. (Wine gives
// devrunner.exe its full path whatever it is started with.)
TEST_F(PowerCut, ATemporaryFolderNamedLikeARunnersOptionSweepsAsAnyOther) {
  if (windows()) GTEST_SKIP() << "wine puts devrunner.exe's full path in its command line";
  const std::filesystem::path temporary = folder() / "nightly-fw -debug";
  std::filesystem::create_directories(temporary);
  devkit::SweepRequest request = sweep_request(e2e::firmware_result("container.counter-careful"));
  const e2e::ScopedEnvironment in_it("TMPDIR", temporary.string());
  for (const bool own_boots : {true, false}) {
    request.own_boots = own_boots;
    const devkit::SweepReport report = devkit::run_sweep(request, {});
    EXPECT_EQ(report.points.size(), report.write_events) << "own boots: " << own_boots;
    EXPECT_FALSE(devkit::bricks_device(report)) << "own boots: " << own_boots;
  }
}

// Torn points of the naive counter's stores leave a counter whose check no
// longer fits; the careful counter survives every one of its torn stores.
TEST_F(PowerCut, TornStoresOfTheNaiveCounterAreFoundAndTheCarefulSurvivesThem) {
  devkit::SweepRequest request = sweep_request(e2e::firmware_result("container.counter-naive"));
  request.choice.torn = true;
  const devkit::SweepReport naive = devkit::run_sweep(request, {});
  std::size_t torn_bricked = 0;
  for (const devkit::PointResult& point : naive.points) {
    if (point.verdict.outcome == devkit::Outcome::boots) continue;
    EXPECT_EQ(point.verdict.outcome, devkit::Outcome::check_failed) << point.cut << ":" << point.written;
    EXPECT_TRUE(point.what.starts_with("a firmware store")) << point.what;
    if (point.written != 0) {
      ++torn_bricked;
      EXPECT_TRUE(point.what.ends_with(" bytes written")) << point.what;
    }
  }
  EXPECT_GT(torn_bricked, 0u) << devkit::sweep_table(naive);

  request.container = e2e::firmware_result("container.counter-careful").string();
  const devkit::SweepReport careful = devkit::run_sweep(request, {});
  EXPECT_GT(careful.points.size(), careful.write_events) << "torn points besides the events";
  EXPECT_FALSE(devkit::bricks_device(careful)) << devkit::sweep_table(careful);
}

// A master reset's marker is bound to the container file's time, which a
// folder rebuilt from the journal cannot carry: the sweep cuts those points
// by runs of their own, each with the outcome that a real cut there and a
// boot after it give, the byte set before the reset erased.
TEST_F(PowerCut, PointsInsideAMasterResetAreCutByRunsOfTheirOwn) {
  Bytes reset = e2e::scripted({e2e::step(DEVICE_OP_BOOT_ACTION, 2), e2e::step(DEVICE_OP_END_BOOT)});
  const devkit::NvolCheck erased{0x40, 0xFF};
  reset.at(e2e::nvol_offset(reset) + erased.offset) = 0x11;
  const auto recording = record(reset);
  ASSERT_TRUE(recording);
  const auto& [events, journal] = *recording;
  std::vector<std::uint32_t> own_runs;
  for (std::uint32_t k = 1; k <= events.size(); ++k) {
    if (devkit::needs_its_own_cut_run(devkit::rebuilt_cut(journal, reset, {k, 0}, 0))) own_runs.push_back(k);
  }
  ASSERT_FALSE(own_runs.empty()) << "no point inside the master reset";

  place_file("reset.bin", reset);
  devkit::SweepRequest request = sweep_request(folder() / "reset.bin");
  request.checks = {erased};
  const devkit::SweepReport swept = devkit::run_sweep(request, {});
  ASSERT_EQ(swept.points.size(), events.size());
  for (const std::uint32_t k : own_runs) {
    const devkit::PointResult& point = swept.points[k - 1];
    const RunResult cut = boot_with(std::to_string(k), reset);
    ASSERT_EQ(cut.exit_code, power_cut_exit_status) << k << ": " << cut.standard_error;
    EXPECT_EQ(point.what, what_was_cut(cut)) << k;
    const RunResult next = boot_again();
    const bool boots = next.exit_code == 0 && container_now().at(e2e::nvol_offset(reset) + erased.offset) == 0xFF;
    EXPECT_EQ(point.verdict.outcome == devkit::Outcome::boots, boots) << k << " (" << point.what << ")";
  }
}

// A torn store whose kept bytes end where the container does ends the run
// as any torn store does, the rest of it past the file's end.
TEST_F(PowerCut, ATornStoreWhoseKeptBytesReachTheContainersEndIsACut) {
  const Bytes empty = container_of_odd_length();
  const auto end = static_cast<std::uint32_t>(empty.size());
  ASSERT_NE(end % page_size, 0u);
  const Bytes container =
      e2e::scripted_in(empty, {step(DEVICE_OP_STORE, DEVICE_BASE_FLASH, end - 2, 4, 0x41), step(DEVICE_OP_END_BOOT)});
  const std::uint32_t k = store_event(boot_with("list", container), end - 2, 4);
  ASSERT_NE(k, 0u);
  const RunResult cut = boot_with(std::to_string(k) + ":2", container);
  EXPECT_EQ(cut.exit_code, power_cut_exit_status) << cut.standard_error;
  EXPECT_TRUE(says(cut, "devrunner: power cut in write event " + std::to_string(k) +
                            " (a firmware store at container offset " + hex(end - 2) + ", 2 of 4 bytes written)\n"))
      << cut.standard_error;
  const Bytes left = container_now();
  ASSERT_EQ(left.size(), end);
  EXPECT_EQ(left[end - 2], 0x41);
  EXPECT_EQ(left[end - 1], 0x42);
}

// The bytes past the container's end in its last page are the mapping's,
// not the file's: firmware that stores there (which a run without the
// variable lets land) runs the same with it, and the store is no write
// event, since a cut before it and one after it leave the same file.
TEST_F(PowerCut, AStoreBeyondTheContainersEndRunsAsWithoutTheVariable) {
  const Bytes empty = container_of_odd_length();
  const auto end = static_cast<std::uint32_t>(empty.size());
  const Bytes container =
      e2e::scripted_in(empty, {step(DEVICE_OP_PROBE, DEVICE_BASE_FLASH, end + 4),
                               step(DEVICE_OP_STORE, DEVICE_BASE_FLASH, end + 8, 4, 0x51),
                               step(DEVICE_OP_NVOL_WRITE, 0x20, 0x5A), step(DEVICE_OP_END_BOOT)});
  const RunResult plain = boot(container);
  EXPECT_EQ(plain.exit_code, 0) << plain.standard_error;
  EXPECT_EQ(log(), e2e::clean_run);
  const Bytes reference = container_now();
  for (const char* variable : {"count", "list"}) {
    const RunResult watched = boot_with(variable, container);
    EXPECT_EQ(watched.exit_code, 0) << variable << ": " << watched.standard_error;
    EXPECT_EQ(log(), e2e::clean_run) << variable;
    EXPECT_TRUE(container_now() == reference) << variable;
    EXPECT_EQ(watched.standard_error.find("offset " + hex(end + 4)), std::string::npos) << watched.standard_error;
    EXPECT_EQ(watched.standard_error.find("offset " + hex(end + 8)), std::string::npos) << watched.standard_error;
  }
  const auto steps = e2e::read_report(reference).steps();
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& seen : steps) EXPECT_EQ(seen.step.status, DEVICE_STEP_DONE) << "step " << seen.step.index;
}

// Firmware threads that store into the container at once (here four, in the
// test library) would land stores untold while another's is stepped: the
// run ends with a line and status 1 instead. Without the variable they run.
TEST_F(PowerCut, FirmwareThreadsStoringAtOnceEndTheRunWithALine) {
  place_test_library();
  const Bytes container =
      e2e::library_call(e2e::library_call_container(windows()), {DEVICE_LIBRARY_STORES_ON_THREADS, 20000});
  const RunResult plain = boot(container);
  EXPECT_EQ(plain.exit_code, 0) << plain.standard_error;
  EXPECT_EQ(log(), e2e::clean_run);

  const RunResult watched = boot_with("count", container);
  EXPECT_EQ(watched.exit_code, 1) << watched.standard_error;
  EXPECT_EQ(watched.standard_error,
            "devrunner: power cut watching needs the firmware's stores into the container on one thread at a time\n");
}

// Firmware compiled for AVX stores 32 bytes in one instruction: the list
// gives its width, and a cut in it keeps exactly its first bytes.
TEST_F(PowerCut, AStoreOfAvxFirmwareIsListedWithItsWidthAndTorn) {
  const Bytes container =
      e2e::scripted({step(DEVICE_OP_STORE, DEVICE_BASE_NVOL, 0x40, 32, 0x61), step(DEVICE_OP_END_BOOT)});
  const std::uint32_t offset = e2e::nvol_offset(container) + 0x40;
  const std::uint32_t k = store_event(boot_with("list", container), offset, 32);
  ASSERT_NE(k, 0u);
  const RunResult before = boot_with(std::to_string(k), container);
  EXPECT_EQ(before.exit_code, power_cut_exit_status) << before.standard_error;
  Bytes expected = container_now();
  for (std::uint32_t i = 0; i < 5; ++i) expected.at(offset + i) = static_cast<std::uint8_t>(0x61 + i);
  const RunResult torn = boot_with(std::to_string(k) + ":5", container);
  EXPECT_EQ(torn.exit_code, power_cut_exit_status) << torn.standard_error;
  EXPECT_TRUE(says(torn, "(a firmware store at container offset " + hex(offset) + ", 5 of 32 bytes written)\n"))
      << torn.standard_error;
  EXPECT_TRUE(container_now() == expected);
}

// The signal comes while the cut points run, two at a time: each job's
// runner, in a process group of its own out of the terminal's reach, and the
// sweep's folders go, and devkit ends with 128 + the signal.
TEST_F(PowerCut, CtrlCOrSigtermEndsTheSweepWithItsRunnersAndFolders) {
  if (windows()) GTEST_SKIP() << "devkit's own handling of signals, which the Linux runner shows";
  std::vector<std::string> arguments{"powercut", e2e::firmware_result("container.counter-careful").string(), "--runner",
                                     runner_command().runner.string(), "--jobs", "2"};
  if (!runner_command().launcher.empty()) arguments.insert(arguments.end(), {"--qemu", runner_command().launcher});
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::filesystem::path temporary = folder() / ("tmp-" + std::to_string(signal));
    std::filesystem::create_directories(temporary);
    const int devkit_pid = e2e::start_devkit(arguments, temporary, folder() / "devkit-errors.txt");
    // The cut points' runners run in TMP/devkit-XXXXXX/jobN, the counting run in .../count.
    const auto job_runners = [&] {
      std::error_code not_yet;
      const std::filesystem::directory_iterator sweep_folder(temporary, not_yet);
      if (not_yet || sweep_folder == std::filesystem::directory_iterator()) return std::vector<int>{};
      return e2e::processes_working_in((sweep_folder->path() / "job").string());
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool mid_sweep = false;
    while (!(mid_sweep = !job_runners().empty()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(mid_sweep) << "no cut point ran within 60 s";
    kill(devkit_pid, signal);
    EXPECT_EQ(e2e::exit_code_within(devkit_pid, std::chrono::seconds(15)), 128 + signal) << strsignal(signal);
    EXPECT_EQ(e2e::processes_working_in(temporary.string()), std::vector<int>{}) << "a runner is left";
    EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "the sweep's folder is left";
  }
}

}  // namespace
