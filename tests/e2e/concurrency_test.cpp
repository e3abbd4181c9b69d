// Several runners of one base folder, an IDE and kills, on one state file:
// every look at the file, taken without the lock as any reader might, must
// find it whole, with no line of a running device lost and no other section
// touched; and a killed runner keeps in its container what its firmware wrote.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "firmware_report.h"
#include "harness.h"
#include "ide_state.h"
#include "state_view.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::scripted;
using e2e::step;
using Clock = std::chrono::steady_clock;
using Section = std::map<std::string, std::string>;  // key -> value
using e2e::Lines;
using e2e::section_lines;

// Compared line by line, header included, so a reordered or added line counts as a change too.
const Lines foreign_section{"[IDE]", "Keep=1", "Also=kept"};

// One name serves as the device's folder, its section header and the stem of its stderr file,
// which keeps the runners apart in one base folder.
std::string device_name(int device) { return "Dev" + std::to_string(device); }

// A script that reboots `passes - 1` times and then stops.
Bytes rebooting(int passes) {
  // With passes = 3 this gives two pairs of boot action and end, then a last end: five steps and
  // three boots, the number the first test reads back from the report.
  std::vector<DeviceStep> steps;
  for (int pass = 1; pass < passes; ++pass) {
    steps.push_back(step(DEVICE_OP_BOOT_ACTION, 1));
    steps.push_back(step(DEVICE_OP_END_BOOT));
  }
  steps.push_back(step(DEVICE_OP_END_BOOT));
  return scripted(steps);
}

// Starts at index 1 to skip the header, so an empty section gives no keys. A line without an
// equals sign becomes a key whose value is the whole line, since npos + 1 wraps to 0. Of two lines
// with one key the later wins.
Section keys_of(const Lines& section) {
  Section keys;
  for (std::size_t i = 1; i < section.size(); ++i) {
    const std::size_t equals = section[i].find('=');
    keys[section[i].substr(0, equals)] = section[i].substr(equals + 1);
  }
  return keys;
}

// Follows one device's section across looks: a key line, once there, stays
// until the whole section goes at the runner's end, which is final.
struct SectionHistory {
  // Only grows, so a key that vanishes is counted again at each later look that lacks it.
  std::set<std::string> keys;
  bool gone = false;
  int lost = 0;

  void seen(const Lines& section) {
    if (section.empty()) {
      // An absent section means the runner's end only if keys were seen before; until then the
      // runner may just not have written it yet.
      gone = gone || !keys.empty();
      return;
    }
    // A section that comes back after its end counts as a loss at each look that shows it.
    if (gone) ++lost;
    const Section now = keys_of(section);
    // Only the presence of a key matters; a changed value is normal.
    for (const std::string& key : keys) lost += now.count(key) == 0 ? 1 : 0;
    for (const auto& [key, value] : now) keys.insert(key);
  }
};

class StateConcurrency : public e2e::FirmwareTest {
 protected:
  fs::path state_file() const { return folder() / "PC_DEVICES.DAT"; }

  void place_state(const std::vector<Lines>& sections) {
    Lines lines;
    for (const Lines& section : sections) lines.insert(lines.end(), section.begin(), section.end());
    e2e::write_state(state_file(), lines);
  }

  // Returns the process id that the tests wait for and kill. Without place_container the device
  // goes on with the container its last process left behind.
  int start_device(int device, const Bytes& container, bool place_container = true) {
    if (place_container) place_file(device_name(device) + "/device.bin", container);
    return start({"-fw", device_name(device), "-debug"}, folder() / (device_name(device) + ".stderr"));
  }

  // What the IDE does for a device waiting for its debugger: "Debugger=Ready"
  // below the runner's lines, under the same mutex (devrunner.exe under wine
  // has a mutex of its own, so there the line is placed before the start).
  void answer_debugger_waits(const Lines& lines, int devices) {
    if (windows()) return;
    for (int device = 1; device <= devices; ++device) {
      const Section keys = keys_of(section_lines(lines, "[" + device_name(device) + "]"));
      // The keys come from the look just taken. Ready is written when the wait shows and no
      // Debugger key is there yet, so an answer already given is not written again.
      if (keys.count("WaitForDebugger") == 0 || keys.count("Debugger") != 0) continue;
      devkit::set_state_key(devkit::state_place(folder().string(), device_name(device)), u"Debugger", u"Ready");
    }
  }
  std::vector<Lines> debugger_lines(int devices) const {
    std::vector<Lines> sections;
    if (windows()) {
      for (int device = 1; device <= devices; ++device) sections.push_back({"[" + device_name(device) + "]", "Debugger=Ready"});
    }
    return sections;
  }
};

TEST_F(StateConcurrency, EightRunnersAndTheIdeLoseNoLine) {
  constexpr int runners = 8;
  constexpr int passes = 3;
  std::vector<Lines> sections = debugger_lines(runners);
  sections.push_back(foreign_section);
  place_state(sections);
  const Bytes container = rebooting(passes);
  // Keyed by process id because waitpid is asked by id; the kill test keys the other way because
  // it picks a device.
  std::map<int, int> running;  // process id -> device
  for (int device = 1; device <= runners; ++device) running[start_device(device, container)] = device;

  // Devices count from 1, so element 0 stays unused.
  std::vector<SectionHistory> history(runners + 1);
  int looks = 0, versions = 0, broken = 0, foreign_changed = 0;
  Lines previous;
  std::map<int, int> exit_codes;
  const auto started = Clock::now();
  // The time limit keeps a hung runner from blocking the test; whatever is left in the map is
  // killed after the loop and reported.
  while (!running.empty() && Clock::now() - started < std::chrono::seconds(150)) {
    const std::optional<Lines> lines = e2e::look_at_state(state_file());
    ++looks;
    if (!lines) {
      ++broken;
    } else {
      // Counts differences between neighbouring looks, so several writes within one pause show as
      // one version.
      if (*lines != previous) ++versions;
      previous = *lines;
      if (section_lines(*lines, "[IDE]") != foreign_section) ++foreign_changed;
      for (int device = 1; device <= runners; ++device)
        history[device].seen(section_lines(*lines, "[" + device_name(device) + "]"));
      answer_debugger_waits(*lines, runners);
    }
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      // With WNOHANG the call returns 0 while the process still runs, so the looks at the file go
      // on.
      if (waitpid(it->first, &status, WNOHANG) == it->first) {
        // A runner ended by a signal gets -1, which fails the comparison with 0 below.
        exit_codes[it->second] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& [pid, device] : running) kill(pid, SIGKILL);
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();

  int lost = 0;
  for (int device = 1; device <= runners; ++device) {
    lost += history[device].lost;
    // A runner that never ended has no entry and reads as 0 here; the check that the map is empty
    // is what reports it.
    EXPECT_EQ(exit_codes[device], 0) << device_name(device);
    EXPECT_EQ(e2e::read_report(read_file(device_name(device) + "/device.bin")).boots().size(), std::size_t{passes});
  }
  EXPECT_TRUE(running.empty()) << "runners still running";
  EXPECT_EQ(broken, 0) << "looks that found the file cut or malformed";
  EXPECT_EQ(foreign_changed, 0);
  EXPECT_EQ(lost, 0) << "key lines of running devices lost";
  // The whole file must equal the foreign section, so a leftover device line fails too.
  EXPECT_EQ(e2e::look_at_state(state_file()), std::optional<Lines>(foreign_section)) << "every runner removed its section";
  std::cout << "  " << runners << " runners, " << versions << " file versions seen in " << looks << " looks over "
            << seconds << " s, " << lost << " lines lost\n";
}

TEST_F(StateConcurrency, KilledRunnersNeverCutTheFileNorTouchOtherSections) {
  constexpr int runners = 4;
  std::vector<Lines> sections = debugger_lines(runners);
  sections.push_back(foreign_section);
  place_state(sections);
  // The script has 40 passes, so that kills can fall at many points of a runner's work.
  const Bytes container = rebooting(40);
  std::map<int, int> running;  // device -> process id
  for (int device = 1; device <= runners; ++device) running[device] = start_device(device, container);

  // The fixed seed repeats the sequence of devices and pauses, though the moment a kill hits still
  // depends on timing.
  std::mt19937 random(12345);
  int kills = 0, looks = 0, broken = 0, foreign_changed = 0;
  auto next_kill = Clock::now() + std::chrono::milliseconds(300);
  const auto started = Clock::now();
  while (Clock::now() - started < std::chrono::seconds(15)) {
    const std::optional<Lines> lines = e2e::look_at_state(state_file());
    ++looks;
    if (!lines) {
      ++broken;
    } else {
      if (section_lines(*lines, "[IDE]") != foreign_section) ++foreign_changed;
      answer_debugger_waits(*lines, runners);
    }
    if (Clock::now() >= next_kill) {
      // The remainder is 0 to 3, so the device is 1 to 4.
      const int device = 1 + static_cast<int>(random() % runners);
      kill(running[device], SIGKILL);
      // Waiting first makes sure that the old process is gone before its successor opens the same
      // files. A runner that had already ended stays a zombie until this call, so its id cannot
      // have passed to another process.
      waitpid(running[device], nullptr, 0);
      ++kills;
      // The container is not placed again: the new runner has to cope with what the killed one
      // left.
      running[device] = start_device(device, container, false);
      // The next kill comes 50 to 449 ms after the restart.
      next_kill = Clock::now() + std::chrono::milliseconds(50 + random() % 400);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& [device, pid] : running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  EXPECT_EQ(broken, 0) << "looks that found the file cut or malformed";
  EXPECT_EQ(foreign_changed, 0);
  // Taken after every runner has been killed and waited for, so this look shows the file as the
  // kills left it.
  const std::optional<Lines> after = e2e::look_at_state(state_file());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(section_lines(*after, "[IDE]"), foreign_section);
  std::cout << "  " << kills << " kills of " << runners << " runners, " << looks << " looks, " << broken
            << " broken\n";
}

TEST_F(StateConcurrency, AKilledRunnersContainerKeepsWhatTheFirmwareWrote) {
  place_state({foreign_section});
  // The first pass writes two bytes of non-volatile data and asks for a reboot; the second only
  // ends, so both bytes date from before the kill.
  const Bytes container = scripted({step(DEVICE_OP_NVOL_WRITE, 0x20, 0x5A), step(DEVICE_OP_NVOL_WRITE, 0x21, 0xA5),
                                    step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_END_BOOT), step(DEVICE_OP_END_BOOT)});
  // The IDE lets the first pass go and then holds the second one in its
  // debugger wait, where the runner is killed.
  const int pid = start_device(1, container);
  const devkit::StatePlace place = devkit::state_place(folder().string(), "Dev1");
  bool second_wait = false;
  const auto started = Clock::now();
  while (!second_wait && Clock::now() - started < std::chrono::seconds(60)) {
    if (const auto lines = e2e::look_at_state(state_file())) {
      // Not const, because operator[] adds an empty value for a missing key. Presence is therefore
      // tested with count, and an absent Debugger key compares as neither Ready nor NotReady.
      Section keys = keys_of(section_lines(*lines, "[Dev1]"));
      const bool running = keys.count("Device") != 0;
      // A wait without a Device key is the first one, and it is answered.
      if (keys.count("WaitForDebugger") != 0 && !running && keys["Debugger"] != "Ready") {
        devkit::set_state_key(place, u"Debugger", u"Ready");
      }
      // Once the device runs, the answer is withdrawn, so that the next wait finds no Ready and
      // holds the runner.
      if (running && keys["Debugger"] == "Ready") devkit::set_state_key(place, u"Debugger", u"NotReady");
      // Judged on the keys of this look, so a NotReady written just above counts only when a later
      // look finds it in the file.
      second_wait = running && keys["Debugger"] == "NotReady" && keys["WaitForDebugger"] == "119";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The kill and the wait come before the assertion, so a failed test leaves no runner behind and
  // the container is read after its writer is gone.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(second_wait) << "the runner never reached its second debugger wait";
  const Bytes after = read_file("Dev1/device.bin");
  const e2e::Report report = e2e::read_report(after);
  // The second pass was held in its wait, so just the first one has left a boot in the report.
  EXPECT_EQ(report.boots().size(), 1u);
  const std::size_t nvol = e2e::nvol_offset(after);
  // Offset 0x21 is the highest one read below; a shorter file ends the test here instead of being
  // read past its end.
  ASSERT_GT(after.size(), nvol + 0x21);
  EXPECT_EQ(after[nvol + 0x20], 0x5A);
  EXPECT_EQ(after[nvol + 0x21], 0xA5);
}

}  // namespace
