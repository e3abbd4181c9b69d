#pragma once
// The test firmware's side of a container file (device_report.h): the build
// results named in the firmware manifest, a script written into the scripted
// firmware's full container before a run, and the report read back out of the
// container after it. Every length read from a report is checked against the
// report's bounds: a broken report fails the test, not the reader.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_report.h"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

// The build result that the firmware manifest names `key`; a test failure and
// no bytes when it is missing.
Bytes firmware_file(const std::string& key);

// Where the non-volatile area starts in the container file; 0 when the file
// is too short to say.
std::uint32_t nvol_offset(const Bytes& container);

// A T at `at`, or a zeroed T when the bytes end before it.
template <typename T>
T take(const Bytes& bytes, std::size_t at) {
  T value{};
  if (at <= bytes.size() && bytes.size() - at >= sizeof value) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

struct Record {
  std::uint32_t kind = 0;
  Bytes payload;
};

struct StepSeen {
  DeviceStepRecord step{};
  Bytes extra;
};

struct Report {
  bool present = false;  // false: the area reads as erased
  DeviceReportHeader header{};
  std::vector<Record> records;

  std::vector<DeviceBootRecord> boots() const;
  std::vector<StepSeen> steps() const;
  // The bytes behind `what` of every data record of that kind.
  std::vector<Bytes> data(std::uint32_t what) const;
};

Report read_report(const Bytes& container);

DeviceStep step(std::uint32_t op, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
                std::uint32_t a3 = 0);

// The scripted firmware's full container (or another full container of the
// scripted firmware) with this script and an erased report, so that the
// script starts at its first step.
Bytes scripted(const std::vector<DeviceStep>& steps, const std::string& container_key = "container.scripted-full");
// The same with a full container of the scripted firmware made by the test.
Bytes scripted_in(Bytes container, const std::vector<DeviceStep>& steps);

// A full container of the library-call firmware with this request and an
// erased report.
Bytes library_call(const std::string& container_key, const DeviceLibraryRequest& request);

}  // namespace e2e
