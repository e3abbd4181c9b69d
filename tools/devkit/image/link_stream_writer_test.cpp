#include "link_stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "link_stream.h"

namespace {

using devkit::LinkedSection;
using devkit::LinkFixup;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t placeholder = 0xEE;

// What the runner's reader makes of a stream: the area's bytes (command fields
// as placeholders), the commands as fixups, and how many literal marker pairs.
struct ReadBack {
  Bytes output;
  std::vector<LinkFixup> fixups;
  int literal_pairs = 0;
  bool complete = false;
};

ReadBack read_back(const Bytes& stream) {
  ReadBack r;
  LinkStreamReader reader;
  start_link_stream(reader, stream.data(), static_cast<std::uint32_t>(stream.size()));
  for (;;) {
    const LinkItem item = next_link_item(reader);
    if (item.kind == LinkItemKind::end) {
      r.complete = true;
      return r;
    }
    if (item.kind == LinkItemKind::stop || item.kind == LinkItemKind::truncated) return r;
    if (item.kind == LinkItemKind::bytes) {
      r.output.insert(r.output.end(), item.data, item.data + item.length);
      continue;
    }
    if (item.kind == LinkItemKind::marker_pair) {
      r.output.push_back(static_cast<std::uint8_t>(reader.marker >> 8));
      r.output.push_back(static_cast<std::uint8_t>(reader.marker));
      ++r.literal_pairs;
      continue;
    }
    LinkFixup f;
    f.offset = static_cast<std::uint32_t>(r.output.size());
    f.command = item.command;
    f.value = item.value;
    f.key = item.key;
    f.dest = item.dest;
    f.resolver_id = item.resolver_id;
    f.selector = item.selector;
    if (item.kind == LinkItemKind::import) f.import_name.assign(item.data, item.data + item.length);
    r.fixups.push_back(f);
    r.output.resize(r.output.size() + devkit::fixup_width(f), placeholder);
  }
}

Bytes with_placeholders(const LinkedSection& section) {
  Bytes out = section.contents;
  for (const LinkFixup& f : section.fixups) {
    std::fill_n(out.begin() + f.offset, devkit::fixup_width(f), placeholder);
  }
  return out;
}

bool same(const LinkFixup& a, const LinkFixup& b) {
  return a.offset == b.offset && a.command == b.command && a.value == b.value && a.key == b.key && a.dest == b.dest &&
         a.resolver_id == b.resolver_id && a.selector == b.selector && a.import_name == b.import_name;
}

void expect_reads_back(const LinkedSection& section, const Bytes& stream, const std::string& name) {
  const ReadBack r = read_back(stream);
  EXPECT_TRUE(r.complete) << name;
  EXPECT_EQ(r.output, with_placeholders(section)) << name;
  ASSERT_EQ(r.fixups.size(), section.fixups.size()) << name;
  for (std::size_t i = 0; i < r.fixups.size(); ++i)
    EXPECT_TRUE(same(r.fixups[i], section.fixups[i])) << name << " " << i;
}

LinkFixup fixup(std::uint32_t offset, std::uint8_t command, std::uint32_t value = 0) {
  LinkFixup f;
  f.offset = offset;
  f.command = command;
  f.value = value;
  return f;
}

TEST(LinkStreamWriter, WritesPlainMarkerPairsAsCommandZero) {
  LinkedSection small;
  small.contents = {0xAA, 0x55, 0x01};
  EXPECT_EQ(devkit::write_link_stream(small, 0xAA55), (Bytes{0xAA, 0x55, 0xAA, 0x55, 0x00, 0x01}));

  // Pairs at the start, back to back, after a lone high byte, before and after
  // a command, and a lone high byte at the end; halves of a pair split by a
  // command stay plain.
  LinkedSection s;
  s.contents = {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0x10, 0xAA, 0,    0,    0,    0,   0x55,
                0xAA, 0x55, 0,    0,    0,    0,    0xAA, 0x55, 0x20, 0x55, 0xAA, 0xAA, 0x55, 0xAA};
  s.fixups = {fixup(10, 9, 0x100), fixup(17, 12, 0xAA55AA55)};
  const Bytes stream = devkit::write_link_stream(s, 0xAA55);
  expect_reads_back(s, stream, "marker AA 55");
  EXPECT_EQ(read_back(stream).literal_pairs, 6);

  EXPECT_EQ(devkit::write_link_stream(LinkedSection{}, 0xAA55), Bytes{});
  EXPECT_THROW(devkit::write_link_stream(s, 0x5555), std::invalid_argument);
  s.fixups = {fixup(12, 9), fixup(10, 9)};
  EXPECT_THROW(devkit::write_link_stream(s, 0xAA55), std::invalid_argument);
}

TEST(LinkStreamWriter, MarkerIsTheRarestPairWithinPlainRuns) {
  // Runs of exactly two bytes between commands: every pair of two different
  // bytes occurs once except 41 42, which only the command fields hold.
  LinkedSection s;
  for (std::uint32_t pair = 0; pair < 0x10000; ++pair) {
    if (pair >> 8 == (pair & 0xFF) || pair == 0x4142) continue;
    s.contents.push_back(static_cast<std::uint8_t>(pair >> 8));
    s.contents.push_back(static_cast<std::uint8_t>(pair));
    s.fixups.push_back(fixup(static_cast<std::uint32_t>(s.contents.size()), 12));
    s.contents.insert(s.contents.end(), {0x41, 0x42, 0x41, 0x42});
  }
  EXPECT_EQ(devkit::choose_marker(s), 0x4142);
  expect_reads_back(s, devkit::write_link_stream(s), "every pair but one");

  LinkedSection zeros;
  zeros.contents.assign(100, 0);
  EXPECT_EQ(devkit::choose_marker(zeros), 0x0001) << "ties go to the lowest pair";
}

// Random bytes hold every pair many times, so the marker chosen also occurs
// in the data; every kind of command sits among them.
TEST(LinkStreamWriter, DenseSectionsReadBackThroughTheRunnersReader) {
  std::mt19937 rng(11);
  LinkedSection s;
  s.contents.resize(1 << 20);
  for (auto& b : s.contents) b = static_cast<std::uint8_t>(rng());
  const std::uint8_t commands[] = {7, 9, 10, 11, 12, 13, 14, 16};
  for (std::uint32_t at = 3; at + 4 < s.contents.size(); at += 5 + rng() % 300) {
    LinkFixup f = fixup(at, commands[rng() % 8], static_cast<std::uint32_t>(rng()));
    f.key = f.command == 16 ? static_cast<std::uint32_t>(rng()) : 0;
    f.dest = f.command == 16 ? static_cast<std::uint32_t>(rng()) : 0;
    f.resolver_id = f.command == 7 ? static_cast<std::uint16_t>(rng()) : 0;
    f.selector = f.command == 7 ? static_cast<std::uint8_t>(rng()) : 0;
    if (f.command == 7) f.value = 0;
    if (f.command == 14) f.import_name = "xmodule_HXESC_2Edll_function" + std::to_string(at);
    s.fixups.push_back(f);
  }

  std::vector<std::uint32_t> count(0x10000, 0);
  std::uint32_t run = 0;
  for (const LinkFixup& f : s.fixups) {
    for (std::uint32_t i = run; i + 1 < f.offset; ++i) ++count[s.contents[i] << 8 | s.contents[i + 1]];
    run = f.offset + devkit::fixup_width(f);
  }
  for (std::uint32_t i = run; i + 1 < s.contents.size(); ++i) ++count[s.contents[i] << 8 | s.contents[i + 1]];
  std::uint32_t fewest = UINT32_MAX;
  for (std::uint32_t pair = 0; pair < count.size(); ++pair) {
    if (pair >> 8 != (pair & 0xFF)) fewest = std::min(fewest, count[pair]);
  }

  const std::uint16_t marker = devkit::choose_marker(s);
  EXPECT_EQ(count[marker], fewest);
  ASSERT_GT(fewest, 0u) << "the data should hold every pair";
  const Bytes stream = devkit::write_link_stream(s);
  expect_reads_back(s, stream, "random");
  EXPECT_EQ(read_back(stream).literal_pairs, static_cast<int>(fewest));
}

}  // namespace
