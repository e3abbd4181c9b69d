#pragma once
// Whole-file reads and writes for devkit commands; failures throw
// devkit::Refused naming the file.
//
// An output path may lead to one of four kinds of thing:
// - A regular file, or nothing yet. The bytes go into a temporary file beside
//   it, which then takes its place in one rename, so that a reader never
//   finds it half written. A symbolic link is followed to the file it names
//   (made, when it names nothing yet, as a shell's > makes it) and stays a
//   link; the name the links lead to must still be the file's own. A file
//   that was there keeps its permission bits; a new one gets 0666 less the
//   umask, as any program's new file does.
// - What devkit's own standard output or error already is (-o /dev/stdout
//   into a pipe, a socket, a terminal, a file the shell opened with >>): the
//   bytes are written there, after what is there, as into the stream itself.
// - A character device or a FIFO (-o /dev/null in CI, a named pipe, the
//   /dev/fd/N of a shell's >(...)). It is written into as it is, through the
//   path as given: a rename would put a regular file in its place (as root,
//   in place of /dev/null itself). Its reader cannot be given a file whole,
//   so it gets the bytes only once they are complete, and only if it is
//   still the device or FIFO that was looked at.
// - Anything else (a folder, a block device, a socket) is refused, naming
//   what it is.
// The umask is never set, not even for a moment: devkit's threads and the
// programs they start meanwhile share it. No descriptor opened here is
// inherited by a program started meanwhile.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

// The whole file; a regular file's size as it was opened bounds the read, a
// FIFO or a device is read to its end. A folder is refused.
std::vector<std::uint8_t> read_file_bytes(const std::string& path);
// Whether an output path leads (through its symbolic links) to a character
// device or a FIFO, which is written into as it is: there is no folder of
// files there to put another file beside it (an image's symbol file).
bool is_stream_output(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// Makes the regular file at `path` (created when there is none) hold
// `bytes`, in place: its length set, then only the blocks that differ
// written. Unlike write_file_bytes, a reader may see a part of either. A
// file with other names is refused; one that a failure leaves part
// written is removed.
void rewrite_differences(const std::string& path, const std::vector<std::uint8_t>& bytes);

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
  int open_stream() const;

  std::string path_;  // as the user gave it, for messages
  std::string target_;  // the file it leads to; a device's or FIFO's path as given
  std::string temp_;  // a regular file's temporary file; empty once published
  std::vector<std::uint8_t> stream_bytes_;  // what a device or FIFO is to be given
  bool stream_ = false;
  int own_descriptor_ = -1;  // devkit's standard output or error, when the path leads there
  bool follow_links_ = true;  // whether the stream's path was a link
  dev_t device_ = 0;  // the device's or FIFO's, as it was looked at
  ino_t inode_ = 0;
};

}  // namespace devkit
