#include "powercut_sweep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "container.h"
#include "external_tools.h"
#include "file_bytes.h"
#include "journal_replay.h"
#include "refused.h"
#include "runner_job.h"
#include "snapshot_server.h"
#include "stop_signals.h"
#include "write_journal.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto progress_interval = std::chrono::milliseconds(250);
constexpr char power_cut_variable[] = "DEVRUNNER_POWER_CUT";
constexpr char coverage_variable[] = "DEVRUNNER_COVERAGE";

using Job = RunnerJob;

// Everything that the sweep's runs share.
struct Sweep {
  const SweepRequest& request;
  fs::path original;  // the container as given, copied once
  fs::path runner;    // the real runner, symbolic links resolved
  std::vector<std::uint8_t> original_bytes;
  // The recording run's events, and its journal when that gives back the
  // folder the run left.
  std::vector<ListedEvent> events;
  std::optional<WriteJournal> journal;
  // For the firmware's words: the container's areas and its symbol file.
  std::optional<ContainerAreas> areas;
  std::optional<SymbolTable> symbols;
  // The device that the jobs' sweep servers of a booted device boot to
  // their snapshot, and the end of the bytes (the container up to the boot
  // control block's end) in which a device must equal it to be worth a
  // boot from there.
  std::optional<DeviceFolder> snapshot_base;
  std::uint32_t snapshot_bytes_end = 0;
  // The container as delivered, which the jobs' first-boot servers boot to
  // the entry of its first boot; for the cuts among the runner's own
  // writes of that first boot, which leave its marker.
  std::optional<DeviceFolder> first_boot_base;
};

// A job's sweep server of one kind, once one was started.
// Its tree: the job's own for the first-boot server, a second one for the
// booted device's, which may boot to its snapshot while the other serves.
struct ServerSlot {
  const Job* job = nullptr;
  std::optional<SnapshotServer> server;
  bool tried = false;
  bool awaiting_hello = false;  // launched early; its folder untouched since
};

// A job's runs: its tree, and its sweep servers.
struct JobRuns {
  const Job& job;
  ServerSlot booted;
  ServerSlot first_boot;
  ~JobRuns() {
    for (ServerSlot* slot : {&booted, &first_boot}) {
      if (slot->server) stop_snapshot_server(*slot->server);
    }
  }
};

Job make_job(const Sweep& sweep, const fs::path& root) { return make_runner_job(sweep.runner, root); }

fs::path job_root(const fs::path& scratch, std::size_t job) { return scratch / ("job" + std::to_string(job)); }
fs::path booted_root(const fs::path& scratch, std::size_t job) { return job_root(scratch, job) += "-booted"; }

// The first job, made before the recording run so that its first-boot
// server boots the delivered container to its snapshot meanwhile, and its
// booted device's server, launched once the recording run gave its base.
struct EarlyStart {
  std::optional<Job> job;
  std::optional<SnapshotServer> first_boot;
  std::optional<Job> booted_job;
  std::optional<SnapshotServer> booted;
  ~EarlyStart() {
    for (std::optional<SnapshotServer>* server : {&first_boot, &booted}) {
      if (*server) stop_snapshot_server(**server);
    }
  }
};

fs::path marker_of(const Job& job) { return job.container.string() + ".unfinished"; }

// An empty device folder, whatever earlier runs left there (the container's
// extension, a crash report), with the symbol file that coverage needs.
void empty_device(const Sweep& sweep, const Job& job) {
  empty_device_folder(job, sweep.request.coverage.empty() ? "" : sweep.request.symbols);
}

// The device folder as the original container alone.
void fresh_device(const Sweep& sweep, const Job& job) {
  empty_device(sweep, job);
  copy_to_new_file(sweep.original.string(), job.container.string());
}

void place_device(const Sweep& sweep, const Job& job, const DeviceFolder& folder) {
  refill_device_folder(job, sweep.request.coverage.empty() ? "" : sweep.request.symbols, folder.container);
  if (folder.marker) write_file_bytes(marker_of(job).string(), {folder.marker->begin(), folder.marker->end()});
}

DeviceFolder device_now(const Job& job) {
  DeviceFolder folder{read_file_bytes(job.container.string()), std::nullopt};
  if (fs::exists(marker_of(job))) {
    const std::vector<std::uint8_t> marker = read_file_bytes(marker_of(job).string());
    folder.marker = std::string(marker.begin(), marker.end());
  }
  return folder;
}

// One run of the job's runner on the job's container. `power_cut` is the
// variable's value; empty for a normal boot.
RunnerEnd run_runner(const Sweep& sweep, const Job& job, const std::string& power_cut) {
  const std::string variable = power_cut_variable;
  const std::string coverage = coverage_variable;
  RunnerRun run;
  run.launcher = sweep.request.launcher;
  run.timeout_seconds = sweep.request.timeout_seconds;
  // The verdicts read the runner's default exit codes, whatever a CI job
  // around devkit asked of its own runs.
  run.environment_changes = {
      power_cut.empty() ? variable : variable + "=" + power_cut,
      sweep.request.coverage.empty() ? coverage : coverage + "=" + sweep.request.coverage,
      "DEVRUNNER_CI_EXIT_CODES"};
  return run_runner_job(job, run);
}

Verdict judge_boot(const Sweep& sweep, const Job& job, const RunnerEnd& end) {
  std::string failed_check;
  if (!sweep.request.checks.empty()) {
    failed_check = failed_nvol_check(read_file_bytes(job.container.string()), sweep.request.checks);
  }
  return boot_verdict(end, failed_check);
}

// Whether the runner would likely boot `folder` from the snapshot of the
// sweep's base: a guess, which the runner checks on every boot.
bool worth_a_snapshot(const Sweep& sweep, const DeviceFolder& folder) {
  if (!sweep.snapshot_base || folder.marker) return false;
  const std::vector<std::uint8_t>& base = sweep.snapshot_base->container;
  const std::size_t end = sweep.snapshot_bytes_end;
  return folder.container.size() == base.size() && end <= base.size() &&
         std::equal(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(end), folder.container.begin());
}

// Whether the runner would likely boot `folder`, rebuilt from the journal,
// from the snapshot of the delivered container's first boot: a cut among
// the runner's own writes of that first boot (its marker beside it, the
// delivered bytes at its start); a guess, which the runner checks.
bool worth_a_first_boot_snapshot(const Sweep& sweep, const DeviceFolder& folder) {
  if (!sweep.first_boot_base || !folder.marker) return false;
  const std::vector<std::uint8_t>& delivered = sweep.first_boot_base->container;
  return folder.container.size() >= delivered.size() &&
         std::equal(delivered.begin(), delivered.end(), folder.container.begin());
}

// The server in `slot`: one launched early once its hello came, else one
// started on `base` (which it puts in the slot's folder) unless one was
// tried already; nothing when none serves.
SnapshotServer* server_of(const Sweep& sweep, ServerSlot& slot, const DeviceFolder& base) {
  if (slot.job == nullptr) return nullptr;
  if (slot.awaiting_hello) {
    slot.awaiting_hello = false;
    if (!snapshot_server_ready(*slot.server, *slot.job, sweep.request.timeout_seconds)) slot.server.reset();
  }
  if (!slot.server && !slot.tried) {
    slot.tried = true;
    place_device(sweep, *slot.job, base);
    slot.server = start_snapshot_server(*slot.job, sweep.request.launcher, sweep.request.timeout_seconds);
  }
  return slot.server ? &*slot.server : nullptr;
}

// The slot and base of the server that may boot `folder`; none when no
// snapshot would.
std::pair<ServerSlot*, const DeviceFolder*> snapshot_for(const Sweep& sweep, JobRuns& runs, const DeviceFolder& folder,
                                                         bool in_place) {
  if (worth_a_snapshot(sweep, folder)) return {&runs.booted, &*sweep.snapshot_base};
  // A cut run's folder keeps its own marker, whose binding a copy may lose.
  if (!in_place && worth_a_first_boot_snapshot(sweep, folder)) return {&runs.first_boot, &*sweep.first_boot_base};
  return {nullptr, nullptr};
}

// A normal boot of `folder`, judged: from a job's snapshot where the
// runner lets it, else by a start of its own. `in_place`: the folder lies
// in the job's folder already (as a cut run left it, whose master-reset
// marker a copy would not keep bound).
Verdict boot_folder(const Sweep& sweep, JobRuns& runs, const DeviceFolder& folder, bool in_place) {
  bool placed = in_place;
  if (const auto [slot, base] = snapshot_for(sweep, runs, folder, in_place); slot) {
    if (SnapshotServer* server = server_of(sweep, *slot, *base)) {
      const Job& served = *slot->job;
      place_device(sweep, served, folder);
      placed = placed || &served == &runs.job;
      const std::optional<RunnerEnd> end = boot_from_snapshot(*server, served, sweep.request.timeout_seconds);
      if (server->pid < 0) {
        // Ended at a boot's time limit (then started again when needed) or gone.
        slot->server.reset();
        slot->tried = !end;
        placed = placed && &served != &runs.job;
      }
      if (end) return judge_boot(sweep, served, *end);
    }
  }
  if (!placed) place_device(sweep, runs.job, folder);
  return judge_boot(sweep, runs.job, run_runner(sweep, runs.job, ""));
}

// The recording run's journal, when it gives back exactly the folder that
// the run left; otherwise every cut point gets a cut run of its own.
std::optional<WriteJournal> usable_journal(const Sweep& sweep, const Job& job) {
  const fs::path file = job.container.string() + write_journal_suffix;
  if (!fs::exists(file)) return std::nullopt;
  try {
    const DeviceFolder left = device_now(job);
    WriteJournal journal = read_write_journal(read_file_bytes(file.string()),
                                              static_cast<std::uint32_t>(sweep.original_bytes.size()),
                                              static_cast<std::uint32_t>(std::min<std::size_t>(
                                                  left.container.size(), std::numeric_limits<std::uint32_t>::max())));
    if (journal_events(journal) != sweep.events.size() || folder_at_end(journal, sweep.original_bytes) != left) {
      return std::nullopt;
    }
    return journal;
  } catch (const Refused&) {
    return std::nullopt;
  }
}

// One uninterrupted run that lists the write events and records the
// journal of the folders that a cut before each leaves.
void record_write_events(Sweep& sweep, const Job& job) {
  fresh_device(sweep, job);
  const RunnerEnd end = run_runner(sweep, job, "record");
  const Verdict verdict = judge_boot(sweep, job, end);
  if (verdict.outcome != Outcome::boots) {
    throw Refused("the container does not boot even without a power cut (" +
                  std::string(outcome_name(verdict.outcome)) + ": " + verdict.detail + ")");
  }
  auto events = listed_write_events(end.errors);
  if (!events) {
    throw Refused("the runner listed no write events (no \"write event K: WHAT\" lines and \"write events: N\" "
                  "line): a runner without DEVRUNNER_POWER_CUT=record?");
  }
  sweep.events = std::move(*events);
  sweep.journal = usable_journal(sweep, job);
}

// The folder a cut at `point` leaves, rebuilt from the journal; nothing
// when the point needs a cut run of its own.
std::optional<DeviceFolder> rebuilt_folder(const Sweep& sweep, const CutPoint& point) {
  if (!sweep.journal) return std::nullopt;
  const ListedEvent& event = sweep.events[point.event - 1];
  DeviceFolder folder = rebuilt_cut(*sweep.journal, sweep.original_bytes, point, event.store_offset.value_or(0));
  if (needs_its_own_cut_run(folder)) return std::nullopt;
  return folder;
}

FirmwareWords words_of(const Sweep& sweep, const CutPoint& point) {
  return firmware_words(sweep.events[point.event - 1], point, sweep.areas, sweep.symbols ? &*sweep.symbols : nullptr);
}

PointResult sweep_point(const Sweep& sweep, JobRuns& runs, const CutPoint& point) {
  if (const auto folder = rebuilt_folder(sweep, point)) {
    const std::string what = cut_point_description(sweep.events[point.event - 1], point);
    return {point.event, what, boot_folder(sweep, runs, *folder, false), point.written, words_of(sweep, point)};
  }
  fresh_device(sweep, runs.job);
  const RunnerEnd cut_end = run_runner(sweep, runs.job, cut_point_name(point));
  PointResult result{point.event, cut_description(cut_end.errors, point).value_or(""), {}, point.written,
                     words_of(sweep, point)};
  if (const auto failure = cut_run_failure(cut_end, point)) {
    result.verdict = *failure;
  } else {
    result.verdict = boot_folder(sweep, runs, device_now(runs.job), true);
  }
  return result;
}

// Its first two bytes only: a runner is megabytes long.
bool is_windows_program(const fs::path& runner) {
  std::ifstream file(runner, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}

// Whether sweep servers may serve: not where own boots are asked for, nor
// for coverage (whose counters each boot of its own writes), nor for
// devrunner.exe (Windows has no fork), nor without a journal to rebuild
// the folders from (known once the recording run is over).
bool snapshots_may_serve(const Sweep& sweep) {
  const SweepRequest& request = sweep.request;
  return !request.own_boots && request.coverage.empty() && sweep.areas && !is_windows_program(sweep.runner);
}
bool snapshots_serve(const Sweep& sweep) { return snapshots_may_serve(sweep) && sweep.journal; }

// The first job's first-boot server on the delivered container, launched
// while the recording run goes on; nothing where no snapshot may serve.
void start_early(const Sweep& sweep, const fs::path& scratch, EarlyStart& early) {
  if (!snapshots_may_serve(sweep)) return;
  early.job = make_job(sweep, job_root(scratch, 0));
  fresh_device(sweep, *early.job);
  early.first_boot = launch_snapshot_server(*early.job, sweep.request.launcher, sweep.request.timeout_seconds);
}

// The first job's booted device's server on the sweep's base, launched
// while the first points boot.
void start_early_booted(const Sweep& sweep, const fs::path& scratch, EarlyStart& early) {
  early.booted_job = make_job(sweep, booted_root(scratch, 0));
  place_device(sweep, *early.booted_job, *sweep.snapshot_base);
  early.booted = launch_snapshot_server(*early.booted_job, sweep.request.launcher, sweep.request.timeout_seconds);
}

// The device that most of `cuts` leave, among those that the journal
// rebuilds without a marker, when two or more leave one that a snapshot of
// it may boot: the base of the jobs' sweep servers of a booted device.
std::optional<DeviceFolder> snapshot_base(Sweep& sweep, const std::vector<CutPoint>& cuts) {
  sweep.snapshot_bytes_end = sweep.areas->nvol + boot_control_size;
  std::vector<std::pair<DeviceFolder, std::size_t>> groups;
  for (const CutPoint& point : cuts) {
    // A cut among the runner's own writes leaves its pass's marker: only
    // the firmware's stores are worth rebuilding here.
    if (!sweep.events[point.event - 1].store_offset) continue;
    std::optional<DeviceFolder> folder = rebuilt_folder(sweep, point);
    if (!folder || folder->marker) continue;
    sweep.snapshot_base = folder;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& known) { return worth_a_snapshot(sweep, known.first); });
    if (group == groups.end()) {
      groups.emplace_back(std::move(*folder), 1);
    } else {
      ++group->second;
    }
  }
  sweep.snapshot_base.reset();
  const auto largest = std::max_element(groups.begin(), groups.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  if (largest == groups.end() || largest->second < 2) return std::nullopt;
  return largest->first;
}

// Every job's tree, made before any job's runner starts: where a job's
// runner is a copy (job folders on another file system than the runner),
// a runner started while another thread still wrote its copy would hold that
// copy open for writing, and executing the copy would then fail ("Text file
// busy").
struct JobTrees {
  Job job;
  std::optional<Job> booted;  // where a booted device's snapshot may serve
};

std::vector<JobTrees> make_jobs(const Sweep& sweep, const fs::path& scratch, std::size_t count,
                                const EarlyStart& early) {
  std::vector<JobTrees> jobs;
  for (std::size_t job = 0; job < count; ++job) {
    JobTrees trees{job == 0 && early.job ? *early.job : make_job(sweep, job_root(scratch, job)), std::nullopt};
    if (job == 0 && early.booted_job) {
      trees.booted = early.booted_job;
    } else if (sweep.snapshot_base) {
      trees.booted = make_job(sweep, booted_root(scratch, job));
    }
    jobs.push_back(std::move(trees));
  }
  return jobs;
}

// Runs every cut point on `jobs` threads, each in its own job tree; the
// first failure to run one stops them all and is thrown here, after a stop
// signal, which stops them too.
std::vector<PointResult> sweep_points(const Sweep& sweep, const fs::path& scratch,
                                      const std::vector<CutPoint>& cuts, const SweepProgress& progress,
                                      EarlyStart& early) {
  std::vector<PointResult> results(cuts.size());
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex lock;
  std::condition_variable worker_ended;
  std::exception_ptr failure;
  std::size_t running = std::clamp<std::size_t>(sweep.request.jobs, 1, std::max<std::size_t>(cuts.size(), 1));
  const std::vector<JobTrees> jobs = make_jobs(sweep, scratch, running, early);
  // Before any point touches the first job's folder, which its server reads at its start.
  if (early.first_boot && (!sweep.first_boot_base ||
                           !snapshot_server_ready(*early.first_boot, jobs.front().job, sweep.request.timeout_seconds))) {
    stop_snapshot_server(*early.first_boot);
    early.first_boot.reset();
  }
  const auto work = [&](const JobTrees& trees) {
    try {
      JobRuns runs{trees.job, {}, {}};
      runs.first_boot.job = &trees.job;
      runs.booted.job = trees.booted ? &*trees.booted : nullptr;
      if (&trees == &jobs.front() && early.job) {
        runs.first_boot.server = std::exchange(early.first_boot, std::nullopt);
        runs.first_boot.tried = true;
      }
      if (&trees == &jobs.front() && early.booted) {
        runs.booted.server = std::exchange(early.booted, std::nullopt);
        runs.booted.tried = true;
        runs.booted.awaiting_hello = true;
      }
      for (std::size_t index; (index = next++) < cuts.size(); ++done) results[index] = sweep_point(sweep, runs, cuts[index]);
    } catch (...) {
      next = cuts.size();
      const std::lock_guard guard(lock);
      if (!failure) failure = std::current_exception();
    }
    const std::lock_guard guard(lock);
    --running;
    worker_ended.notify_one();
  };
  std::vector<std::thread> workers;
  for (const JobTrees& trees : jobs) workers.emplace_back(work, std::cref(trees));
  {
    std::unique_lock guard(lock);
    std::size_t shown = cuts.size() + 1;
    for (bool ended = false; !ended;) {
      ended = worker_ended.wait_for(guard, progress_interval, [&] { return running == 0; });
      if (done != shown && progress) progress(shown = done, cuts.size());
    }
  }
  for (std::thread& worker : workers) worker.join();
  throw_if_stopped();
  if (failure) std::rethrow_exception(failure);
  return results;
}

SweepReport sweep_container(const SweepRequest& request, const SweepProgress& progress) {
  if (!fs::is_regular_file(request.container)) throw Refused(request.container + ": no container there");
  std::error_code missing;
  const fs::path runner = fs::canonical(request.runner, missing);
  if (missing || !fs::is_regular_file(runner)) throw Refused(request.runner + ": no runner there");
  if (!request.coverage.empty() && !fs::is_regular_file(request.symbols)) {
    throw Refused(request.symbols + ": no symbol file there; the runner finds the coverage counters through it");
  }
  if (!request.symbols.empty() && !fs::is_regular_file(request.symbols)) {
    throw Refused(request.symbols + ": no symbol file there");
  }

  const TempFolder scratch;
  Sweep sweep{request, scratch.path() / "original.bin", runner, read_file_bytes(request.container), {}, {}, {}, {}, {}, 0,
              {}};
  write_file_bytes(sweep.original.string(), sweep.original_bytes);
  sweep.areas = container_areas(sweep.original_bytes);
  sweep.symbols = symbols_of_base_image(sweep.original_bytes, request.symbols);
  EarlyStart early;
  start_early(sweep, scratch.path(), early);
  record_write_events(sweep, make_job(sweep, scratch.path() / "record"));

  SweepReport report;
  report.write_events = static_cast<std::uint32_t>(sweep.events.size());
  std::vector<std::uint32_t> store_widths;
  for (const ListedEvent& event : sweep.events) store_widths.push_back(event.width);
  const std::vector<CutPoint> chosen = cut_points_of(choose_cut_points(report.write_events, request.choice),
                                                     store_widths, request.choice.torn);
  report.chosen_points = chosen.size();
  const std::vector<CutPoint> cuts = shard_of(chosen, request.shard);
  if (snapshots_serve(sweep)) {
    sweep.snapshot_base = snapshot_base(sweep, cuts);
    sweep.first_boot_base = DeviceFolder{sweep.original_bytes, std::nullopt};
    if (sweep.snapshot_base) start_early_booted(sweep, scratch.path(), early);
  }
  const auto start = Clock::now();
  report.points = sweep_points(sweep, scratch.path(), cuts, progress, early);
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report;
}

}  // namespace

SweepReport run_sweep(const SweepRequest& request, const SweepProgress& progress) {
  // Outermost, so that a signal that comes too late to stop anything takes
  // effect only once the sweep's folders are gone.
  const StopSignals stop_signals;
  try {
    return sweep_container(request, progress);
  } catch (const fs::filesystem_error& error) {
    throw Refused(error.what());
  }
}

}  // namespace devkit
