// Power-cut sweeps through the Linux runner's snapshots: the tables, JSON
// and exit codes are those of sweeps that boot every point with a start of
// its own, for both counter firmwares with and without torn stores, a
// master reset and a shard; the runner's sweep server boots from its
// snapshot only a device that differs in non-volatile data, or one whose
// first boot a start of its own finishes into its first boot's snapshot,
// exactly as a start of its own boots it, and answers every other "own"; devrunner.exe
// and the modes that cannot be combined refuse the server in one line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "firmware_fixture.h"
#include "nvol_check.h"
#include "powercut_report.h"
#include "powercut_shards.h"
#include "powercut_sweep.h"
#include "runner_job.h"
#include "snapshot_server.h"

namespace {

using e2e::Bytes;

constexpr std::uint32_t timeout_seconds = 10;
constexpr std::uint32_t counter_offset = 0x1000;

class SweepSnapshot : public e2e::Firmware {
 protected:
  void SetUp() override {
    Firmware::SetUp();
    if (!IsSkipped() && windows()) GTEST_SKIP() << "devrunner.exe boots each cut point on its own: Windows has no fork";
  }

  devkit::SweepRequest request_for(const std::filesystem::path& container) const {
    devkit::SweepRequest request;
    request.runner = runner_command().runner.string();
    request.launcher = runner_command().launcher;
    request.jobs = 2;
    request.container = container.string();
    return request;
  }

  // The sweep through snapshots and through own boots give the same.
  void expect_same_sweeps(devkit::SweepRequest request, const std::string& name) {
    request.own_boots = true;
    devkit::SweepReport own = devkit::run_sweep(request, {});
    request.own_boots = false;
    const devkit::SweepReport snapshot = devkit::run_sweep(request, {});
    own.seconds = snapshot.seconds;
    ASSERT_FALSE(own.points.empty()) << name;
    EXPECT_EQ(devkit::sweep_table(snapshot), devkit::sweep_table(own)) << name;
    EXPECT_EQ(devkit::sweep_json(snapshot), devkit::sweep_json(own)) << name;
    EXPECT_EQ(devkit::sweep_exit_code(snapshot), devkit::sweep_exit_code(own)) << name;
  }

  // A device of the careful counter after two boots: full, counting.
  Bytes counting_device() {
    const Bytes delivered = e2e::firmware_file("container.counter-careful");
    EXPECT_EQ(boot(delivered).exit_code, 0);
    EXPECT_EQ(run({"-fw", "Dev1", "-uselogfile"}).exit_code, 0);
    return container_now();
  }
};

TEST_F(SweepSnapshot, SweepsGiveTheTablesOfOwnBoots) {
  for (const char* firmware : {"container.counter-naive", "container.counter-careful"}) {
    for (const bool torn : {false, true}) {
      devkit::SweepRequest request = request_for(e2e::firmware_result(firmware));
      request.choice.torn = torn;
      expect_same_sweeps(request, std::string(firmware) + (torn ? " --torn" : ""));
    }
  }

  // A device already booted, whose counter every boot finds and counts:
  // most of its points boot from the snapshot; with a check that holds.
  place_file("counting.bin", counting_device());
  devkit::SweepRequest counting = request_for(folder() / "counting.bin");
  counting.choice.torn = true;
  counting.checks = {devkit::NvolCheck{0, 0}};
  expect_same_sweeps(counting, "a counting device");

  Bytes reset = e2e::scripted({e2e::step(DEVICE_OP_BOOT_ACTION, 2), e2e::step(DEVICE_OP_END_BOOT)});
  reset.at(e2e::nvol_offset(reset) + 0x40) = 0x11;
  place_file("reset.bin", reset);
  devkit::SweepRequest master_reset = request_for(folder() / "reset.bin");
  master_reset.checks = {devkit::NvolCheck{0x40, 0xFF}};
  expect_same_sweeps(master_reset, "a master reset");
}

TEST_F(SweepSnapshot, ShardsThroughSnapshotsMergeIntoTheSweepOfOwnBoots) {
  devkit::SweepRequest request = request_for(e2e::firmware_result("container.counter-naive"));
  request.choice.torn = true;
  request.own_boots = true;
  devkit::SweepReport whole = devkit::run_sweep(request, {});
  request.own_boots = false;
  std::vector<std::string> files;
  for (request.shard = {0, 2}; request.shard.index < 2; ++request.shard.index) {
    const std::string json =
        devkit::shard_json(devkit::run_sweep(request, {}), request.shard, devkit::sweep_identity(request)).dump();
    files.push_back((folder() / ("shard" + std::to_string(request.shard.index) + ".json")).string());
    devkit::write_file_bytes(files.back(), {json.begin(), json.end()});
  }
  const devkit::SweepReport merged = devkit::merge_shards(files);
  whole.seconds = merged.seconds;
  EXPECT_EQ(devkit::sweep_json(merged), devkit::sweep_json(whole));
}

// The server against devices one at a time: the base itself and a device
// whose non-volatile data differ boot from the snapshot, each as a start of
// its own boots it (the same file after it, the same standard error); a
// device that differs where the runner reads before the entry, or has a
// marker beside it, or another length, is answered "own", untouched, and
// the server serves on.
TEST_F(SweepSnapshot, TheServerBootsOnlyDevicesThatDifferInNonVolatileData) {
  const Bytes base = counting_device();
  const std::uint32_t nvol = e2e::nvol_offset(base);
  const devkit::RunnerJob job = devkit::make_runner_job(runner_command().runner, folder() / "job");
  const auto put = [&](const Bytes& device, bool marker) {
    devkit::empty_device_folder(job, "");
    devkit::write_file_bytes(job.container.string(), device);
    if (marker) devkit::write_file_bytes(job.container.string() + ".unfinished", {'x'});
  };
  put(base, false);
  std::optional<devkit::SnapshotServer> server =
      devkit::start_snapshot_server(job, runner_command().launcher, timeout_seconds);
  ASSERT_TRUE(server);

  Bytes torn_counter = base;
  torn_counter.at(nvol + counter_offset + 8) ^= 0x01;
  Bytes other_state = base;
  other_state.at(nvol) = 0x80;
  Bytes other_image = base;
  other_image.at(nvol - 1) ^= 0x01;
  Bytes longer = base;
  longer.push_back(0xFF);
  struct Case {
    const char* name;
    const Bytes& device;
    bool marker;
    bool from_snapshot;
  };
  const Case cases[] = {
      {"the base", base, false, true},
      {"a torn counter", torn_counter, false, true},
      {"another boot state", other_state, false, false},
      {"a byte before the non-volatile area", other_image, false, false},
      {"a marker beside it", base, true, false},
      {"another length", longer, false, false},
  };
  for (const Case& c : cases) {
    put(c.device, c.marker);
    const std::optional<devkit::RunnerEnd> end = devkit::boot_from_snapshot(*server, job, timeout_seconds);
    ASSERT_GE(server->pid, 0) << c.name;
    ASSERT_EQ(end.has_value(), c.from_snapshot) << c.name;
    if (!end) {
      EXPECT_TRUE(devkit::read_file_bytes(job.container.string()) == c.device) << c.name;
      continue;
    }
    const Bytes booted = devkit::read_file_bytes(job.container.string());
    put(c.device, c.marker);
    const devkit::RunnerEnd own = devkit::run_runner_job(job, {runner_command().launcher, timeout_seconds, {}, {}});
    EXPECT_EQ(end->status, own.status) << c.name;
    EXPECT_EQ(end->errors, own.errors) << c.name;
    EXPECT_TRUE(booted == devkit::read_file_bytes(job.container.string())) << c.name;
    EXPECT_FALSE(booted == c.device) << c.name << ": the firmware counts into the file";
  }
  devkit::stop_snapshot_server(*server);
}

// The server of a delivered container's first boot against the folders
// that cuts among the runner's own writes of that first boot leave (in the
// extension, in the erasure, before its last page), and the delivered
// container itself: each boots from the snapshot as a start of its own
// boots it (the same file after it, no marker left, the same standard
// error). The same with a marker of another text, a changed byte of the
// base image, or a length past the full one is answered "own", untouched.
TEST_F(SweepSnapshot, TheFirstBootServerBootsOnlyDevicesWhoseFirstBootAStartFinishes) {
  const Bytes delivered = e2e::firmware_file("container.counter-careful");
  const devkit::RunnerJob job = devkit::make_runner_job(runner_command().runner, folder() / "job");
  const std::string marker_path = job.container.string() + ".unfinished";
  struct DeviceFolder {
    Bytes device;
    std::optional<Bytes> marker;
    bool operator==(const DeviceFolder&) const = default;
  };
  const auto put = [&](const DeviceFolder& placed) {
    devkit::empty_device_folder(job, "");
    devkit::write_file_bytes(job.container.string(), placed.device);
    if (placed.marker) devkit::write_file_bytes(marker_path, *placed.marker);
  };
  const auto now = [&] {
    DeviceFolder left{devkit::read_file_bytes(job.container.string()), std::nullopt};
    if (std::filesystem::exists(marker_path)) left.marker = devkit::read_file_bytes(marker_path);
    return left;
  };
  const auto run_on = [&](const DeviceFolder& placed, std::vector<std::string> environment) {
    put(placed);
    return devkit::run_runner_job(job, {runner_command().launcher, timeout_seconds, {}, std::move(environment)});
  };
  const auto cut_at = [&](int event) {
    EXPECT_EQ(run_on({delivered, std::nullopt}, {"DEVRUNNER_POWER_CUT=" + std::to_string(event)}).status, 99);
    return now();
  };
  // Events 1 to 9 extend the file, 10 to 18 erase a page each (the careful counter's first boot).
  const DeviceFolder in_extension = cut_at(2), in_erasure = cut_at(12), at_last_page = cut_at(18);
  ASSERT_TRUE(in_extension.marker && in_erasure.marker && at_last_page.marker);
  ASSERT_LT(in_extension.device.size(), in_erasure.device.size());

  put({delivered, std::nullopt});
  std::optional<devkit::SnapshotServer> server =
      devkit::start_snapshot_server(job, runner_command().launcher, timeout_seconds);
  ASSERT_TRUE(server);

  DeviceFolder other_marker = in_erasure;
  other_marker.marker = Bytes{'x'};
  DeviceFolder image_byte = in_extension;
  image_byte.device.at(delivered.size() - 1) ^= 0x01;
  DeviceFolder longer = in_erasure;
  longer.device.push_back(0xFF);
  struct Case {
    const char* name;
    const DeviceFolder& placed;
    bool from_snapshot;
  };
  const DeviceFolder as_delivered{delivered, std::nullopt};
  const Case cases[] = {
      {"as delivered", as_delivered, true},
      {"cut in the extension", in_extension, true},
      {"cut in the erasure", in_erasure, true},
      {"cut before the last page", at_last_page, true},
      {"a marker of another text", other_marker, false},
      {"a changed byte of the base image", image_byte, false},
      {"longer than its full length", longer, false},
  };
  for (const Case& c : cases) {
    put(c.placed);
    const std::optional<devkit::RunnerEnd> end = devkit::boot_from_snapshot(*server, job, timeout_seconds);
    ASSERT_GE(server->pid, 0) << c.name;
    ASSERT_EQ(end.has_value(), c.from_snapshot) << c.name;
    if (!end) {
      EXPECT_TRUE(now() == c.placed) << c.name;
      continue;
    }
    const DeviceFolder booted = now();
    const devkit::RunnerEnd own = run_on(c.placed, {});
    EXPECT_EQ(end->status, own.status) << c.name;
    EXPECT_EQ(end->errors, own.errors) << c.name;
    EXPECT_TRUE(booted == now()) << c.name;
    EXPECT_FALSE(booted.marker) << c.name;
  }
  devkit::stop_snapshot_server(*server);
}

// A firmware that faults in its first boot: a boot from the first boot's
// snapshot writes the crash report that a start of its own writes, in the
// same pass: the second after a cut in the extension, the first after a cut
// in the erasure, when the file had its full length already.
TEST_F(SweepSnapshot, AFirstBootFromTheSnapshotCrashesInThePassOfAStartOfItsOwn) {
  const Bytes delivered = e2e::firmware_file("container.crash");
  const devkit::RunnerJob job = devkit::make_runner_job(runner_command().runner, folder() / "job");
  const std::filesystem::path crash_report = job.container.parent_path() / "device_crash.txt";
  const auto pass_line = [&] {
    const Bytes report = devkit::read_file_bytes(crash_report.string());
    const std::string text(report.begin(), report.end());
    const std::size_t at = text.find("\npass: ");
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  const auto put = [&](const Bytes& device, const std::optional<Bytes>& marker) {
    devkit::empty_device_folder(job, "");
    devkit::write_file_bytes(job.container.string(), device);
    if (marker) devkit::write_file_bytes(job.container.string() + ".unfinished", *marker);
  };
  struct Case {
    int event;  // 1 to 7 extend the file, 8 to 14 erase a page each
    const char* pass;
  };
  for (const Case c : {Case{2, "pass: 2 (Fresh)"}, Case{10, "pass: 1 (Fresh)"}}) {
    put(delivered, std::nullopt);
    const devkit::RunnerEnd cut = devkit::run_runner_job(
        job, {runner_command().launcher, timeout_seconds, {}, {"DEVRUNNER_POWER_CUT=" + std::to_string(c.event)}});
    ASSERT_EQ(cut.status, 99) << c.event;
    const Bytes device = devkit::read_file_bytes(job.container.string());
    const Bytes marker = devkit::read_file_bytes(job.container.string() + ".unfinished");

    put(delivered, std::nullopt);
    std::optional<devkit::SnapshotServer> server =
        devkit::start_snapshot_server(job, runner_command().launcher, timeout_seconds);
    ASSERT_TRUE(server) << c.event;
    put(device, marker);
    const std::optional<devkit::RunnerEnd> end = devkit::boot_from_snapshot(*server, job, timeout_seconds);
    devkit::stop_snapshot_server(*server);
    ASSERT_TRUE(end) << c.event;
    EXPECT_EQ(pass_line(), c.pass) << c.event;

    put(device, marker);
    const devkit::RunnerEnd own = devkit::run_runner_job(job, {runner_command().launcher, timeout_seconds, {}, {}});
    EXPECT_EQ(pass_line(), c.pass) << c.event;
    EXPECT_EQ(end->status, own.status) << c.event;
    EXPECT_EQ(end->errors, own.errors) << c.event;
  }
}

// A firmware whose resolver runs before the entry may read any byte: its
// snapshot serves nothing.
TEST_F(SweepSnapshot, ASnapshotAfterFirmwareCodeServesNothing) {
  EXPECT_EQ(boot(e2e::firmware_file("container.resolver-answers")).exit_code, 0);
  const devkit::RunnerJob job = devkit::make_runner_job(runner_command().runner, folder() / "job");
  devkit::empty_device_folder(job, "");
  devkit::write_file_bytes(job.container.string(), container_now());
  EXPECT_FALSE(devkit::start_snapshot_server(job, runner_command().launcher, timeout_seconds));
}

class SweepServerRefusals : public e2e::Firmware {};

TEST_F(SweepServerRefusals, EachIsOneLine) {
  place_file("Dev1/device.bin", e2e::firmware_file("container.counter-careful"));
  if (windows()) {
    const e2e::ScopedEnvironment sweep("DEVRUNNER_SWEEP", "1");
    const e2e::RunResult refused = run({"-fw", "Dev1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.standard_error, "devrunner: snapshot boots need fork, which this system does not have: "
                                      "DEVRUNNER_SWEEP is the Linux runner's\n");
    return;
  }
  struct Case {
    const char* sweep;
    const char* other;
    const char* value;
    const char* option;
    const char* line;
  };
  const Case cases[] = {
      {"2", nullptr, nullptr, nullptr, "devrunner: DEVRUNNER_SWEEP must be 1 or 0\n"},
      {"1", "DEVRUNNER_POWER_CUT", "count", nullptr,
       "devrunner: DEVRUNNER_SWEEP cannot be combined with DEVRUNNER_POWER_CUT\n"},
      {"1", "DEVRUNNER_FUZZ", "nvol+0x100:4", nullptr,
       "devrunner: DEVRUNNER_SWEEP cannot be combined with DEVRUNNER_FUZZ\n"},
      {"1", nullptr, nullptr, "-uselogfile",
       "devrunner: DEVRUNNER_SWEEP does not take -debug, -vistal or -uselogfile: its boots report on standard "
       "error\n"},
  };
  for (const Case& c : cases) {
    const e2e::ScopedEnvironment sweep("DEVRUNNER_SWEEP", c.sweep);
    std::optional<e2e::ScopedEnvironment> other;
    if (c.other) other.emplace(c.other, c.value);
    std::vector<std::string> arguments{"-fw", "Dev1"};
    if (c.option) arguments.push_back(c.option);
    const e2e::RunResult refused = run(arguments);
    EXPECT_EQ(refused.exit_code, 1) << c.line;
    EXPECT_EQ(refused.standard_error, c.line);
  }
  EXPECT_TRUE(read_file("Dev1/device.bin") == e2e::firmware_file("container.counter-careful")) << "nothing written";
}

}  // namespace
