// afl-fuzz's map as the firmware's locations fill it: its size from the
// segment, AFL's edges, the run's own counter, and nothing without a map.
#include "coverage_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::uint32_t hashed(std::uint32_t location, std::uint32_t shift) { return (location * 0x9E3779B1u) >> shift; }

class CoverageMap : public ::testing::Test {
 protected:
  void TearDown() override { attach_coverage_map(nullptr, 0); }
  // The counters that are not 0, as index and count.
  std::vector<std::pair<std::uint32_t, int>> counted() const {
    std::vector<std::pair<std::uint32_t, int>> found;
    for (std::uint32_t i = 0; i < map_.size(); ++i) {
      if (map_[i] != 0) found.emplace_back(i, map_[i]);
    }
    return found;
  }
  std::vector<std::uint8_t> map_ = std::vector<std::uint8_t>(1u << 16);
};

TEST_F(CoverageMap, SizeIsThePowerOfTwoTheSegmentHolds) {
  struct Case {
    std::size_t segment;
    std::uint32_t size;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 2}, Case{100, 64}, Case{65535, 32768}, Case{65536, 65536},
                       Case{65600, 65536}, Case{8u << 20, 65536}}) {
    EXPECT_EQ(coverage_map_size(c.segment), c.size) << c.segment;
  }
}

TEST_F(CoverageMap, EachLocationAfterAnotherIsOneEdge) {
  record_edge(0x40);  // no map: nothing, and no fault
  attach_coverage_map(map_.data(), 65536);
  begin_coverage_run();
  record_edge(0x40);
  record_edge(0x58);
  const std::uint32_t first = hashed(0x40, 16);
  const std::uint32_t second = hashed(0x58, 16) ^ (first >> 1);
  std::vector<std::pair<std::uint32_t, int>> expected{{0, 1}, {first, 1}, {second, 1}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(counted(), expected);

  // The same run again counts the same edges again; the other way round are
  // other edges.
  begin_coverage_run();
  record_edge(0x40);
  record_edge(0x58);
  for (auto& [index, count] : expected) count = 2;
  EXPECT_EQ(counted(), expected);
  begin_coverage_run();
  record_edge(0x58);
  record_edge(0x40);
  EXPECT_EQ(counted().size(), 5u);
  EXPECT_EQ(map_[0], 3);
}

TEST_F(CoverageMap, EdgesStayInsideASmallMap) {
  attach_coverage_map(map_.data(), 64);
  begin_coverage_run();
  for (std::uint32_t location = 0; location < 100000; location += 7) record_edge(location);
  for (std::uint32_t i = 64; i < map_.size(); ++i) ASSERT_EQ(map_[i], 0) << i;
  const std::vector<std::uint8_t> before = map_;
  attach_coverage_map(nullptr, 0);
  begin_coverage_run();
  record_edge(3);
  EXPECT_TRUE(map_ == before) << "a detached map is not counted";
}

}  // namespace
