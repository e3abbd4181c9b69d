#pragma once
// A fuzz folder: everything of one devkit fuzz run below OUT, so that
// devkit fuzz report and repro find it again, and a run can go on later:
//
//   OUT/devkit-fuzz.json   what the run fuzzes (the window, power cuts,
//                          self-checks, afl's -t, the container's SHA-256,
//                          whether it is fuzzed blind); a folder without it
//                          is none of ours
//   OUT/bin/RUNNER         the Linux runner (runner_start.h), whose base
//                          folder OUT is
//   OUT/dev/device.bin     the container booted once as usual, so that the
//                          snapshot is of a Normal boot pass; device.sym beside
//   OUT/seeds/window       the seed: the window's bytes in that container
//   OUT/findings/NAME/     afl-fuzz's output, one folder per instance
//   OUT/logs/NAME.txt      afl-fuzz's screen where no terminal shows it
//   OUT/report/            the last report, and a folder per group with its
//                          reproducing container
//
// The runner starts in OUT as bin/RUNNER: it finds its options anywhere in
// its command line, its own path included, so that OUT's path there (a
// folder "acme-fw" or "nightly-debug") would be taken for -fw or -debug.
// The runner runs with DEVRUNNER_CI_EXIT_CODES=1, so that a replay's exit
// code tells how it ended, and with no fuzzing, power-cut or coverage
// variable of the caller's environment but those given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_window.h"

namespace devkit {

struct FuzzSettings {
  FuzzWindow window;
  bool power_cut = false;
  bool self_check = false;
  std::uint32_t timeout_ms = 1000;  // afl-fuzz's -t
  std::string container_sha256;     // of the container given, in hexadecimal
  std::string runner;               // its file name in OUT/bin
  bool blind = false;
  bool operator==(const FuzzSettings&) const = default;
};

inline constexpr char fuzz_marker_name[] = "devkit-fuzz.json";

std::string fuzz_settings_json(const FuzzSettings& settings);
// Nothing for text that is not such a document.
std::optional<FuzzSettings> parse_fuzz_settings(const std::string& text);

struct FuzzFolder {
  std::filesystem::path out;  // as the user gave it
  FuzzSettings settings;
  std::string launcher;  // qemu-i386 where the kernel runs no 32-bit program; else empty

  // The runner's path from OUT, which it is started in.
  std::filesystem::path runner_in_out() const { return std::filesystem::path("bin") / settings.runner; }
  std::filesystem::path device() const { return out / "dev"; }
  std::filesystem::path seeds() const { return out / "seeds"; }
  std::filesystem::path findings() const { return out / "findings"; }
  std::filesystem::path logs() const { return out / "logs"; }
};

// What OUT holds: nothing (absent or an empty folder), a fuzz folder of ours,
// or anything else, which is refused.
enum class OutState { empty, ours };
OutState out_state(const std::filesystem::path& out);

// The fuzz folder at `out`; refused when it is none of ours.
FuzzFolder open_fuzz_folder(const std::filesystem::path& out, const std::string& qemu);

// The variables of the runner's fuzzing mode for `settings`.
std::vector<std::string> fuzz_variables(const FuzzSettings& settings);

struct RunnerCall {
  std::string device_folder;                 // below OUT, the runner's -fw
  std::uint32_t timeout_seconds = 10;        // its -timeout
  std::vector<std::string> environment;      // NAME=VALUE, beside DEVRUNNER_CI_EXIT_CODES=1
  std::vector<std::string> options;          // after -fw and -timeout
  std::filesystem::path input;               // its standard input; empty: none
};

struct RunnerOutcome {
  int status = 0;      // exit code; 128 + N for a signal
  std::string errors;  // standard error
};

// Runs the runner of `folder` once and waits for it, killing it with its
// process group 10 s past its -timeout. It is not given a stop signal: the
// stop comes to devkit, which kills it at once and throws Stopped.
RunnerOutcome run_runner(const FuzzFolder& folder, const RunnerCall& call);

// A folder made beside `path` under a name of its own, for what is to take
// path's place in one rename; removed, unless kept, when it goes.
class StagingFolder {
 public:
  explicit StagingFolder(const std::filesystem::path& path);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Puts the folder in `target`'s place: where it is absent or an empty
  // folder, or (replace) a folder of ours, which goes.
  void publish(const std::filesystem::path& target, bool replace);

 private:
  std::filesystem::path path_;
  bool published_ = false;
};

// The SHA-256 of `bytes` in lowercase hexadecimal.
std::string sha256_text(const std::vector<std::uint8_t>& bytes);

}  // namespace devkit
