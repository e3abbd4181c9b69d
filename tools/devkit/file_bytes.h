#pragma once
// Whole-file reads and writes for devkit commands; failures throw
// devkit::Refused naming the file.
//
// An output path may lead to one of three kinds of thing:
// - A regular file, or nothing yet. The bytes go into a temporary file beside
//   it, which then takes its place in one rename, so that a reader never
//   finds it half written. A symbolic link is followed to the file it names
//   (made, when it names nothing yet, as a shell's > makes it) and stays a
//   link. A file that was there keeps its permission bits; a new one gets
//   0666 less the umask, as any program's new file does.
// - A character device or a FIFO (-o /dev/null in CI, /dev/stdout, a named
//   pipe). It is written into as it is: a rename would put a regular file in
//   its place (as root, in place of /dev/null itself). Its reader cannot be
//   given a file whole, so it gets the bytes only once they are complete.
// - Anything else (a folder, a block device, a socket) is refused, naming
//   what it is.
// The umask is never set, not even for a moment: devkit's threads and the
// programs they start meanwhile share it.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
// Whether an output path leads (through its symbolic links) to a character
// device or a FIFO, which is written into as it is: there is no folder of
// files there to put another file beside it (an image's symbol file).
bool is_stream_output(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Copies `from` into the new file `to` as cp does, with the source's
// permission bits less the umask; refused when `to` exists.
void copy_to_new_file(const std::string& from, const std::string& to);

// A file written as above whose publish() puts it in place: a regular
// file's temporary file is renamed over it (one never published is
// removed), a device or FIFO is written then. Several staged files published
// one after the other leave none of them written when a refusal comes
// before the first publish().
class StagedFile {
 public:
  StagedFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void publish();

 private:
  std::string path_;  // as the user gave it, for messages
  std::string target_;  // the file, the device or the FIFO it leads to
  std::string temp_;  // a regular file's temporary file; empty once published
  std::vector<std::uint8_t> stream_bytes_;  // what a device or FIFO is to be given
  bool stream_ = false;
};

}  // namespace devkit
