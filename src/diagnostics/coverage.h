#pragma once
// Coverage of firmware built with --coverage -fprofile-info-section, for
// testing (like the power cut, an IDE never sets it): with
// DEVRUNNER_COVERAGE=DIR, every boot pass that linked a firmware ends with
// its counters written to DIR, whether the entry returned or was stopped by a
// fault, a breakpoint, the runner's error or the time limit, so that the
// lines run up to a crash are counted. Each object's .gcda file goes below
// DIR at the whole path the compiler gave it (as GCOV_PREFIX places it),
// summed with the file already there as gcov sums runs; runners that write
// into one folder at once, whatever their users and temporary folders, take
// turns on the lock file DIR/.devrunner-coverage.lock. The counters are found through the
// symbol file that matches the image; a firmware without them writes nothing.
// Without the variable nothing here runs.

#include <cstdint>
#include <string>
#include <vector>

#include "gcov_data.h"

inline constexpr char coverage_variable[] = "DEVRUNNER_COVERAGE";

struct CoverageScene {
  std::u16string folder;       // DIR
  std::u16string symbol_file;  // where the image's symbol file would be
  const std::uint8_t* image = nullptr;
  std::uint32_t image_length = 0;
  std::uint32_t code_base = 0;  // where the device's code area begins
  std::vector<DeviceRange> readable;
};

// DIR, or empty when the variable is not set (or is empty).
std::u16string coverage_folder();
// Writes the pass's counters. Whatever stands in the way (no matching symbol
// file, descriptions that do not hold together, a file that cannot be
// written) is one line on standard error beginning "devrunner: coverage".
void write_coverage(const CoverageScene& scene);
