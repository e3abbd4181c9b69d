#include "command_line.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform.h"

namespace {

// The cases are written with Windows paths; on POSIX every backslash stands
// for the platform's separator.
std::u16string native(std::u16string text) {
  for (char16_t& c : text) {
    if (c == u'\\') c = platform::folder_separator();
  }
  return text;
}

// Keeps nullptr as an absent folder, while u"" becomes a present, empty one. The explicit
// std::u16string picks the other overload; passing the pointer on would call this one again
// without end.
FolderText native(const char16_t* text) { return text == nullptr ? FolderText{} : native(std::u16string(text)); }

// One row of the table. Option fields left out of a row's braces keep their defaults, so {}
// expects that nothing was switched on.
struct ParseCase {
  const char* name;
  const char16_t* exe_path;
  const char16_t* command_line;
  const char16_t* base_folder;    // nullptr: absent
  const char16_t* device_folder;  // nullptr: absent
  const char16_t* container_path;
  RunOptions options;
};

// Its folder is C:\Tools\Runner\, so with -fw the base folder is the parent, C:\Tools\.
constexpr const char16_t* tools_exe = u"C:\\Tools\\Runner\\runner.exe";

// Options are found as plain substrings, which explains the odd rows. In my-fwtools the -fw
// matches, the t is skipped as separator and the value runs from ools to the closing quote, which
// is dropped. In -vistal_debug the _ is skipped and the value debug reads as number 0. With three
// spaces after -vistal, two are skipped and the third ends an empty value. The separator is added
// before decoding, so Dev%001 becomes Dev: the zero code cuts off the separator too, and the name
// is joined straight on.
const ParseCase parse_cases[] = {
    {"program alone", tools_exe, u"\"C:\\Tools\\Runner\\runner.exe\"", nullptr, nullptr,
     u"C:\\Tools\\Runner\\device.bin", {}},
    {"quoted container path", u"C:\\Tools\\runner.exe", u"\"C:\\Tools\\runner.exe\" \"D:\\Dev\\device.bin\"",
     u"D:\\Dev\\", nullptr, u"D:\\Dev\\device.bin", {}},
    {"fw with escaped space and debug", tools_exe, u"\"C:\\Tools\\Runner\\runner.exe\" -fw Proj%20A\\Dev1 -debug",
     u"C:\\Tools\\", u"Proj A\\Dev1\\", u"C:\\Tools\\Proj A\\Dev1\\device.bin", {.debug = true}},
    {"closing quote dropped", tools_exe, u"\"runner\" -fw Dev1\"", u"C:\\Tools\\", u"Dev1\\",
     u"C:\\Tools\\Dev1\\device.bin", {}},
    {"two spaces before the value", tools_exe, u"runner -fw  Dev1", u"C:\\Tools\\", u"Dev1\\",
     u"C:\\Tools\\Dev1\\device.bin", {}},
    {"empty vistal value ignores vistal_debug", tools_exe, u"runner -fw x -vistal   -vistal_debug", u"C:\\Tools\\",
     u"x\\", u"C:\\Tools\\x\\device.bin", {}},
    {"vistal number then vistal_debug", tools_exe, u"runner -fw x -vistal 3 -vistal_debug", u"C:\\Tools\\", u"x\\",
     u"C:\\Tools\\x\\device.bin", {.editor_number = 3, .editor_debug = true}},
    {"vistal_debug read as vistal", tools_exe, u"runner -fw x -vistal_debug -vistal 3", u"C:\\Tools\\", u"x\\",
     u"C:\\Tools\\x\\device.bin", {.editor_debug = true}},
    {"escaped separator at the end", tools_exe, u"runner -fw Dev1%5C", u"C:\\Tools\\", u"Dev1\\\\",
     u"C:\\Tools\\Dev1\\\\device.bin", {}},
    {"escape of an escape", tools_exe, u"runner -fw %2541", u"C:\\Tools\\", u"A\\", u"C:\\Tools\\A\\device.bin", {}},
    {"escape of code zero ends the text", tools_exe, u"runner -fw Dev%001", u"C:\\Tools\\", u"Dev",
     u"C:\\Tools\\Devdevice.bin", {}},
    {"ide options need fw", tools_exe, u"runner -debug -vistal 3 -vistal_debug", nullptr, nullptr,
     u"C:\\Tools\\Runner\\device.bin", {}},
    {"fw inside the program path", u"C:\\my-fwtools\\Runner\\runner.exe", u"\"C:\\my-fwtools\\Runner\\runner.exe\"",
     u"C:\\my-fwtools\\", u"ools\\Runner\\runner.exe\\", u"C:\\my-fwtools\\ools\\Runner\\runner.exe\\device.bin", {}},
    {"reset and log options anywhere", tools_exe, u"runner -uselogfile x-master_reset", nullptr, nullptr,
     u"C:\\Tools\\Runner\\device.bin", {.master_reset = true, .use_log_file = true}},
    {"negative and signed editor numbers", tools_exe, u"runner -fw x -vistal -12abc", u"C:\\Tools\\", u"x\\",
     u"C:\\Tools\\x\\device.bin", {.editor_number = -12}},
    {"timeout before fw", tools_exe, u"runner -timeout 5 -fw Dev1 -uselogfile", u"C:\\Tools\\", u"Dev1\\",
     u"C:\\Tools\\Dev1\\device.bin", {.use_log_file = true, .timeout_seconds = 5}},
    {"timeout with the quoted form", tools_exe, u"\"runner\" \"D:\\Dev\\device.bin\" -timeout 30", u"D:\\Dev\\", nullptr,
     u"D:\\Dev\\device.bin", {.timeout_seconds = 30}},
    {"timeout that is no positive number", tools_exe, u"runner -fw x -timeout -3", u"C:\\Tools\\", u"x\\",
     u"C:\\Tools\\x\\device.bin", {}},
    {"timeout too long to count", tools_exe, u"runner -fw x -timeout 99999999", u"C:\\Tools\\", u"x\\",
     u"C:\\Tools\\x\\device.bin", {.timeout_seconds = largest_timeout_seconds}},
    // Cases the format leaves open, each given one sound answer.
    {"fw at the very end", tools_exe, u"runner -fw", u"C:\\Tools\\", u"", u"C:\\Tools\\device.bin", {}},
    {"fw with an empty value", tools_exe, u"runner -fw   -debug", u"C:\\Tools\\", u"", u"C:\\Tools\\device.bin",
     {.debug = true}},
    {"percent without two characters", tools_exe, u"runner -fw Dev1%", u"C:\\Tools\\", u"Dev1\\",
     u"C:\\Tools\\Dev1\\device.bin", {}},
    {"executable in a drive root", u"C:\\runner.exe", u"runner -fw Dev1", u"C:\\", u"Dev1\\", u"C:\\Dev1\\device.bin",
     {}},
    {"device.bin before the quoted folder", u"C:\\device.bin.d\\runner.exe",
     u"\"C:\\device.bin.d\\runner.exe\" \"D:\\Dev\\device.bin\"", nullptr, nullptr, u"C:\\device.bin.d\\device.bin",
     {}},
    {"quoted form without a folder", tools_exe, u"\"runner\" \"device.bin\"", u"\\", nullptr, u"\\device.bin", {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. It makes a failure show the row's name rather than the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, GivesFoldersOptionsAndContainerPath) {
  const ParseCase& c = GetParam();
  Folders folders;
  RunOptions options;
  // Fatal on failure, since the checks below would otherwise compare folders that were never
  // filled.
  ASSERT_TRUE(parse_command_line_text(native(std::u16string(c.exe_path)), native(std::u16string(c.command_line)),
                                      folders, options));
  EXPECT_EQ(folders.base_folder, native(c.base_folder));
  EXPECT_EQ(folders.device_folder, native(c.device_folder));
  EXPECT_EQ(compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"device.bin"),
            native(std::u16string(c.container_path)));
  // RunOptions has no equality operator, so the fields are compared one by one; a new option needs
  // its own line here.
  EXPECT_EQ(options.master_reset, c.options.master_reset);
  EXPECT_EQ(options.use_log_file, c.options.use_log_file);
  EXPECT_EQ(options.debug, c.options.debug);
  EXPECT_EQ(options.editor_number, c.options.editor_number);
  EXPECT_EQ(options.editor_debug, c.options.editor_debug);
  EXPECT_EQ(options.timeout_seconds, c.options.timeout_seconds);
}

// GoogleTest accepts only letters, digits and underscores here and wants each name once, so the
// rows' names must still differ after the replacement.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLine, ::testing::ValuesIn(parse_cases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ParseCommandLineFailure, UnreadableExecutablePathChangesNothing) {
  // Values that differ from the defaults, so that a reset before the path check would show up.
  Folders folders{u"keep\\", std::nullopt, std::nullopt};
  RunOptions options{.use_log_file = true};
  EXPECT_FALSE(parse_command_line_text(u"", u"runner -fw x", folders, options));
  EXPECT_EQ(folders.exe_folder, FolderText(u"keep\\"));
  EXPECT_TRUE(options.use_log_file);

  // The same failure by way of the platform call. The check after it is an EXPECT, because a
  // failed ASSERT would leave the test before clear_faults and the fault would reach later tests.
  platform::fail_after(platform::Operation::executable_path);
  EXPECT_FALSE(parse_command_line(folders, options));
  platform::clear_faults();
}

TEST(ComposePath, JoinsThePresentPartsAsTheyStand) {
  const FolderText exe = u"E\\", base = u"B\\", device = u"D\\", none;
  EXPECT_EQ(compose_path(exe, base, device, u"f"), u"B\\D\\f");
  // A device folder alone is enough to shut out the executable's folder, so the result is
  // relative.
  EXPECT_EQ(compose_path(exe, none, device, u"f"), u"D\\f");
  EXPECT_EQ(compose_path(exe, base, none, u"f"), u"B\\f");
  EXPECT_EQ(compose_path(exe, none, none, u"f"), u"E\\f");
  EXPECT_EQ(compose_path(none, none, none, u"f"), u"f");
}

// Beside the log with -fw, beside the container otherwise.
TEST(ReportFolder, IsTheDevicesWithFwAndTheContainersOtherwise) {
  const FolderText exe = u"E\\", base = u"B\\", device = u"D\\", empty = u"", none;
  EXPECT_EQ(report_folder({exe, base, device}), u"B\\D\\") << "-fw D";
  EXPECT_EQ(report_folder({exe, base, empty}), u"E\\") << "-fw with no value: the log's folder";
  EXPECT_EQ(report_folder({exe, base, none}), u"B\\") << "the container's path";
  EXPECT_EQ(report_folder({exe, none, none}), u"E\\") << "the container beside the runner";
}

TEST(LibraryBaseFolder, IsTheBaseOnlyWithADeviceFolder) {
  Folders folders{u"E\\", u"B\\", u"D\\"};
  EXPECT_EQ(library_base_folder(folders), FolderText(u"B\\"));
  // Present but empty, as -fw without a value leaves it; it must count the same as the absent
  // folder below.
  folders.device_folder = u"";
  EXPECT_EQ(library_base_folder(folders), FolderText(u"E\\"));
  folders.device_folder.reset();
  EXPECT_EQ(library_base_folder(folders), FolderText(u"E\\"));
}

}  // namespace
