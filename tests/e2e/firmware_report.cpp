#include "firmware_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "byte_order.h"
#include "harness.h"

namespace e2e {

namespace {

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Requires start <= end <= bytes.size(); nothing is checked here.
Bytes slice(const Bytes& bytes, std::size_t start, std::size_t end) {
  return Bytes(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
}

}  // namespace

Bytes firmware_file(const std::string& key) {
  const std::filesystem::path path = firmware_result(key);
  EXPECT_FALSE(path.empty()) << "no " << key << " in " << firmware_manifest_file;
  return path.empty() ? Bytes{} : read_bytes(path);
}

std::uint32_t nvol_offset(const Bytes& container) {
  // The field fills bytes 36 to 39, hence the minimum of 40.
  return container.size() >= 40 ? read_le32(container.data(), 36) : 0;
}

std::vector<DeviceBootRecord> Report::boots() const {
  std::vector<DeviceBootRecord> out;
  for (const Record& r : records)
    if (r.kind == DEVICE_RECORD_BOOT) out.push_back(take<DeviceBootRecord>(r.payload, 0));
  return out;
}

std::vector<StepSeen> Report::steps() const {
  std::vector<StepSeen> out;
  for (const Record& r : records) {
    if (r.kind != DEVICE_RECORD_STEP) continue;
    // A payload shorter than the step record gives a zeroed step and an empty extra instead of a
    // range that starts past the end.
    const std::size_t extra_start = std::min(r.payload.size(), sizeof(DeviceStepRecord));
    out.push_back({take<DeviceStepRecord>(r.payload, 0), slice(r.payload, extra_start, r.payload.size())});
  }
  return out;
}

std::vector<Bytes> Report::data(std::uint32_t what) const {
  std::vector<Bytes> out;
  for (const Record& r : records) {
    if (r.kind == DEVICE_RECORD_DATA && take<std::uint32_t>(r.payload, 0) == what) {
      out.push_back(slice(r.payload, std::min<std::size_t>(r.payload.size(), 4), r.payload.size()));
    }
  }
  return out;
}

Report read_report(const Bytes& container) {
  Report report;
  const std::size_t start = std::size_t{nvol_offset(container)} + DEVICE_REPORT_OFFSET;
  const std::size_t end = std::size_t{nvol_offset(container)} + DEVICE_REPORT_END;
  if (end > container.size()) {
    ADD_FAILURE() << "the container has no room for a report";
    return report;
  }
  const Bytes area = slice(container, start, end);
  report.header = take<DeviceReportHeader>(area, 0);
  const std::size_t used_limit = area.size() - sizeof(DeviceReportHeader);
  // `used` is bounded before records_end is computed from it, because the loop below relies on
  // records_end lying inside the area.
  report.present = report.header.magic == DEVICE_REPORT_MAGIC && report.header.used <= used_limit;
  if (!report.present) return report;
  std::size_t at = sizeof(DeviceReportHeader);
  const std::size_t records_end = at + report.header.used;
  while (at < records_end) {
    const auto head = take<DeviceRecord>(area, at);
    at += sizeof head;
    // Payloads are padded to four bytes: a length of 5 advances by 8, a length of 8 by 8. The
    // stored payload keeps the unpadded length.
    const std::size_t padded = (std::size_t{head.length} + 3) & ~std::size_t{3};
    // The first test must come first, since records_end - at would wrap when a head already
    // crossed the end.
    if (at > records_end || padded > records_end - at) {
      ADD_FAILURE() << "a record runs past the report's end";
      break;
    }
    report.records.push_back({head.kind, slice(area, at, at + head.length)});
    at += padded;
  }
  return report;
}

DeviceStep step(std::uint32_t op, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3) {
  return {op, {a0, a1, a2, a3}};
}

namespace {

// The full `container` with `script` at the script's offset and an erased
// report.
Bytes with_script_area(Bytes container, const Bytes& script) {
  const std::size_t nvol = nvol_offset(container);
  if (nvol + DEVICE_SCRIPT_OFFSET + script.size() > container.size() ||
      script.size() > DEVICE_SCRIPT_END - DEVICE_SCRIPT_OFFSET) {
    ADD_FAILURE() << "the script does not fit the container";
    return container;
  }
  std::fill(container.begin() + static_cast<long>(nvol + DEVICE_REPORT_OFFSET),
            container.begin() + static_cast<long>(nvol + DEVICE_REPORT_END), 0xFF);
  std::copy(script.begin(), script.end(), container.begin() + static_cast<long>(nvol + DEVICE_SCRIPT_OFFSET));
  return container;
}

template <typename T>
void append(Bytes& bytes, const T* values, std::size_t count) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(values);
  bytes.insert(bytes.end(), first, first + count * sizeof(T));
}

}  // namespace

Bytes scripted(const std::vector<DeviceStep>& steps, const std::string& container_key) {
  return scripted_in(firmware_file(container_key), steps);
}

Bytes scripted_in(Bytes container, const std::vector<DeviceStep>& steps) {
  const DeviceScriptHeader header{DEVICE_SCRIPT_MAGIC, static_cast<std::uint32_t>(steps.size())};
  Bytes script;
  append(script, &header, 1);
  append(script, steps.data(), steps.size());
  return with_script_area(std::move(container), script);
}

Bytes library_call(const std::string& container_key, const DeviceLibraryRequest& request) {
  Bytes script;
  append(script, &request, 1);
  return with_script_area(firmware_file(container_key), script);
}

}  // namespace e2e
