#pragma once
// A recording run's write journal (write_journal.h) read back into the
// device folders that power cuts leave: the container and its
// unfinished-pass marker just before each write event, or in the middle of
// a firmware store, and as the run left them at its end.
//
// Everything is checked when the journal is read, so that replaying it
// cannot fail and allocates no more than the container takes: records whole
// and of known tags, every byte range inside the container's length at that
// moment, lengths no greater than the container's at the run's end, markers
// below 16 MiB, events numbered 1, 2, 3, ... and the end record last.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "powercut_points.h"

namespace devkit {

struct DeviceFolder {
  std::vector<std::uint8_t> container;
  std::optional<std::string> marker;  // the unfinished-pass marker's bytes, when there is one
  bool operator==(const DeviceFolder&) const = default;
};

struct WriteJournal {
  std::vector<std::uint8_t> bytes;  // the whole file
  std::uint32_t initial_length = 0;  // the container's when the run began
  // Where in `bytes` the records up to event K end: event_ends[K - 1] is
  // just past event K's record; the last entry is just past the end record.
  std::vector<std::size_t> event_ends;
};

// Refused, saying why, for anything but a whole journal of a run that ended
// normally, for one that did not begin with a container of `initial_length`
// bytes, and for one whose container grows beyond `final_length`, the
// container's length when the run ended: in a run that ends normally it only
// grows.
WriteJournal read_write_journal(std::vector<std::uint8_t> bytes, std::uint32_t initial_length,
                                std::uint32_t final_length);

std::uint32_t journal_events(const WriteJournal& journal);

// The folder the run left when the journal's run began with `original`.
DeviceFolder folder_at_end(const WriteJournal& journal, const std::vector<std::uint8_t>& original);

// The folder that a power cut at `point` leaves. A torn store keeps the
// first `point.written` bytes at `store_offset` as the store wrote them,
// that is, as the state before the next event (or the end) holds them.
DeviceFolder rebuilt_cut(const WriteJournal& journal, const std::vector<std::uint8_t>& original,
                         const CutPoint& point, std::uint32_t store_offset);

// The marker of a master reset is bound to the container file's
// modification time, which a rebuilt copy cannot carry: such a folder must
// be left by a cut run of its own.
bool needs_its_own_cut_run(const DeviceFolder& folder);

}  // namespace devkit
