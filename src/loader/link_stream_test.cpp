/*
 * Tests the link stream reader and the linker that runs a stream into device memory. Reader tests
 * build byte streams by hand, turn the items into text through read_all and describe, and compare
 * one string per stream. Linker tests go through the LinkStreamRun fixture, whose code output
 * counts commits in the global commits_seen, and compare the bytes left in the area. Path tests
 * generate streams from seeds and hold the vector paths to the portable path's result, in the same
 * areas so that addresses agree. Resolver tests store a function's address in a code cell with
 * command 12 before command 7 asks for a value.
 */
#include "link_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "device_areas.h"
#include "device_memory.h"
#include "firmware_header.h"
#include "imports.h"
#include "keyed_digest.h"
#include "platform.h"
#include "vector_path.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* data, std::uint32_t length) {
  std::string text;
  // Four characters hold the longest piece, a space, two hex digits and the NUL.
  char digits[4];
  for (std::uint32_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", data[i]);
    text += digits;
  }
  return text;
}

// Turns an item into a short text that carries the fields its kind uses, so that a whole stream
// can be compared as one string and a mismatch reads plainly in the failure output.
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
      // The name is appended by its length, since the item's length leaves out the NUL; this also
      // keeps a long name out of the fixed buffer.
      return text + std::string(reinterpret_cast<const char*>(item.data), item.length);
    case LinkItemKind::keyed_digest:
      std::snprintf(text, sizeof text, "digest %X %X %X", item.value, item.key, item.dest);
      return text;
    case LinkItemKind::stop: std::snprintf(text, sizeof text, "stop%u", item.command); return text;
    case LinkItemKind::truncated: return "truncated";
    case LinkItemKind::end: return "end";
  }
  // Reached only for a kind that is none of the enumerators; the switch has no default.
  return "?";
}

// Every item up to and including the final one, separated by " | ".
std::string read_all(const Bytes& stream) {
  LinkStreamReader reader;
  start_link_stream(reader, stream.data(), static_cast<std::uint32_t>(stream.size()));
  std::string text;
  // Ends at the first final item. For stop and truncated this matters to the expected text:
  // reading on would append an extra "end" after them.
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

// Checks how the reader splits a stream, without any device memory. In the case AA 55 AA AA 55 00
// the first data byte AA is followed by AA, which is no pair, so it becomes the run [AA]; the
// second AA and the 55 form the pair, and 00 makes it command 0. In the relative commands the
// operand FF FF FF FC comes out as FFFFFFFC: the reader adds no base and no position, that is left
// to the linker.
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
  // Indexed by the command byte. Command 7 has 3 bytes, a 16-bit id and the selector; command 16
  // has 12, three 32-bit operands; command 8 has 0 because it ends the stream.
  const std::uint32_t sizes[17] = {0, 8, 10, 9, 12, 11, 9, 3, 0, 4, 4, 4, 4, 4, 4, 5, 12};
  for (unsigned command = 0; command < 17; ++command) {
    EXPECT_EQ(link_payload_size(static_cast<std::uint8_t>(command)), sizes[command]) << command;
  }
  // Each skipped payload is taken whole and the data resumes right after it.
  for (std::uint8_t command : {1, 2, 3, 4, 5, 6, 15}) {
    // The payload is filled with 0x12, the marker's high byte, so that a wrong size shows: one
    // byte too few would give the run [12 77], one too many would swallow the 77. No 0x34 follows
    // the command byte, so the filler cannot form a pair.
    Bytes stream = {0x12, 0x34, 0x12, 0x34, command};
    stream.insert(stream.end(), link_payload_size(command), 0x12);
    stream.push_back(0x77);
    EXPECT_EQ(read_all(stream), "zero" + std::to_string(command) + " | [77] | end");
  }
}

// Offsets count from the start of the stream, marker included. The first run is at 2 and the pair
// at 4; command 9 takes 2 + 1 + 4 = 7 bytes, so the next run starts at 11. The last two reads
// check that the end repeats.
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

// ---- run_link_stream ----------------------------------------------------------

const std::uint32_t page = platform::page_size();

// The byte order of the words the linker writes; be32 below gives the order of the operands in a
// stream.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// Takes the left side by value, so a chain of additions extends one temporary and leaves named
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// A command with marker AA 55.
Bytes command(std::uint8_t code, const Bytes& payload = {}) { return Bytes{0xAA, 0x55, code} + payload; }

int commits_seen = 0;
bool counting_code_commit(DeviceMemory& memory, std::uint32_t reach) {
  // Counted before the attempt, so a refused commit is included in the number the tests expect.
  ++commits_seen;
  return commit_code_page_ahead(memory, reach);
}

// Runs streams into the areas set up by the base fixture. The entry table starts zeroed, so there
// is no resolver cell until a test sets one.
struct LinkStreamRun : DeviceAreas {
  EntryTable entries{};

  void SetUp() override {
    DeviceAreas::SetUp();
    // The counter is a global and would otherwise carry over from the preceding test.
    commits_seen = 0;
  }

  // Built anew for every run from the current contents of `memory`. Several tests swap other areas
  // into that member, and the commit pointer's address stays valid because the swap exchanges
  // contents, not objects.
  LinkOutput code_output() { return {memory.code_base, memory.code_end, &memory.code_commit, counting_code_commit}; }

  LinkResult run(const Bytes& stream, const LinkOutput& output) {
    return run_link_stream(stream.data(), static_cast<std::uint32_t>(stream.size()), output, entries, memory);
  }
  // Links into the code area and returns what was written.
  Bytes link_code(const Bytes& stream) {
    // The result's end is a device address, so the difference from code_base is the number of
    // bytes written. A second call in the same test writes from code_base again, but nothing here
    // resets the commit pointer in between.
    const LinkResult result = run(stream, code_output());
    const std::uint8_t* base = platform::to_pointer(memory.code_base);
    return Bytes(base, base + (result.end - memory.code_base));
  }
  // The range has to lie within committed pages, as it is read directly.
  Bytes code_bytes(std::uint32_t offset, std::uint32_t length) const {
    const std::uint8_t* at = platform::to_pointer(memory.code_base + offset);
    return Bytes(at, at + length);
  }
};

// Compares the bytes written with values worked out from the area's bases. For the displacement,
// 16 bytes of 0x90 put the field at code + 16, so code + 0 - (code + 16) gives 0xFFFFFFF0. The
// unbound import counts as address 0 and its field lies at code + 1, hence 0xFFFFFFFC - (code +
// 1).
TEST_F(LinkStreamRun, WritesWhatEachCommandSays) {
  const std::uint32_t code = memory.code_base;
  struct Case {
    const char* what;
    Bytes stream;
    Bytes written;
  };
  // In the cases that stop, the 01 before the command shows that output already written stays, and
  // the absent 02 that nothing after the stop is taken.
  const std::vector<Case> cases = {
      {"nothing in two bytes", {0xAA, 0x55}, {}},
      {"one data byte", {0xAA, 0x55, 0x07}, {0x07}},
      {"worked example",
       Bytes{0xAA, 0x55, 0x01, 0x02} + command(9, be32(0x100)) + Bytes{0x03} + command(0) + Bytes{0x04},
       Bytes{0x01, 0x02} + le32(code + 0x100) + Bytes{0x03, 0xAA, 0x55, 0x04}},
      {"data, non-volatile and absolute values",
       Bytes{0xAA, 0x55} + command(10, be32(4)) + command(11, be32(8)) + command(12, be32(0x12345678)),
       le32(memory.data_base + 4) + le32(nvol + 8) + le32(0x12345678)},
      {"displacement from the field's own address",
       Bytes{0xAA, 0x55} + Bytes(16, 0x90) + command(13, be32(0)), Bytes(16, 0x90) + le32(0xFFFFFFF0)},
      {"skipped payloads write zeros",
       Bytes{0xAA, 0x55} + command(3, Bytes(9, 1)) + command(15, Bytes(5, 1)), le32(0) + le32(0)},
      {"command 8 stops", Bytes{0xAA, 0x55, 0x01} + command(8) + Bytes{0x02}, {0x01}},
      {"a command byte above 16 stops", Bytes{0xAA, 0x55, 0x01} + command(200) + Bytes{0x02}, {0x01}},
      {"a cut-off payload stops", Bytes{0xAA, 0x55, 0x01} + command(9, {0, 0}), {0x01}},
      {"an unbound import writes v - p",
       Bytes{0xAA, 0x55, 0x01} + command(14, be32(0xFFFFFFFC)) + Bytes{'x', 'n', 'o', 'n', 'e', 0},
       Bytes{0x01} + le32(0xFFFFFFFC - (code + 1))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_code(c.stream), c.written) << c.what;
  }
}

// Never read or called; the import test needs only its address.
std::uint32_t fake_service = 0;

TEST_F(LinkStreamRun, ImportsBindThroughTheHostServices) {
  const HostService services[] = {{"CommitAddr", &fake_service}};
  install_host_services(services, 1);
  const std::string name = "xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr";
  const Bytes stream = Bytes{0xAA, 0x55} + Bytes(8, 0) + command(14, be32(0xFFFFFFFC)) + Bytes(name.begin(), name.end()) +
                       Bytes{0, 0x42};
  // Eight zero bytes come first, so the field is at code_base + 8. With the operand 0xFFFFFFFC,
  // which is -4, the word written is the service's address - 4 - field, the usual form of an x86
  // relative displacement counted from the end of the field.
  const std::uint32_t field = memory.code_base + 8;
  EXPECT_EQ(link_code(stream), Bytes(8, 0) + le32(platform::to_address(&fake_service) - 4 - field) + Bytes{0x42});
  // Withdraws the table, which is a local of this test, so that later tests do not bind to it.
  install_host_services(nullptr, 0);
}

// Pins the commit to the last byte of a write, not its first. A word led by page - 5 bytes ends at
// offset page - 2 and needs one page; led by page - 3 bytes it ends at offset page and needs a
// second. A pair led by page - 1 bytes straddles the edge in the same way.
TEST_F(LinkStreamRun, CommitsOnePageExactlyWhereTheOutputReachesIt) {
  struct Case {
    const char* what;
    std::uint32_t lead;  // plain bytes before the probe
    Bytes probe;
    int commits;         // including the first page's
  };
  const Bytes word = command(12, be32(0x11223344));
  const std::vector<Case> cases = {
      {"a byte just below the edge", page - 1, {0x01}, 1},
      {"a byte at the edge", page, {0x01}, 2},
      {"a word whose last byte is below the edge", page - 5, word, 1},
      {"a word whose last byte is at the edge", page - 4 + 1, word, 2},
      {"a marker pair ending below the edge", page - 3, command(0), 1},
      {"a marker pair ending at the edge", page - 1, command(0), 2},
  };
  for (const Case& c : cases) {
    // Every case needs areas with nothing committed, or the count would depend on the cases before
    // it.
    DeviceSizes sizes{4 * page, page, page, page};
    DeviceMemory fresh{};
    ASSERT_TRUE(reserve_device_memory(sizes, fresh));
    // Puts the new areas where code_output and link_code look for them. The swap after the checks
    // returns the fixture's own areas to `memory` and leaves the new ones in `fresh` to be
    // released.
    std::swap(fresh, memory);
    commits_seen = 0;
    const Bytes stream = Bytes{0xAA, 0x55} + Bytes(c.lead, 0x33) + c.probe;
    const Bytes written = link_code(stream);
    EXPECT_EQ(commits_seen, c.commits) << c.what;
    // The expected size follows from the probe: a single byte is plain data, otherwise its third
    // byte is the command, where 0 writes the two marker bytes and 12 writes a word of four.
    EXPECT_EQ(written.size(), c.lead + (c.probe.size() == 1 ? 1 : c.probe[2] == 0 ? 2 : 4)) << c.what;
    std::swap(fresh, memory);
    EXPECT_TRUE(release_device_memory(fresh));
  }
}

// A plain run may be written in part, up to the page edge, while a command's word is written whole
// or not at all.
TEST_F(LinkStreamRun, ARefusedCommitStopsWithNothingWrittenForThatItem) {
  const Bytes plain_stream = Bytes{0xAA, 0x55} + Bytes(page + 10, 0x44);
  // One commit succeeds and the next is refused, so of the page + 10 bytes the first page is
  // filled and the remaining 10 are dropped.
  platform::fail_after(platform::Operation::commit, 1);
  EXPECT_EQ(link_code(plain_stream).size(), page);

  DeviceSizes sizes{4 * page, page, page, page};
  DeviceMemory fresh{};
  ASSERT_TRUE(reserve_device_memory(sizes, fresh));
  std::swap(fresh, memory);
  commits_seen = 0;
  // Armed after the new areas are reserved, so that the one commit allowed is counted from the
  // link alone.
  platform::fail_after(platform::Operation::commit, 1);
  const Bytes word_stream = Bytes{0xAA, 0x55} + Bytes(page - 2, 0x44) + command(12, be32(1)) + Bytes{0x45};
  // The word would occupy offsets page - 2 to page + 1. Its second half needs the refused page, so
  // the first half is left out too, and the 45 after it is not reached.
  EXPECT_EQ(link_code(word_stream).size(), page - 2);
  EXPECT_EQ(commits_seen, 2);
  std::swap(fresh, memory);
  EXPECT_TRUE(release_device_memory(fresh));
}

TEST_F(LinkStreamRun, TheNonVolatileAreaTakesNoCommitsAndEndsAtItsEnd) {
  // A window of 8 bytes holds two of the three words, so the word 2 is at offset 4 and the word 3
  // is dropped. The run of 20 plain bytes is cut to 8.
  const LinkOutput output{nvol, nvol + 8, nullptr, nullptr};
  const LinkResult words = run(Bytes{0xAA, 0x55} + command(12, be32(1)) + command(12, be32(2)) + command(12, be32(3)),
                               output);
  EXPECT_EQ(words.end, nvol + 8);
  EXPECT_EQ(read_le32(platform::to_pointer(nvol), 4), 2u);
  const LinkResult bytes = run(Bytes{0xAA, 0x55} + Bytes(20, 0x66), output);
  EXPECT_EQ(bytes.end, nvol + 8);
  EXPECT_EQ(commits_seen, 0);
}

// Recomputes the digests from the same bytes with the digest functions and compares them with what
// command 16 left in the code area. Each link writes the 256 bytes first and runs the command
// last, so the source, key block and slot already exist when it executes.
TEST_F(LinkStreamRun, KeyedDigestFillsTheSlotFromCodeAlreadyWritten) {
  Bytes code(256);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The digest covers [start, dest), so it ends where its slot begins. The 64-byte slot is preset
  // to FF so that bytes the digest does not set compare as FF.
  const auto expected = [&](std::uint32_t start, std::uint32_t dest, const std::uint8_t* key) {
    KeyedDigest digest;
    keyed_digest_init(digest);
    if (key != nullptr) keyed_digest_set_key(digest, key);
    keyed_digest_absorb(digest, code.data() + start, dest - start);
    Bytes slot(64, 0xFF);
    keyed_digest_final(digest, slot.data());
    return slot;
  };
  // The marker pair does not occur in `code` (its bytes step by 7 from 1).
  const Bytes with_key = Bytes{0xAA, 0x55} + code + command(16, be32(128) + be32(64) + be32(192));
  link_code(with_key);
  EXPECT_EQ(code_bytes(192, 64), expected(128, 192, code.data() + 64));
  // The slot's last 24 bytes become FF. The code's own byte at offset 232 was 232 * 7 + 1 = 0x59
  // modulo 256, so these are written by the command and not left over.
  EXPECT_EQ(code_bytes(192 + 40, 24), Bytes(24, 0xFF));

  const Bytes without_key = Bytes{0xAA, 0x55} + code + command(16, be32(0) + be32(0) + be32(128));
  link_code(without_key);
  EXPECT_EQ(code_bytes(128, 64), expected(0, 128, nullptr));

  // The limit is the output written so far, not the committed page: a slot at 200 would end at
  // 264, past the 256 bytes written, though still inside the first page. All 256 bytes are
  // compared, so a partial write would show as well.
  for (const Bytes& operands : {be32(64) + be32(0) + be32(200),     // slot past the written code
                                be32(128) + be32(0) + be32(64),     // dest below start
                                be32(0) + be32(250) + be32(128)}) {  // key block past the written code
    link_code(Bytes{0xAA, 0x55} + code + command(16, operands));
    EXPECT_EQ(code_bytes(0, 256), code);
  }
}

// ---- Every vector path alike ------------------------------------------------------

// A stream of `items` random items: plain runs over an alphabet rich in the
// marker's bytes (stray pairs make commands of their own), commands with
// their payloads, now and then a stop or an import; cut short at random.
Bytes random_stream(std::uint32_t seed, int items) {
  // The generator depends on nothing but the seed, so a seed named in a failure message reproduces
  // the same stream.
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    // The low 8 bits are dropped because in a generator of this kind, modulo a power of two, the
    // low bits repeat after short periods. The bound must not be 0.
    return (state >> 8) % bound;
  };
  const std::uint8_t alphabet[] = {0xAA, 0x55, 0x00, 0x90, 0xFF, 0x12};
  Bytes stream{0xAA, 0x55};
  for (int i = 0; i < items; ++i) {
    // Of 20 values, 9 give a plain run, 9 a command and one an import; the last gives command 8
    // one time in four and otherwise nothing, so a stop is drawn about once in 80 items.
    const std::uint32_t kind = next(20);
    if (kind < 9) {
      const std::uint32_t length = next(4) == 0 ? next(600) : next(40);
      // Without stray bytes a run holds values 0x13 to 0x92, which exclude 0xAA, so it contains no
      // pair of its own. In a stray run a pair followed by 00 writes the marker and goes on; the
      // other five values of the alphabet are above 16 and stop the stream.
      const bool stray = next(3) == 0;
      for (std::uint32_t j = 0; j < length; ++j) {
        stream.push_back(stray ? alphabet[next(sizeof alphabet)] : static_cast<std::uint8_t>(0x13 + next(0x80)));
      }
    } else if (kind < 18) {
      // Commands 8 and 14 have their own branches below, and 16 is not generated. Command 7 is
      // included because the path runs use an empty entry table, where it writes 0 without a call.
      const std::uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15};
      const std::uint8_t code = codes[next(sizeof codes)];
      Bytes payload(link_payload_size(code));
      for (std::uint8_t& byte : payload) byte = static_cast<std::uint8_t>(next(256));
      stream = stream + command(code, payload);
    } else if (kind == 18) {
      stream = stream + command(14, be32(next(64))) + Bytes{'x', 'n', 'o', 'n', 'e', 0};
    } else if (next(4) == 0) {
      stream = stream + command(8);
    }
  }
  // Half the streams lose 0 to 8 bytes at the end, which may cut through a command or its payload.
  // The bound is at most the stream's size, so at least one byte stays.
  if (next(2) == 0) stream.resize(stream.size() - next(std::min<std::size_t>(stream.size(), 9)));
  return stream;
}

// What one run leaves behind, in a form that two runs can be compared by. For a run into the
// non-volatile area `written` is that area's whole page, and `result.end` is relative to the
// output's start.
struct PathRun {
  Bytes written;  // the whole code area's committed pages
  LinkResult result;
  int commits = 0;
  std::uint32_t commit = 0;
  bool beyond_committed = false;  // a page past the pointer is readable
};

// Areas kept for a whole comparison, so that addresses in the output agree;
// each run starts from nothing committed.
struct PathAreas {
  DeviceMemory memory{};
  std::uint32_t nvol = 0;
  // The checks here and in the destructor are EXPECT because an ASSERT returns from its function,
  // which GoogleTest does not support in constructors and destructors.
  PathAreas() {
    DeviceSizes sizes{8 * page, page, page, page};
    EXPECT_TRUE(reserve_device_memory(sizes, memory));
    nvol = platform::reserve(page);
    EXPECT_TRUE(platform::commit(nvol, page, platform::Access::read_write));
    // Command 11 adds this base, so it has to be set even for runs that write to the code area.
    memory.nvol_base = nvol;
  }
  ~PathAreas() {
    EXPECT_TRUE(release_device_memory(memory));
    EXPECT_TRUE(platform::release(nvol));
  }
  void reset() {
    // Decommits the whole area, not just the part below the pointer, so that a page wrongly left
    // by one run cannot hide a difference in the next.
    EXPECT_TRUE(platform::decommit(memory.code_base, memory.code_end - memory.code_base));
    memory.code_commit = memory.code_committed = memory.code_base;
    // The non-volatile page is cleared in place and stays committed, since an output there has no
    // callback to commit it again.
    std::memset(platform::to_pointer(nvol), 0, page);
  }
};

// Runs one stream on one vector path from a clean state. A negative `fault_after` refuses no
// commit, otherwise that many succeed first; an `nvol_length` of 0 selects the code area. The
// forced path stays in force afterwards, so callers restore the widest one.
PathRun run_on_path(PathAreas& areas, VectorPath path, const Bytes& stream, int fault_after,
                    std::uint32_t nvol_length) {
  EXPECT_TRUE(force_vector_path(path));
  areas.reset();
  DeviceMemory& memory = areas.memory;
  const std::uint32_t nvol = areas.nvol;
  commits_seen = 0;
  // Armed after the reset and cleared right after the run, so that the refusal can hit only
  // commits made by the stream.
  if (fault_after >= 0) platform::fail_after(platform::Operation::commit, fault_after);
  const EntryTable entries{};
  const LinkOutput output = nvol_length != 0 ? LinkOutput{nvol, nvol + nvol_length, nullptr, nullptr}
                                             : LinkOutput{memory.code_base, memory.code_end, &memory.code_commit,
                                                          counting_code_commit};
  PathRun run;
  run.result = run_link_stream(stream.data(), static_cast<std::uint32_t>(stream.size()), output, entries, memory);
  platform::clear_faults();
  run.commits = commits_seen;
  run.commit = memory.code_commit - memory.code_base;
  const std::uint8_t* base = platform::to_pointer(nvol_length != 0 ? nvol : memory.code_base);
  // For code this takes the full committed pages, not just the bytes up to the end position, so
  // stray writes after the output are compared too.
  run.written.assign(base, base + (nvol_length != 0 ? page : run.commit));
  run.result.end -= output.start;
  // The page at the pointer is probed only while the pointer is below the area's end; at the end
  // it would lie outside the area.
  run.beyond_committed = memory.code_commit < memory.code_end && readable(memory.code_commit);
  return run;
}

TEST(LinkStreamPaths, EveryVectorPathWritesCommitsAndStopsAlike) {
  const VectorPath widest = processor_vector_path();
  PathAreas areas;
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    const Bytes stream = random_stream(seed, 40 + static_cast<int>(seed % 7) * 60);
    // One seed in four refuses a commit after 0 to 3 successes: seed 4 allows one, seed 12 three
    // and seed 16 none.
    const int fault_after = seed % 4 == 0 ? static_cast<int>(seed / 4 % 4) : -1;
    // One seed in five writes to the non-volatile area, cut short by the seed so that its end
    // falls at varying distances below the page edge.
    const std::uint32_t nvol_length = seed % 5 == 0 ? page - seed : 0;
    const PathRun portable = run_on_path(areas, VectorPath::portable, stream, fault_after, nvol_length);
    EXPECT_FALSE(portable.beyond_committed) << seed;
    for (VectorPath path : {VectorPath::sse2, VectorPath::ssse3, VectorPath::avx2}) {
      // Relies on the enumerators being ordered from narrow to wide; a path wider than the
      // processor's cannot be forced.
      if (path > widest) continue;
      const PathRun vector = run_on_path(areas, path, stream, fault_after, nvol_length);
      EXPECT_EQ(vector.result.end, portable.result.end) << "seed " << seed << " path " << int(path);
      EXPECT_EQ(vector.commits, portable.commits) << "seed " << seed << " path " << int(path);
      EXPECT_EQ(vector.commit, portable.commit) << "seed " << seed << " path " << int(path);
      EXPECT_TRUE(vector.written == portable.written) << "seed " << seed << " path " << int(path);
      EXPECT_FALSE(vector.beyond_committed) << "seed " << seed << " path " << int(path);
      ++compared;
    }
  }
  force_vector_path(widest);
  // Skips only after the loop, so the portable runs are still checked for pages left past the
  // pointer.
  if (widest == VectorPath::portable) GTEST_SKIP() << "this processor has only the portable path";
  EXPECT_GT(compared, 0);
}

// The run lengths lie on and around multiples of 32 and 64 and near 4096, where block loops hand
// over to their remainders. The final marker pair has no command byte, so the stream ends there as
// truncated and the two bytes must not be written as data.
TEST(LinkStreamPaths, LongPlainRunsAndPairsAtEveryDistanceFromTheEnd) {
  const VectorPath widest = processor_vector_path();
  PathAreas areas;
  for (std::uint32_t lead : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 66u, 127u, 200u, 4095u, 4096u, 5000u}) {
    for (std::uint32_t tail = 0; tail < 70; tail += 3) {
      // A command ahead of the run moves the 64-byte blocks off the page
      // edges; one commit allowed stops the run at the first edge.
      for (std::uint32_t ahead : {0u, 3u}) {
        for (int fault_after : {-1, 1}) {
          const Bytes stream = Bytes{0xAA, 0x55} + Bytes(ahead, 0x60) + command(12, be32(ahead)) +
                               Bytes(lead, 0x61) + command(9, be32(lead)) + Bytes(tail, 0x62) + Bytes{0xAA, 0x55};
          const PathRun portable = run_on_path(areas, VectorPath::portable, stream, fault_after, 0);
          for (VectorPath path : {VectorPath::sse2, VectorPath::ssse3, VectorPath::avx2}) {
            if (path > widest) continue;
            const PathRun vector = run_on_path(areas, path, stream, fault_after, 0);
            EXPECT_EQ(vector.result.end, portable.result.end) << lead << " " << tail << " " << ahead;
            EXPECT_EQ(vector.commits, portable.commits) << lead << " " << tail << " " << ahead;
            EXPECT_TRUE(vector.written == portable.written) << lead << " " << tail << " " << ahead;
          }
        }
      }
    }
  }
  force_vector_path(widest);
}

TEST_F(LinkStreamRun, NothingStaysCommittedPastThePointerAfterAStreamThatStopsEarly) {
  DeviceSizes sizes{8 * page, page, page, page};
  DeviceMemory fresh{};
  ASSERT_TRUE(reserve_device_memory(sizes, fresh));
  std::swap(fresh, memory);
  // The stream's length lets the first commit run ahead over all eight
  // pages; the stop leaves the output in the second.
  const Bytes stream = Bytes{0xAA, 0x55} + Bytes(page + 10, 0x44) + command(8) + Bytes(6 * page, 0x45);
  EXPECT_EQ(link_code(stream).size(), page + 10);
  // The output of page + 10 bytes reaches into the second page, so the pointer ends two pages up.
  // `code_committed` tells how far pages are really committed and has to come back to the same
  // place.
  EXPECT_EQ(memory.code_commit, memory.code_base + 2 * page);
  EXPECT_EQ(memory.code_committed, memory.code_commit);
  EXPECT_TRUE(readable(memory.code_commit - 1));
  EXPECT_FALSE(readable(memory.code_commit));
  EXPECT_FALSE(readable(memory.code_end - 1));
  std::swap(fresh, memory);
  EXPECT_TRUE(release_device_memory(fresh));
}

// ---- The firmware resolver (command 7) ---------------------------------------------

std::uint32_t resolver_calls = 0;

// Stores id * 0x100 + selector + 0x5000000 and answers with `status`.
std::uint32_t answer(std::uint32_t message, std::uint32_t status) {
  ++resolver_calls;
  // The message's first word is the address of the request. The request holds the answer's word at
  // 0, the big-endian id at 4 and the selector at 6.
  std::uint8_t* request = platform::to_pointer(read_le32(platform::to_pointer(message), 0));
  // Written whatever the status is, so that the refusing resolver shows the linker discarding a
  // stored value. Id 0x1234 with selector 0x56 gives 0x5123456.
  write_le32(request, 0, 0x5000000u + read_be16(request, 4) * 0x100u + request[6]);
  return status;
}

extern "C" std::uint32_t answering_resolver(std::uint32_t message, std::uint32_t) { return answer(message, 0); }
extern "C" std::uint32_t refusing_resolver(std::uint32_t message, std::uint32_t) { return answer(message, 0x10001); }
// A stdcall function removes its own arguments from the stack, a cdecl one leaves them to the
// caller. The linker gets a bare address, so both forms have to work through the same call.
extern "C" std::uint32_t DEVRUNNER_STDCALL answering_stdcall_resolver(std::uint32_t message, std::uint32_t) {
  return answer(message, 0);
}

struct ResolverRun : LinkStreamRun {
  // The resolver's address in a committed code cell at offset 0; the stream
  // writes the cell, then asks for id 0x1234, selector 0x56.
  Bytes link_value(std::uint32_t resolver) {
    // Command 12 must come before command 7, since the resolver is looked up in the cell at that
    // moment. The output is 8 bytes: the cell itself, then the answer.
    entries.resolver_cell = memory.code_base;
    const Bytes stream = Bytes{0xAA, 0x55} + command(12, be32(resolver)) + command(7, {0x12, 0x34, 0x56});
    return link_code(stream);
  }
};

TEST_F(ResolverRun, NoCellOrAZeroCellGivesZeroWithoutACall) {
  resolver_calls = 0;
  entries.resolver_cell = 0;
  EXPECT_EQ(link_code(Bytes{0xAA, 0x55} + command(7, {0, 1, 2})), le32(0));
  EXPECT_EQ(link_value(0), le32(0) + le32(0));
  // Set again because link_value pointed it at code_base. The page is committed by now, but
  // command 7 is at offset 0 of this run's output, so a cell at offset 8 is still unwritten.
  entries.resolver_cell = memory.code_base + 8;  // not written yet
  EXPECT_EQ(link_code(Bytes{0xAA, 0x55} + command(7, {0, 1, 2})), le32(0));
  EXPECT_EQ(resolver_calls, 0u);
}

TEST_F(ResolverRun, TheResolversValueOrZeroForANonZeroStatus) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "firmware code runs only in the 32-bit runners";
  const std::uint32_t expected = 0x5000000u + 0x1234 * 0x100 + 0x56;
  const std::uint32_t cdecl_answer = platform::to_address(reinterpret_cast<void*>(answering_resolver));
  EXPECT_EQ(link_value(cdecl_answer), le32(cdecl_answer) + le32(expected));
  const std::uint32_t stdcall_answer = platform::to_address(reinterpret_cast<void*>(answering_stdcall_resolver));
  EXPECT_EQ(link_value(stdcall_answer), le32(stdcall_answer) + le32(expected));
  const std::uint32_t refusing = platform::to_address(reinterpret_cast<void*>(refusing_resolver));
  // The resolver stored a value but returned a non-zero status, so the word is 0.
  EXPECT_EQ(link_value(refusing), le32(refusing) + le32(0));
}

DeviceMemory* watched_memory = nullptr;
std::uint32_t ahead_seen = 0;  // pages committed ahead of the pointer during the call
std::uint32_t firmware_page = 0;  // a page the resolver commits itself; 0: none

extern "C" std::uint32_t watching_resolver(std::uint32_t message, std::uint32_t) {
  // The linker passes nothing of the test's to the resolver, so the areas to look at and the
  // result go through globals.
  ahead_seen = watched_memory->code_committed > watched_memory->code_commit
                   ? (watched_memory->code_committed - watched_memory->code_commit) / page
                   : 0;
  if (firmware_page != 0) commit_code_range(firmware_page, page);
  return answer(message, 0);
}

TEST_F(ResolverRun, TheResolverFindsNothingCommittedAheadAndKeepsWhatItCommits) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "firmware code runs only in the 32-bit runners";
  DeviceSizes sizes{8 * page, page, page, page};
  DeviceMemory fresh{};
  ASSERT_TRUE(reserve_device_memory(sizes, fresh));
  std::swap(fresh, memory);
  // Stays right across the swaps, which exchange the contents of `memory` and not its address.
  watched_memory = &memory;
  entries.resolver_cell = memory.code_base;
  const std::uint32_t resolver = platform::to_address(reinterpret_cast<void*>(watching_resolver));
  // Long enough for the first commit to run ahead; the stop leaves the
  // output in the first page.
  for (std::uint32_t committed_by_firmware : {0u, 6u}) {
    // A value the resolver cannot leave, so that the 0 expected below also proves that it ran.
    ahead_seen = 99;
    firmware_page = committed_by_firmware == 0 ? 0 : memory.code_base + committed_by_firmware * page;
    // The output is two words and half a page, all in the first page, while the unused data after
    // the stop makes the stream long enough to commit ahead past page 6.
    const Bytes stream = Bytes{0xAA, 0x55} + command(12, be32(resolver)) + command(7, {0, 1, 2}) +
                         Bytes(page / 2, 0x44) + command(8) + Bytes(6 * page, 0x45);
    const LinkResult result = run(stream, code_output());
    EXPECT_EQ(ahead_seen, 0u);
    EXPECT_EQ(result.end, memory.code_base + 8 + page / 2);
    EXPECT_FALSE(readable(memory.code_base + page));
    // Page 6 lies in the range that had been committed ahead. It must survive the release at the
    // end of the stream because the resolver committed it itself during the call.
    EXPECT_EQ(readable(memory.code_base + 6 * page), committed_by_firmware != 0)
        << "a page that the firmware committed stays";
    // Covers the whole area, as the page the resolver committed is beyond the pointer. The next
    // round then starts with nothing committed.
    ASSERT_TRUE(platform::decommit(memory.code_base, memory.code_end - memory.code_base));
    memory.code_commit = memory.code_committed = memory.code_base;
  }
  firmware_page = 0;
  std::swap(fresh, memory);
  EXPECT_TRUE(release_device_memory(fresh));
}

TEST_F(ResolverRun, AFaultingResolverStopsTheStream) {
  // In a 64-bit runner every firmware call fails this way; in a 32-bit one the
  // call lands on a reserved page that is not committed.
  const std::uint32_t uncommitted = platform::reserve(page);
  ASSERT_NE(uncommitted, 0u);
  entries.resolver_cell = memory.code_base;
  const Bytes stream = Bytes{0xAA, 0x55} + command(12, be32(uncommitted)) + command(7, {0, 0, 0}) + Bytes{1, 2};
  const LinkResult result = run(stream, code_output());
  EXPECT_TRUE(result.resolver_faulted);
  // The cell's word stays, but the faulted command writes nothing and the bytes 1 and 2 after it
  // are not reached.
  EXPECT_EQ(result.end, memory.code_base + 4);
  EXPECT_TRUE(platform::release(uncommitted));
}

}  // namespace
