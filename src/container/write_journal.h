#pragma once
// The write journal of a recording run (DEVRUNNER_POWER_CUT=record): what
// the container and its unfinished-pass marker held just before each write
// event, kept as the changes since the record before, so that the device
// folder that a power cut at any event leaves can be rebuilt from one run
// instead of a run cut there. The runner writes it beside the container, as
// the container's path with ".write-journal" added; devkit reads it.
//
// Layout: the 8 bytes of `write_journal_magic`, the container's length when
// the run first opened it, then records until the file's end: a tag byte and
// its fields, every number a little-endian 32-bit word.
//   'P' offset, length, bytes  the container's bytes [offset, offset+length)
//                              are now these
//   'L' length                 the file is now this long; bytes it gains
//                              read as zero
//   'M' length, bytes          the marker now exists and holds these bytes
//   'm'                        the marker no longer exists
//   'E' event                  the records so far give the state just before
//                              write event `event`; events come 1, 2, 3, ...
//   'Z'                        the records so far give the state the run
//                              ended with; the last record
// A journal without its 'Z' is of a run that did not end normally.

#include <cstdint>

inline constexpr char write_journal_suffix[] = ".write-journal";
inline constexpr char write_journal_magic[8] = {'D', 'R', 'W', 'J', 'R', 'N', 'L', '1'};

enum class JournalTag : std::uint8_t {
  bytes = 'P',
  length = 'L',
  marker = 'M',
  no_marker = 'm',
  event = 'E',
  end = 'Z',
};
