/*
 * Runs the state operations against real files in a temporary folder and compares the file's exact
 * bytes, so encoding, line ends and line order all count. Tests put the file into a chosen state
 * with write(), which stands for the IDE or another runner, then call state_set, state_get or
 * state_remove_section. Mutex tests use helper threads, because ownership belongs to a thread. The
 * device state is process-wide, so TearDown releases it before the next test.
 */
#include "device_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <thread>

#include "state_file.h"

namespace {

namespace fs = std::filesystem;

// The separator in both widths: the narrow one for expected file bytes, the wide one for folder
// arguments.
const std::string sep(1, static_cast<char>(platform::folder_separator()));
const std::u16string usep(1, platform::folder_separator());
// Has no separator before the "]", although init() passes the device folder with one at its end.
const std::string header = "[Proj A" + sep + "Dev1]";

// Each line followed by CR LF, as the file is written.
std::string crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string utf16(std::u16string_view text, bool big_endian) {
  std::string bytes;
  for (const char16_t c : text) {
    // U+4E2D splits into 4E and 2D and is written as 2D 4E in little-endian order. Units are taken
    // one by one, so an unpaired surrogate passes through unchanged.
    const char high = static_cast<char>(c >> 8);
    const char low = static_cast<char>(c & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// A thread that takes the mutex and goes away without releasing it. On
// Windows a thread that ends owning a mutex abandons it; on POSIX closing the
// lock file with the holder's id still in it is what a dead holder leaves.
platform::WaitResult abandon_mutex(const std::u16string& name) {
  platform::WaitResult result = platform::WaitResult::failed;
  std::thread([&] {
    platform::Mutex mutex = platform::create_mutex(name);
    result = platform::wait_mutex(mutex, 0);
    platform::close_mutex(mutex);
  }).join();
  // The thread has been joined, so its mutex is already abandoned here. The result tells how this
  // thread got the mutex: abandoned if an earlier holder had left it so.
  return result;
}

// Asked from another thread, since on Windows the test's own thread would
// get back a mutex it still owns. Abandoned counts as free: a run of the
// tests that was killed leaves its lock files so.
bool free_for_others(const std::u16string& name) {
  bool taken = false;
  std::thread([&] {
    platform::Mutex mutex = platform::create_mutex(name);
    const platform::WaitResult result = platform::wait_mutex(mutex, 0);
    taken = result == platform::WaitResult::acquired || result == platform::WaitResult::abandoned;
    // Given back before the thread ends; otherwise this check would itself abandon the mutex.
    if (taken) platform::release_mutex(mutex);
    platform::close_mutex(mutex);
  }).join();
  return taken;
}

// Each test works in a folder named after it. The mutex name is built from that folder, so tests
// that run side by side share neither the file nor the mutex.
class DeviceState : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("device_state_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a killed run may have left under the same name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    base_ = folder_.u16string() + usep;
  }
  void TearDown() override {
    // Faults go first, so that the release works normally. The release writes to the file and
    // therefore comes before the folder is deleted; it also leaves the state uninitialised for the
    // next test.
    platform::clear_faults();
    state_release();
    fs::remove_all(folder_);
  }

  void init() { state_init(base_, u"Proj A" + usep + u"Dev1" + usep); }
  fs::path file() const { return folder_ / "PC_DEVICES.DAT"; }
  std::u16string mutex_name() const { return state_mutex_name(base_); }

  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    // A missing file gives an empty string too, so tests that care about the difference ask
    // fs::exists.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {})); }

  fs::path folder_;
  std::u16string base_;
};

TEST(StateFileNames, HeaderPathAndMutexComeFromTheFolders) {
  EXPECT_EQ(section_header(u"Proj A" + usep + u"Dev1" + usep), u"[Proj A" + usep + u"Dev1]");
  EXPECT_EQ(section_header(u"Dev1"), u"[Dev1]");
  EXPECT_EQ(section_header(u"Dev1" + usep + usep), u"[Dev1" + usep + u"]") << "only one separator goes";
  EXPECT_EQ(state_file_path(u""), u"PC_DEVICES.DAT");
  // The colon and both backslashes each become an underscore, which gives two in a row after the
  // C.
  EXPECT_EQ(state_mutex_name(u"C:\\Tools\\"), u"T3_Project_Devices_C__Tools_");
  EXPECT_EQ(state_mutex_name(u"/srv/tools/"), u"T3_Project_Devices__srv_tools_");
}

TEST_F(DeviceState, FirstSetCreatesTheFileWithHeaderAndKeyLine) {
  init();
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), crlf({header, "Load=Start"}));
  // The single entry is the state file itself.
  EXPECT_EQ(entries(), 1u) << "no temporary file stays behind";
}

TEST_F(DeviceState, HeaderGoesOnTopAndOtherSectionsStay) {
  write(crlf({"[Other]", "Load=End"}));
  init();
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), crlf({header, "Load=Start", "[Other]", "Load=End"}));
}

TEST_F(DeviceState, NewKeysGoRightBelowTheHeaderAndKnownKeysChangeInPlace) {
  init();
  state_set(u"Load", u"Start");
  state_set(u"ProcessId", u"4242");
  state_set(u"code_base", u"10000000");
  state_set(u"data_base", u"20000000");
  state_set(u"nvol_base", u"3a0000");
  state_set(u"Load", u"End");
  state_set(u"WaitForDebugger", u"120");
  state_set(u"WaitForDebugger", u"119");
  state_set(u"Device", u"Running");
  // Each new key is inserted right below the header, so the lines stand in reverse order of their
  // first setting. Load was set first and stays at the bottom, where its value changes from Start
  // to End.
  EXPECT_EQ(contents(), crlf({header, "Device=Running", "WaitForDebugger=119", "nvol_base=3a0000",
                              "data_base=20000000", "code_base=10000000", "ProcessId=4242", "Load=End"}));
}

TEST_F(DeviceState, GetReadsTheLowestMatchingLineOfTheSection) {
  struct Case {
    const char* what;
    std::string file;
    const char16_t* key;
    std::optional<std::u16string> expected;
  };
  // A line counts when it contains the key anywhere, so "WaitForDebugger=118" answers for
  // "Debugger" as well. Whichever matching line stands lowest wins, which is why the order of the
  // two lines changes the result from Ready to 118.
  const Case cases[] = {
      {"the IDE's line below the countdown", crlf({header, "WaitForDebugger=118", "Debugger=Ready"}), u"Debugger",
       u"Ready"},
      {"the countdown below the IDE's line matches by substring",
       crlf({header, "Debugger=Ready", "WaitForDebugger=118"}), u"Debugger", u"118"},
      {"an empty value is passed over", crlf({header, "WaitForDebugger=118", "Debugger="}), u"Debugger", u"118"},
      {"a line without '=' is passed over", crlf({header, "Debugger=Ready", "Debugger"}), u"Debugger", u"Ready"},
      {"the value is all after the first '='", crlf({header, "Debugger=Ready=1"}), u"Debugger", u"Ready=1"},
      {"the header matches ignoring case", crlf({"[proj a" + sep + "DEV1]", "Debugger=Ready"}), u"Debugger",
       u"Ready"},
      {"a '[' in a value ends the section", crlf({header, "Debugger=Ready", "Note=[x]", "Debugger=Late"}),
       u"Debugger", u"Ready"},
      {"the key is case-sensitive", crlf({header, "debugger=Ready"}), u"Debugger", std::nullopt},
      {"another section's key", crlf({header, "Load=End", "[Other]", "Debugger=Ready"}), u"Debugger", std::nullopt},
      {"no section", crlf({"[Other]", "Debugger=Ready"}), u"Debugger", std::nullopt},
      {"no file", "", u"Debugger", std::nullopt},
  };
  // One start serves all the cases, because each state_get reads the file afresh.
  init();
  for (const Case& c : cases) {
    fs::remove(file());
    // An empty text stands for no file at all, not for an empty file.
    if (!c.file.empty()) write(c.file);
    EXPECT_EQ(state_get(c.key), c.expected) << c.what;
  }
}

TEST_F(DeviceState, SetKeepsToTheSectionItFinds) {
  write(crlf({"[proj a" + sep + "dev1]", "Note=[x]", "Load=Start", "[Other]", "Load=Start"}));
  init();
  // The search stops at the "[" in Note=[x], so the Load line behind it is not seen and a new one
  // goes below the header. The header keeps the spelling found in the file.
  state_set(u"Load", u"End");
  EXPECT_EQ(contents(), crlf({"[proj a" + sep + "dev1]", "Load=End", "Note=[x]", "Load=Start", "[Other]",
                              "Load=Start"}))
      << "the Load line behind the '[' line is outside the section";
}

TEST_F(DeviceState, AHeaderHoldingTheKeyIsNoKeyLine) {
  // Gives the header "[Load=1]", which contains both the key and an "=".
  state_init(base_, u"Load=1" + usep);
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), crlf({"[Load=1]", "Load=Start"}));
  // Leaves the line "Load=", whose empty value is passed over. If the header were searched too,
  // the answer would be "1]".
  state_set(u"Load", u"");
  EXPECT_EQ(state_get(u"Load"), std::nullopt) << "nor is it read as one";
}

TEST_F(DeviceState, RemovalDeletesExactlyTheSection) {
  // The section stands between two others, so that removing a line too many on either side would
  // show.
  write(crlf({"[A]", "x=1", header, "Load=End", "Device=Running", "[B]", "y=2"}));
  init();
  state_remove_section();
  EXPECT_EQ(contents(), crlf({"[A]", "x=1", "[B]", "y=2"}));

  fs::remove(file());
  state_remove_section();
  EXPECT_FALSE(fs::exists(file())) << "nothing is written without a file";
}

TEST_F(DeviceState, EncodingAndMarkSurviveARoundTrip) {
  // Has one character that takes two bytes in UTF-8 and one that takes three, so a wrong decoding
  // or a lost byte changes the comparison.
  const std::u16string other = u"[Andr\u00e9]\r\nx=\u00e9\u4e2d\r\n";
  const std::u16string ours = platform::from_utf8(header) + u"\r\nLoad=Start\r\n";
  struct Case {
    const char* what;
    std::string mark;
    // A plain function pointer is enough, since the lambdas capture nothing.
    std::string (*encode)(std::u16string_view);
  };
  const Case cases[] = {
      {"UTF-8", "\xEF\xBB\xBF", [](std::u16string_view t) { return platform::to_utf8(t); }},
      {"UTF-16 LE", "\xFF\xFE", [](std::u16string_view t) { return utf16(t, false); }},
      {"UTF-16 BE", "\xFE\xFF", [](std::u16string_view t) { return utf16(t, true); }},
  };
  init();
  for (const Case& c : cases) {
    // Replaces the whole file, so each case starts without the section and has its own mark in
    // front.
    write(c.mark + c.encode(other));
    state_set(u"Load", u"Start");
    EXPECT_EQ(contents(), c.mark + c.encode(ours + other)) << c.what;
  }

  write(platform::to_ansi(u"[Other]\r\nx=1\r\n"));
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), platform::to_ansi(ours + u"[Other]\r\nx=1\r\n")) << "no mark: ANSI, and no mark added";
}

// Where the code page cannot hold the name (Windows), the header reads back
// with replacement characters, and it is by those that the section is found.
TEST_F(DeviceState, AFolderNameOutsideTheAnsiCodePageKeepsOneSection) {
  const std::u16string device = u"Dev\u4e2d\u6587";
  // What the file will really hold: the name as it is where the 8-bit encoding can express it,
  // otherwise with replacements.
  const std::string stored = platform::to_ansi(u"[" + device + u"]");
  write(crlf({"[Other]", "x=1"}));
  state_init(base_, device);
  state_set(u"Load", u"Start");
  // The second call is the real test: if the stored header were not recognised, it would put
  // another section on top.
  state_set(u"Load", u"End");
  EXPECT_EQ(contents(), crlf({stored, "Load=End", "[Other]", "x=1"})) << "one section, changed in place";
  write(crlf({stored, "Load=End", "Debugger=Ready", "[Other]", "x=1"}));
  EXPECT_EQ(state_get(u"Debugger"), u"Ready");
  state_remove_section();
  EXPECT_EQ(contents(), crlf({"[Other]", "x=1"}));
}

// An unpaired surrogate has no UTF-8 form: a UTF-8 file holds U+FFFD in its
// place, and the section must still be found by that; UTF-16 keeps the unit.
TEST_F(DeviceState, AFolderNameWithAnUnpairedSurrogateKeepsOneSection) {
  // The escape ends before the x, which is no hexadecimal digit, so a lone high surrogate is
  // followed by a plain letter.
  const std::u16string device = u"Dev\xD800x";
  struct Case {
    const char* what;
    std::string (*encode)(std::u16string_view);
  };
  const Case cases[] = {
      {"UTF-8", [](std::u16string_view t) { return "\xEF\xBB\xBF" + platform::to_utf8(t); }},
      {"UTF-16 LE", [](std::u16string_view t) { return "\xFF\xFE" + utf16(t, false); }},
  };
  for (const Case& c : cases) {
    // Kept in 16-bit form and encoded per case, so the expected UTF-8 bytes get the same
    // replacement as the written header.
    const std::u16string ours = u"[" + device + u"]\r\n";
    write(c.encode(u"[Other]\r\nx=1\r\n"));
    // Needed in each round, because the release at the end of the previous one reset the state.
    state_init(base_, device);
    state_set(u"Load", u"Start");
    state_set(u"Load", u"End");
    state_set(u"Device", u"Running");
    EXPECT_EQ(contents(), c.encode(ours + u"Device=Running\r\nLoad=End\r\n[Other]\r\nx=1\r\n"))
        << c.what << ": one section, changed in place";
    write(c.encode(ours + u"Device=Running\r\nLoad=End\r\nDebugger=Ready\r\n[Other]\r\nx=1\r\n"));
    EXPECT_EQ(state_get(u"Debugger"), u"Ready") << c.what;
    state_release();
    EXPECT_EQ(contents(), c.encode(u"[Other]\r\nx=1\r\n")) << c.what << ": the release removes the section";
  }
}

TEST_F(DeviceState, LinesEndAtCrLfOrCrLf) {
  // The blank line is part of the expected text: two line ends in a row enclose an empty line,
  // while CR LF together counts as one end. A last line without an end gets one when the file is
  // written.
  const std::string expected = crlf({header, "Load=End", "[Other]", "", "x=1"});
  const std::string inputs[] = {
      header + "\rLoad=Start\r[Other]\r\rx=1",
      header + "\nLoad=Start\n[Other]\n\nx=1\n",
      header + "\r\nLoad=Start\r\n[Other]\r\n\r\nx=1",
      header + "\r\nLoad=Start\n[Other]\r\rx=1\r\n",
  };
  init();
  for (const std::string& input : inputs) {
    write(input);
    // Each state_set rewrites the whole file, so line ends outside the section become CR LF as
    // well.
    state_set(u"Load", u"End");
    EXPECT_EQ(contents(), expected) << input;
  }
}

TEST_F(DeviceState, NothingHappensBeforeInitOrAfterRelease) {
  state_set(u"Load", u"Start");
  state_remove_section();
  EXPECT_FALSE(fs::exists(file()));
  // A line that would match is put there by hand, so the empty answer can only come from the
  // missing start.
  write(crlf({header, "Debugger=Ready"}));
  EXPECT_EQ(state_get(u"Debugger"), std::nullopt);

  init();
  EXPECT_EQ(state_get(u"Debugger"), u"Ready");
  EXPECT_TRUE(state_release());
  // The file held nothing but this section; what remains is an empty file, not a deleted one.
  EXPECT_EQ(contents(), "") << "release removes the section";
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), "");
  write(crlf({header, "Debugger=Ready"}));
  EXPECT_EQ(state_get(u"Debugger"), std::nullopt);
}

TEST_F(DeviceState, AnAbandonedMutexIsTakenAndLeftFree) {
  init();
  // With a fresh name this wait simply acquires the mutex. It leaves it abandoned, so that the
  // same call in the next line can report so.
  abandon_mutex(mutex_name());
  ASSERT_EQ(abandon_mutex(mutex_name()), platform::WaitResult::abandoned) << "the helper abandons the mutex";
  state_set(u"Load", u"Start");
  EXPECT_EQ(contents(), crlf({header, "Load=Start"}));
  EXPECT_TRUE(free_for_others(mutex_name()));

  // An abandoned wait whose second wait fails still owns the mutex once.
  abandon_mutex(mutex_name());
  // The count of 1 lets the first wait through, which reports the abandoned mutex, and fails the
  // one after it.
  platform::fail_after(platform::Operation::mutex_wait, 1);
  EXPECT_EQ(state_get(u"Load"), u"Start");
  // Cleared before the check below, which waits on the mutex itself and would fail along with it.
  platform::clear_faults();
  EXPECT_TRUE(free_for_others(mutex_name()));
}

TEST_F(DeviceState, OperationsGoOnWithoutTheMutex) {
  init();
  // Without a count, waiting fails from the first attempt on, so both operations run without the
  // mutex.
  platform::fail_after(platform::Operation::mutex_wait);
  state_set(u"Load", u"Start");
  EXPECT_EQ(state_get(u"Load"), u"Start");
  platform::clear_faults();
  EXPECT_TRUE(free_for_others(mutex_name()));

  // Two signals fix the order: the holder owns the mutex before state_set starts and keeps it
  // until state_set has returned. The call therefore waits out its full limit, about two seconds.
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    platform::Mutex mutex = platform::create_mutex(mutex_name());
    platform::wait_mutex(mutex, 0);
    taken.set_value();
    done.get_future().wait();
    platform::release_mutex(mutex);
    platform::close_mutex(mutex);
  });
  taken.get_future().wait();
  state_set(u"Load", u"End");
  // Must come before the join, since the holder waits for it and would otherwise never end.
  done.set_value();
  holder.join();
  EXPECT_EQ(contents(), crlf({header, "Load=End"})) << "written after the wait timed out";
  EXPECT_TRUE(free_for_others(mutex_name()));
}

TEST_F(DeviceState, AFileThatCannotBeReadOrWrittenIsLeftAlone) {
  // A directory under the file's name exists but can be neither read nor written as a file,
  // whatever rights the tests run with.
  fs::create_directory(file());
  init();
  state_set(u"Load", u"Start");
  EXPECT_EQ(state_get(u"Load"), std::nullopt);
  state_remove_section();
  EXPECT_TRUE(fs::is_directory(file()));
  // Still only the directory: the failed operations left no temporary file beside it.
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(free_for_others(mutex_name()));

  // A second start without a release in between; it closes the first mutex and takes the name of
  // the new folder. That folder does not exist, and state_set must not create it.
  state_init(base_ + u"missing" + usep, u"Dev1");
  state_set(u"Load", u"Start");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  EXPECT_TRUE(free_for_others(state_mutex_name(base_ + u"missing" + usep)));
}

// Where the temporary file cannot take the file's place, the file is written
// in place: a reader holding it open (which refuses the replacement on
// Windows), or no room for the temporary file beside it.
TEST_F(DeviceState, WritesInPlaceWhereTheFileCannotBeReplaced) {
  init();
  state_set(u"Load", u"Start");
  {
    std::FILE* reader = platform::open_c_file(file().u16string(), "rb");
    ASSERT_NE(reader, nullptr);
    // Runs while the reader is still open. Where an open file can be replaced, the replacement
    // simply succeeds; the contents must come out the same either way.
    state_set(u"Load", u"End");
    std::fclose(reader);
  }
  EXPECT_EQ(contents(), crlf({header, "Load=End"}));

  const std::u16string temporary = platform::temporary_path_beside(file().u16string());
  // A directory at the temporary file's path keeps that file from being created, which forces the
  // write in place on each platform.
  fs::create_directory(fs::path(temporary));
  state_set(u"Device", u"Running");
  EXPECT_EQ(contents(), crlf({header, "Device=Running", "Load=End"}));
  // The obstacle is still there, so the write neither removed nor replaced it.
  EXPECT_TRUE(fs::is_directory(fs::path(temporary)));
}

}  // namespace
