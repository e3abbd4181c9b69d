/*
 * Writes journals byte by byte and checks what the reader accepts and what folders come back. A
 * small builder puts down the header and then one record for each call, and its calls chain, so
 * that a journal reads in the order of its records. One sound journal is cut before its events,
 * within a store and at its end; a table of damaged ones must all be refused; the last test looks
 * at marker texts alone.
 */
#include "journal_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refused.h"
#include "write_journal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using devkit::DeviceFolder;

// Journal records written out by hand, as the runner writes them.
struct Journal {
  Bytes bytes;

  explicit Journal(std::uint32_t initial_length) {
    bytes.assign(std::begin(write_journal_magic), std::end(write_journal_magic));
    word(initial_length);
  }
  // Lowest byte first, the order in which the replay reads its words.
  Journal& word(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  // Writes the tag and nothing more. The payload is left to the calls that follow, so a case can
  // give a marker's length without its bytes, or a tag that does not exist.
  Journal& tag(JournalTag tag) {
    bytes.push_back(static_cast<std::uint8_t>(tag));
    return *this;
  }
  Journal& write(std::uint32_t offset, const Bytes& data) {
    tag(JournalTag::bytes).word(offset).word(static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Journal& length(std::uint32_t value) { return tag(JournalTag::length).word(value); }
  Journal& marker(const std::string& text) {
    tag(JournalTag::marker).word(static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Journal& event(std::uint32_t number) { return tag(JournalTag::event).word(number); }
};

// Filled with 0xAA so that the original bytes stand out from the zeros that an extension adds.
const Bytes original(8, 0xAA);

// Before event 1 nothing has changed; the extension and the marker come
// before event 2, a runner's write before event 3, and the store of event 3
// (at offset 8) with the marker's removal before the end.
Bytes three_event_journal() {
  return Journal(8)
      .event(1)
      .marker("first boot")
      .length(12)
      .event(2)
      .write(2, {'W', 'X', 'Y', 'Z'})
      .event(3)
      .write(8, {1, 2, 3, 4})
      .tag(JournalTag::no_marker)
      .tag(JournalTag::end)
      .bytes;
}

TEST(WriteJournal, GivesTheFolderBeforeEachEventInTheMiddleOfAStoreAndAtTheEnd) {
  // The 12 is the length that the journal's one extension reaches, which is the most the reader
  // allows here.
  const devkit::WriteJournal journal = devkit::read_write_journal(three_event_journal(), 8, 12);
  EXPECT_EQ(devkit::journal_events(journal), 3u);

  const Bytes extended = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0};
  const Bytes written = {0xAA, 0xAA, 'W', 'X', 'Y', 'Z', 0xAA, 0xAA, 0, 0, 0, 0};
  // With no bytes written the store offset is not used, hence the 0.
  EXPECT_EQ(devkit::rebuilt_cut(journal, original, {1}, 0), (DeviceFolder{original, std::nullopt}));
  EXPECT_EQ(devkit::rebuilt_cut(journal, original, {2}, 0), (DeviceFolder{extended, "first boot"}));
  EXPECT_EQ(devkit::rebuilt_cut(journal, original, {3}, 8), (DeviceFolder{written, "first boot"}));

  Bytes torn = written;
  torn[8] = 1;
  torn[9] = 2;
  // The point is event 3 with 2 bytes written. The marker's removal comes after the store, so a
  // torn store must not show it.
  EXPECT_EQ(devkit::rebuilt_cut(journal, original, {3, 2}, 8), (DeviceFolder{torn, "first boot"}))
      << "the store's first two bytes, the marker as before the store";
  Bytes at_end = written;
  at_end[8] = 1, at_end[9] = 2, at_end[10] = 3, at_end[11] = 4;
  // A store at 10 with 3 bytes written would reach 13 in a container of 12, so only bytes 10 and
  // 11 may change.
  Bytes at_the_file_end = written;
  at_the_file_end[10] = 3, at_the_file_end[11] = 4;
  EXPECT_EQ(devkit::rebuilt_cut(journal, original, {3, 3}, 10).container, at_the_file_end)
      << "a store's bytes beyond the file are no part of it";
  EXPECT_EQ(devkit::folder_at_end(journal, original), (DeviceFolder{at_end, std::nullopt}));
  // The end record gives event_ends a fourth entry, but it must not pass for a fourth event.
  EXPECT_THROW(devkit::rebuilt_cut(journal, original, {4}, 0), devkit::Refused);
}

TEST(WriteJournal, RefusesWhatIsNoWholeJournalOfTheContainer) {
  const Bytes whole = three_event_journal();
  // Closes a journal properly, so that a case is refused for its own bad record and not for a
  // missing end. The builder is taken by value because the chained calls return references to a
  // temporary.
  const auto with = [](Journal journal) { return journal.tag(JournalTag::end).bytes; };
  // Most cases break one rule. Dropping the last 4 bytes of the sound journal takes the end tag,
  // the marker's removal and two bytes of the last store, which still claims four. The oversized
  // marker is a single byte over the limit, and the shortened container has 4 bytes, so a write at
  // offset 4 has no room left.
  const struct {
    const char* what;
    Bytes bytes;
    std::uint32_t initial_length;
  } cases[] = {
      {"no magic", Bytes(whole.begin() + 1, whole.end()), 8},
      {"shorter than its header", Bytes(whole.begin(), whole.begin() + 10), 8},
      {"of another container", whole, 9},
      {"without its end", Bytes(whole.begin(), whole.end() - 1), 8},
      {"a record cut short", Bytes(whole.begin(), whole.end() - 4), 8},
      {"a record after the end", Journal(8).tag(JournalTag::end).event(1).bytes, 8},
      {"an unknown record", with(Journal(8).tag(JournalTag{'Q'})), 8},
      {"events out of order", with(Journal(8).event(2)), 8},
      {"an event twice", with(Journal(8).event(1).event(1)), 8},
      {"bytes past the container", with(Journal(8).write(6, {1, 2, 3})), 8},
      {"an offset past the container", with(Journal(8).write(0xFFFFFFFF, {1})), 8},
      {"bytes past a shortened container", with(Journal(8).length(4).write(4, {1})), 8},
      {"a length beyond 2 GiB", with(Journal(8).length(0x80000000)), 8},
      {"a length of 2 GiB less a byte, beyond the container's at the end", with(Journal(8).length(0x7FFFFFFF)), 8},
      {"a length a byte beyond the container's at the end", with(Journal(8).length(13).length(12)), 8},
      {"a marker beyond 16 MiB", with(Journal(8).tag(JournalTag::marker).word(16U << 20 | 1)), 8},
      {"a marker cut short", with(Journal(8).tag(JournalTag::marker).word(100)), 8},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(devkit::read_write_journal(c.bytes, c.initial_length, 12), devkit::Refused) << c.what;
  }
  // The accepted neighbour of the cases above: a container may shrink during the run, and a write
  // may fill it exactly to its new end.
  EXPECT_NO_THROW(devkit::read_write_journal(with(Journal(8).length(4).write(0, {1, 2, 3, 4})), 8, 12));
  // The same journal passes with 12 in the test above; its extension to 12 is one byte too long
  // for 11.
  EXPECT_THROW(devkit::read_write_journal(whole, 8, 11), devkit::Refused) << "a journal of a longer container";
}

TEST(WriteJournal, AMasterResetsMarkerNeedsACutRunOfItsOwn) {
  // The two texts differ in mode and in the lines after the container; the one beginning with
  // "modified " is what decides.
  const std::string fresh = "devrunner unfinished boot pass\nmode Fresh\ncontainer 00\n";
  const std::string reset = "devrunner unfinished boot pass\nmode MasterReset\ncontainer 00\nlength 4\nmodified 7\n";
  EXPECT_FALSE(devkit::needs_its_own_cut_run({original, std::nullopt}));
  EXPECT_FALSE(devkit::needs_its_own_cut_run({original, fresh}));
  EXPECT_TRUE(devkit::needs_its_own_cut_run({original, reset}));
}

}  // namespace
