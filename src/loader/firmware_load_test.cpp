/*
 * Builds small images in memory, loads them into the device areas set up by the DeviceAreas
 * fixture, and checks the bytes written, the entry cell and the reported texts. The texts collect
 * in one global list, which is cleared before each test and before each case of the failure table.
 * Platform faults are injected for single cases and cleared again after the load.
 */
#include "firmware_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "device_areas.h"
#include "platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint32_t page = platform::page_size();

std::vector<std::u16string> reports;
void record_report(std::u16string_view text) { reports.emplace_back(text); }

// An LZ section in its stored form: the link stream as it stands.
Bytes stored(const Bytes& stream) {
  // The first byte also matters to the loader's choice of decoder: anything but 0xFD keeps a code
  // or data section away from XZ.
  Bytes section{0x01};
  section.insert(section.end(), stream.begin(), stream.end());
  return section;
}

// A link stream (marker AA 55) writing `bytes` plainly.
Bytes plain_stream(const Bytes& bytes) {
  Bytes stream{0xAA, 0x55};
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  return stream;
}

struct ImageParts {
  Bytes code, data, nvol;
  std::uint32_t scratch_hint = 0;
  std::uint32_t entry_cell_offset = 0;
};

// Only what the load reads: the header's offsets, lengths and hint, then the
// sections. The checks that come before the load are not its business.
Bytes image_of(const ImageParts& parts) {
  // The sections follow the 256 zeroed header bytes. With a stored code section of 7 bytes and a
  // data section of 5, the offsets become 256, 263 and 268.
  Bytes image(256, 0);
  const auto append = [&image](std::uint32_t offset_field, std::uint32_t length_field, const Bytes& section) {
    // The offset has to be taken before the insertion, while the image's size is still the place
    // where the section will start.
    write_be32(image.data(), offset_field, static_cast<std::uint32_t>(image.size()));
    write_be32(image.data(), length_field, static_cast<std::uint32_t>(section.size()));
    image.insert(image.end(), section.begin(), section.end());
  };
  append(header_field::code_offset, header_field::code_length, parts.code);
  append(header_field::data_offset, header_field::data_length, parts.data);
  append(header_field::nvol_init_offset, header_field::nvol_init_length, parts.nvol);
  write_be32(image.data(), header_field::scratch_hint, parts.scratch_hint);
  write_be32(image.data(), header_field::entry_cell_offset, parts.entry_cell_offset);
  write_be32(image.data(), header_field::image_length, static_cast<std::uint32_t>(image.size()));
  return image;
}

// The non-volatile stand-in reads as erased.
struct FirmwareLoad : DeviceAreas {
  void SetUp() override {
    DeviceAreas::SetUp();
    if (HasFatalFailure()) return;
    // The fill lets a test tell bytes the load left alone from bytes it wrote as 0.
    std::fill_n(platform::to_pointer(nvol), page, 0xFF);
    reports.clear();
  }

  EntryTable load(const Bytes& image, BootPassMode mode) {
    // The area ends one page after its base. The empty resolver_failed makes a resolver fault fall
    // back to firmware_exception_message, and the empty timer sets no limits of its own.
    const LoadRequest request{image.data(), static_cast<std::uint32_t>(image.size()), mode, nvol + page,
                              record_report, {}, {}};
    return load_firmware(request, memory);
  }
  Bytes area(std::uint32_t base, std::uint32_t length) const {
    const std::uint8_t* at = platform::to_pointer(base);
    return Bytes(at, at + length);
  }
};

TEST_F(FirmwareLoad, LinksCodeAndDataAndOnAFirstBootTheNonVolatileArea) {
  ImageParts parts;
  parts.code = stored(plain_stream({1, 2, 3, 4}));
  parts.data = stored(plain_stream({5, 6}));
  parts.nvol = stored(plain_stream({9, 9, 9, 9, 7}));
  parts.scratch_hint = 16;
  parts.entry_cell_offset = 8;
  const Bytes image = image_of(parts);

  const EntryTable normal = load(image, BootPassMode::Normal);
  EXPECT_EQ(normal.entry_cell, memory.code_base + 8);
  EXPECT_EQ(area(memory.code_base, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(area(memory.data_base, 2), (Bytes{5, 6}));
  // The parentheses matter: Bytes(5, 0xFF) is five bytes of 0xFF, where braces would make the two
  // bytes 5 and 0xFF.
  EXPECT_EQ(area(nvol, 5), Bytes(5, 0xFF)) << "only a first boot links the non-volatile contents";

  // The same image is loaded a second time into the same areas, so the change in the non-volatile
  // bytes comes from the mode alone.
  load(image, BootPassMode::Fresh);
  // Of the stream's 9 9 9 9 7, the first three bytes give way to 80 00 00 and the last two remain.
  EXPECT_EQ(area(nvol, 5), (Bytes{0x80, 0, 0, 9, 7})) << "boot control is written over the stream's bytes";
  EXPECT_TRUE(reports.empty());
}

TEST_F(FirmwareLoad, ASectionLargerThanTheFirstScratchRegionLoadsInTheSecondAttempt) {
  ImageParts parts;
  // With its two marker bytes the stream decodes to page + 102 bytes, too many for one page. The
  // linked code also runs past its first page, so the commit callback has to keep up with it.
  const Bytes code(page + 100, 0x42);
  parts.code = stored(plain_stream(code));
  parts.scratch_hint = 0;  // the first region is one page
  const EntryTable entries = load(image_of(parts), BootPassMode::Normal);
  EXPECT_EQ(area(memory.code_base, page + 100), code);
  EXPECT_EQ(entries.entry_cell, memory.code_base);
  EXPECT_TRUE(reports.empty());
}

TEST_F(FirmwareLoad, FailuresAreReportedOnceAndKeepTheFirmwareFromStarting) {
  ImageParts too_large;
  // One byte more than three pages even before the marker, so the third and largest region is too
  // small as well.
  too_large.code = stored(plain_stream(Bytes(3 * page + 1, 0x42)));
  ImageParts fits;
  fits.code = stored(plain_stream({1}));

  struct Case {
    const char* what;
    Bytes image;
    BootPassMode mode;
    // The value count_ stands for a case without an injected fault.
    platform::Operation fault;
    std::vector<std::u16string> reported;
  };
  Bytes outside = image_of(fits);
  // The length reaches far beyond the small image. It matters under Fresh alone, because a Normal
  // load returns before looking at the range.
  write_be32(outside.data(), header_field::nvol_init_length, 0x10000);
  const std::vector<Case> cases = {
      {"three attempts too small", image_of(too_large), BootPassMode::Normal, platform::Operation::count_,
       {alloc_decomp_message}},
      {"no scratch region", image_of(fits), BootPassMode::Normal, platform::Operation::reserve, {alloc_decomp_message}},
      {"the region cannot be released", image_of(fits), BootPassMode::Normal, platform::Operation::release,
       {free_decomp_message}},
      {"non-volatile contents outside the image", outside, BootPassMode::Fresh, platform::Operation::count_,
       {alloc_decomp_message}},
  };
  // One text per case is the point: the failing decode runs through three attempts and is reported
  // after the last, a failed reservation stops at the first, and a failed release follows a load
  // that otherwise succeeded.
  for (const Case& c : cases) {
    reports.clear();
    if (c.fault != platform::Operation::count_) platform::fail_after(c.fault);
    const EntryTable entries = load(c.image, c.mode);
    // Cleared before the checks, so that a fault that was not used up cannot reach the next case.
    platform::clear_faults();
    EXPECT_EQ(entries.entry_cell, 0u) << c.what;
    EXPECT_EQ(reports, c.reported) << c.what;
  }
}

TEST_F(FirmwareLoad, AFaultingResolverIsReportedAndStopsTheLoad) {
  // The resolver cell at code offset 0 holds an address that cannot run.
  const std::uint32_t uncommitted = platform::reserve(page);
  ASSERT_NE(uncommitted, 0u);
  Bytes code{0xAA, 0x55, 0xAA, 0x55, 12};
  // The address enters the stream highest byte first, after the shift of 24, then 16, 8 and 0.
  for (int shift = 24; shift >= 0; shift -= 8) code.push_back(static_cast<std::uint8_t>(uncommitted >> shift));
  ImageParts parts;
  parts.code = stored(code);
  // This stream is the one that asks for a resolved value, after the code stream has filled the
  // cell. On a 64-bit runner the thunk leaves the guarded call instead of faulting, with the same
  // result.
  parts.data = stored({0xAA, 0x55, 0xAA, 0x55, 7, 0, 1, 2});
  Bytes image = image_of(parts);
  write_be32(image.data(), header_field::resolver_cell_offset, 0);
  write_be32(image.data(), header_field::entry_cell_offset, 0);
  const EntryTable entries = load(image, BootPassMode::Normal);
  EXPECT_EQ(entries.entry_cell, 0u);
  EXPECT_EQ(reports, std::vector<std::u16string>{firmware_exception_message});
  EXPECT_TRUE(platform::release(uncommitted));
}

}  // namespace
