// Start-up, the open step and reporting, seen from outside the runner.
#include "harness.h"

namespace {

using e2e::RunnerTest;
using Strings = std::vector<std::string>;

class Startup : public RunnerTest {};

TEST_F(Startup, MissingContainerIsLoggedAndFails) {
  std::filesystem::create_directories(folder() / "Dev1");
  const auto result = run({"-fw", "Dev1", "-uselogfile"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Error: can't find device.bin"}));
  EXPECT_FALSE(std::filesystem::exists(folder() / "PC_DEVICES.DAT")) << "outside IDE mode the state file is left alone";
}

// The state file holds only another device's section, so there is nothing of Dev1's to take out
// and the file must come back byte for byte.
TEST_F(Startup, DebugRunWithoutContainerRemovesItsSectionAndKeepsOthers) {
  std::filesystem::create_directories(folder() / "Dev1");
  const std::string others = "[Dev2]\r\nLoad=Start\r\n";
  place_file("PC_DEVICES.DAT", std::vector<std::uint8_t>(others.begin(), others.end()));
  const auto result = run({"-fw", "Dev1", "-uselogfile", "-debug"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Error: can't find device.bin"}));
  const auto after = read_file("PC_DEVICES.DAT");
  EXPECT_EQ(std::string(after.begin(), after.end()), others);
}

// The file exists, so the log must name a wrong format and not a missing container. Here
// -uselogfile comes ahead of -fw, the other way round from the tests above.
TEST_F(Startup, ContainerOfSixteenBytesIsNotAContainer) {
  place_file("Dev1/device.bin", 16, 0);
  const auto result = run({"-uselogfile", "-fw", "Dev1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Error: device.bin not an HXT3 TAVO DEVICE file."}));
}

// Reaching Proj A/Dev1 takes both turning %20 into a space and reading the backslash as a folder
// separator. The format error shows that the container was found there.
TEST_F(Startup, PercentEscapesNameTheDeviceFolder) {
  place_file("Proj A/Dev1/device.bin", 16, 0);
  const auto result = run({"-fw", "Proj%20A\\Dev1", "-uselogfile"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log_entries("Proj A/Dev1"), (Strings{"Started.", "Error: device.bin not an HXT3 TAVO DEVICE file."}));
}

TEST_F(Startup, QuotedContainerPathLogsBesideTheRunner) {
  place_file("Other Place/device.bin", 16, 0);
  const auto path = folder() / "Other Place" / "device.bin";
  // There is no -fw here: the container's full path is an argument itself, with a Z: drive put in
  // front for a Windows runner.
  const auto result = run({windows() ? "Z:" + path.string() : path.string(), "-uselogfile"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log_entries("Runner"), (Strings{"Started.", "Error: device.bin not an HXT3 TAVO DEVICE file."}));
}

TEST_F(Startup, WithoutLogFileTheMessageIsShown) {
  if (windows()) GTEST_SKIP() << "a message box would wait for a user";
  // Without -uselogfile the error goes to standard error, and no "Started." comes before it.
  const auto result = run({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "Error: can't find device.bin\n");
}

}  // namespace
