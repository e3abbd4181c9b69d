/*
 * Rebuilds the container and its marker, as they stood at a chosen cut, from the log of one run's
 * writes. Reading walks the records once, following only the container's length, and notes where
 * each event's record ends. Rebuilding then applies the records up to such an end to a copy of the
 * original container. The replay checks nothing itself, so it needs a journal that passed the
 * reader and an original of that journal's initial length. An event's record stands ahead of its
 * writes, which therefore lie between its end and the next event's.
 */
#include "journal_replay.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "refused.h"
#include "write_journal.h"

namespace devkit {
namespace {

// The magic is followed by the container's initial length in four bytes.
constexpr std::size_t header_size = sizeof write_journal_magic + 4;
constexpr std::uint32_t largest_marker = 16U << 20;

// Reads four bytes, lowest first; the caller must know that they are there. Each byte is widened
// before its shift, so that a high top byte does not shift into an int's sign.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

[[noreturn]] void damaged(std::size_t at, const std::string& why) {
  throw Refused("the write journal is damaged at byte " + std::to_string(at) + ": " + why);
}

// Reads the journal's records in turn, checking each before anything of it
// is used.
struct RecordReader {
  // A reference, so the journal's bytes must outlive the reader and stay unchanged while it runs.
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = header_size;
  std::size_t record = header_size;  // where the record being read began

  void need(std::size_t count) const {
    // Subtracting cannot wrap, since `at` never passes the end; a sum of `at` and a huge count
    // might.
    if (bytes.size() - at < count) damaged(record, "a record cut short");
  }
  std::uint32_t word() {
    need(4);
    at += 4;
    return word_at(bytes, at - 4);
  }
  void skip(std::uint32_t count) {
    need(count);
    at += count;
  }
};

// The records of [from, to), already checked, applied to `folder`.
void apply_records(const WriteJournal& journal, DeviceFolder& folder, std::size_t from, std::size_t to) {
  const std::vector<std::uint8_t>& bytes = journal.bytes;
  // The loop has no step of its own: each case moves `at` past its payload, and a tag without one
  // has already been passed.
  for (std::size_t at = from; at < to;) {
    const auto tag = static_cast<JournalTag>(bytes[at++]);
    switch (tag) {
      case JournalTag::bytes: {
        const std::uint32_t offset = word_at(bytes, at), length = word_at(bytes, at + 4);
        // Stays inside the container because the reader held this range against the length reached
        // at this same record.
        std::memcpy(folder.container.data() + offset, bytes.data() + at + 8, length);
        at += 8 + length;
        break;
      }
      case JournalTag::length:
        // Growth adds zeros. A container shortened and then extended again gets zeros there, not
        // its former bytes.
        folder.container.resize(word_at(bytes, at), 0);
        at += 4;
        break;
      case JournalTag::marker: {
        const std::uint32_t length = word_at(bytes, at);
        folder.marker = std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
        break;
      }
      case JournalTag::no_marker:
        folder.marker.reset();
        break;
      case JournalTag::event:
        at += 4;
        break;
      case JournalTag::end:
        break;
    }
  }
}

// `end` must be a record boundary, as the entries of event_ends are.
DeviceFolder replayed_to(const WriteJournal& journal, const std::vector<std::uint8_t>& original, std::size_t end) {
  DeviceFolder folder{original, std::nullopt};
  apply_records(journal, folder, header_size, end);
  return folder;
}

}  // namespace

WriteJournal read_write_journal(std::vector<std::uint8_t> bytes, std::uint32_t initial_length,
                                std::uint32_t final_length) {
  if (bytes.size() < header_size || std::memcmp(bytes.data(), write_journal_magic, sizeof write_journal_magic) != 0) {
    throw Refused("not a write journal (no \"DRWJRNL1\" at its start)");
  }
  // Taken before the bytes are moved into the journal, as the parameter can no longer be relied on
  // afterwards.
  const std::uint32_t began_with = word_at(bytes, sizeof write_journal_magic);
  WriteJournal journal{std::move(bytes), began_with, {}};
  if (journal.initial_length != initial_length) {
    throw Refused("the write journal began with a container of " + std::to_string(journal.initial_length) +
                  " bytes, not " + std::to_string(initial_length));
  }
  // The container's length as the replay will have it at each record; no container is built here.
  std::uint32_t length = journal.initial_length;
  RecordReader reader{journal.bytes};
  bool ended = false;
  while (reader.at < journal.bytes.size()) {
    if (ended) damaged(reader.at, "a record after the end record");
    reader.record = reader.at;
    switch (static_cast<JournalTag>(journal.bytes[reader.at++])) {
      case JournalTag::bytes: {
        const std::uint32_t offset = reader.word(), count = reader.word();
        // Two tests instead of a sum that could wrap. In a container of 8 bytes, 3 bytes at offset
        // 6 fail because only 2 are left, and offset 0xFFFFFFFF fails at the first test.
        if (offset > length || count > length - offset) {
          damaged(reader.record, "bytes outside the container's " + std::to_string(length));
        }
        reader.skip(count);
        break;
      }
      case JournalTag::length:
        length = reader.word();
        // Each length is held to the limit, not just the last, because the replay resizes to every
        // one: 13 followed by 12 is refused when the run ended with 12.
        if (length > final_length) {
          damaged(reader.record, "a container of " + std::to_string(length) + " bytes, longer than the " +
                                     std::to_string(final_length) + " it ended with");
        }
        break;
      case JournalTag::marker: {
        const std::uint32_t count = reader.word();
        if (count > largest_marker) damaged(reader.record, "a marker of " + std::to_string(count) + " bytes");
        reader.skip(count);
        break;
      }
      case JournalTag::no_marker:
        break;
      case JournalTag::event: {
        const std::uint32_t event = reader.word();
        // The list holds one entry for each event so far, so the next number due is its size plus
        // one.
        if (event != journal.event_ends.size() + 1) {
          damaged(reader.record, "write event " + std::to_string(event) + " where " +
                                     std::to_string(journal.event_ends.size() + 1) + " was due");
        }
        journal.event_ends.push_back(reader.at);
        break;
      }
      case JournalTag::end:
        ended = true;
        // The end record adds an entry too. A journal that was read thus has a non-empty list, one
        // longer than its count of events.
        journal.event_ends.push_back(reader.at);
        break;
      default:
        damaged(reader.record, "no record begins with byte " + std::to_string(journal.bytes[reader.record]));
    }
  }
  if (!ended) throw Refused("the write journal has no end record: its run did not end normally");
  return journal;
}

std::uint32_t journal_events(const WriteJournal& journal) {
  return static_cast<std::uint32_t>(journal.event_ends.size() - 1);
}

DeviceFolder folder_at_end(const WriteJournal& journal, const std::vector<std::uint8_t>& original) {
  return replayed_to(journal, original, journal.event_ends.back());
}

DeviceFolder rebuilt_cut(const WriteJournal& journal, const std::vector<std::uint8_t>& original,
                         const CutPoint& point, std::uint32_t store_offset) {
  // Event numbers start at 1; 0 would index before the list's first entry.
  if (point.event == 0 || point.event > journal_events(journal)) {
    throw Refused("the write journal has no write event " + std::to_string(point.event));
  }
  const std::size_t before = journal.event_ends[point.event - 1];
  DeviceFolder folder = replayed_to(journal, original, before);
  if (point.written == 0) return folder;
  // The second copy goes on through everything up to the next event. Only the torn store's bytes
  // are taken from it; length and marker stay as they were before the event.
  DeviceFolder stored = folder;
  apply_records(journal, stored, before, journal.event_ends[point.event]);
  const std::size_t shared = std::min(folder.container.size(), stored.container.size());
  const std::size_t begin = std::min<std::size_t>(store_offset, shared);
  // Both ends are cut to what the two containers share. With 12 bytes, a store at 10 with 3
  // written ends at 12, not 13, and two bytes are copied.
  const std::size_t end = std::min<std::size_t>(std::size_t{store_offset} + point.written, shared);
  std::copy(stored.container.begin() + static_cast<std::ptrdiff_t>(begin),
            stored.container.begin() + static_cast<std::ptrdiff_t>(end),
            folder.container.begin() + static_cast<std::ptrdiff_t>(begin));
  return folder;
}

bool needs_its_own_cut_run(const DeviceFolder& folder) {
  // The leading newline ties the match to the start of a line after the first, so the word inside
  // another line does not count.
  return folder.marker && folder.marker->find("\nmodified ") != std::string::npos;
}

}  // namespace devkit
