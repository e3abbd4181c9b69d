#include "link_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* data, std::uint32_t length) {
  std::string text;
  char digits[4];
  for (std::uint32_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", data[i]);
    text += digits;
  }
  return text;
}

std::string describe(const LinkItem& item) {
  char text[96];
  switch (item.kind) {
    case LinkItemKind::bytes: return "[" + hex(item.data, item.length) + "]";
    case LinkItemKind::marker_pair: return "pair";
    case LinkItemKind::zero: std::snprintf(text, sizeof text, "zero%u", item.command); return text;
    case LinkItemKind::resolver_value:
      std::snprintf(text, sizeof text, "resolve %04X/%02X", item.resolver_id, item.selector);
      return text;
    case LinkItemKind::code_address: std::snprintf(text, sizeof text, "code+%X", item.value); return text;
    case LinkItemKind::data_address: std::snprintf(text, sizeof text, "data+%X", item.value); return text;
    case LinkItemKind::nvol_address: std::snprintf(text, sizeof text, "nvol+%X", item.value); return text;
    case LinkItemKind::absolute: std::snprintf(text, sizeof text, "abs %X", item.value); return text;
    case LinkItemKind::code_displacement: std::snprintf(text, sizeof text, "pc code+%X", item.value); return text;
    case LinkItemKind::import:
      std::snprintf(text, sizeof text, "import %X ", item.value);
      return text + std::string(reinterpret_cast<const char*>(item.data), item.length);
    case LinkItemKind::keyed_digest:
      std::snprintf(text, sizeof text, "digest %X %X %X", item.value, item.key, item.dest);
      return text;
    case LinkItemKind::stop: std::snprintf(text, sizeof text, "stop%u", item.command); return text;
    case LinkItemKind::truncated: return "truncated";
    case LinkItemKind::end: return "end";
  }
  return "?";
}

// Every item up to and including the final one, separated by " | ".
std::string read_all(const Bytes& stream) {
  LinkStreamReader reader;
  start_link_stream(reader, stream.data(), static_cast<std::uint32_t>(stream.size()));
  std::string text;
  for (;;) {
    const LinkItem item = next_link_item(reader);
    text += describe(item);
    if (item.kind == LinkItemKind::end || item.kind == LinkItemKind::stop || item.kind == LinkItemKind::truncated) {
      break;
    }
    text += " | ";
  }
  return text;
}

struct StreamCase {
  const char* what;
  Bytes stream;
  const char* items;
};

TEST(LinkStreamReader, ReadsRunsAndCommandsAsTheInterpreterWould) {
  const std::vector<StreamCase> cases = {
      {"empty", {}, "end"},
      {"marker only", {0xAA, 0x55}, "end"},
      {"one byte", {0xAA, 0x55, 0x07}, "[07] | end"},
      {"worked example",
       {0xAA, 0x55, 0x01, 0x02, 0xAA, 0x55, 0x09, 0x00, 0x00, 0x01, 0x00, 0x03, 0xAA, 0x55, 0x00, 0x04},
       "[01 02] | code+100 | [03] | pair | [04] | end"},
      {"ends with a command", {0xAA, 0x55, 0x01, 0xAA, 0x55, 0x0C, 0, 0, 0, 5}, "[01] | abs 5 | end"},
      {"one byte after a command", {0xAA, 0x55, 0xAA, 0x55, 0x00, 0x42}, "pair | [42] | end"},
      {"high marker byte alone is data", {0xAA, 0x55, 0xAA, 0x01, 0xAA, 0xAA}, "[AA 01 AA AA] | end"},
      {"pair found after a lone high byte", {0xAA, 0x55, 0xAA, 0xAA, 0x55, 0x00}, "[AA] | pair | end"},
      // The marker's own low byte is never compared with the byte after it.
      {"byte 1 does not pair with byte 2", {0x55, 0x55, 0x55, 0x01}, "[55 01] | end"},
      {"equal marker bytes, lone last byte", {0x55, 0x55, 0x55}, "end"},
      {"equal marker bytes, lone byte after command", {0x55, 0x55, 0x01, 0x55, 0x55, 0x00, 0x55}, "[01] | pair | end"},
      {"resolver", {0xAA, 0x55, 0xAA, 0x55, 0x07, 0x12, 0x34, 0x56, 0x99}, "resolve 1234/56 | [99] | end"},
      {"relative commands",
       {0xAA, 0x55, 0xAA, 0x55, 10, 0, 0, 0, 1, 0xAA, 0x55, 11, 0, 0, 0, 2, 0xAA, 0x55, 13, 0xFF, 0xFF, 0xFF, 0xFC},
       "data+1 | nvol+2 | pc code+FFFFFFFC | end"},
      {"import", {0xAA, 0x55, 0xAA, 0x55, 14, 0xFF, 0xFF, 0xFF, 0xFC, 'x', 'M', '_', 'f', 0, 0x01},
       "import FFFFFFFC xM_f | [01] | end"},
      {"keyed digest", {0xAA, 0x55, 0xAA, 0x55, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, "digest 1 2 3 | end"},
      {"skipped payloads",
       {0xAA, 0x55, 0xAA, 0x55, 1, 9, 9, 9, 9, 9, 9, 9, 9, 0xAA, 0x55, 15, 9, 9, 9, 9, 9, 0x33},
       "zero1 | zero15 | [33] | end"},
      {"command 8 stops", {0xAA, 0x55, 0x01, 0xAA, 0x55, 8, 0x02}, "[01] | stop8"},
      {"command 17 stops", {0xAA, 0x55, 0xAA, 0x55, 17, 0x02}, "stop17"},
      {"pair at the very end", {0xAA, 0x55, 0x01, 0xAA, 0x55}, "[01] | truncated"},
      {"payload past the end", {0xAA, 0x55, 0xAA, 0x55, 9, 0, 0, 1}, "truncated"},
      {"name without its NUL", {0xAA, 0x55, 0xAA, 0x55, 14, 0, 0, 0, 0, 'x', 'y'}, "truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.stream), c.items) << c.what;
}

TEST(LinkStreamReader, PayloadSizesMatchTheCommandTable) {
  const std::uint32_t sizes[17] = {0, 8, 10, 9, 12, 11, 9, 3, 0, 4, 4, 4, 4, 4, 4, 5, 12};
  for (unsigned command = 0; command < 17; ++command) {
    EXPECT_EQ(link_payload_size(static_cast<std::uint8_t>(command)), sizes[command]) << command;
  }
  // Each skipped payload is taken whole and the data resumes right after it.
  for (std::uint8_t command : {1, 2, 3, 4, 5, 6, 15}) {
    Bytes stream = {0x12, 0x34, 0x12, 0x34, command};
    stream.insert(stream.end(), link_payload_size(command), 0x12);
    stream.push_back(0x77);
    EXPECT_EQ(read_all(stream), "zero" + std::to_string(command) + " | [77] | end");
  }
}

TEST(LinkStreamReader, OffsetsPointAtRunsAndMarkerPairs) {
  const Bytes stream = {0xAA, 0x55, 0x01, 0x02, 0xAA, 0x55, 0x09, 0, 0, 0, 0, 0x03};
  LinkStreamReader reader;
  start_link_stream(reader, stream.data(), static_cast<std::uint32_t>(stream.size()));
  EXPECT_EQ(next_link_item(reader).offset, 2u);
  EXPECT_EQ(next_link_item(reader).offset, 4u);
  EXPECT_EQ(next_link_item(reader).offset, 11u);
  EXPECT_EQ(next_link_item(reader).kind, LinkItemKind::end);
  EXPECT_EQ(next_link_item(reader).kind, LinkItemKind::end);
}

}  // namespace
