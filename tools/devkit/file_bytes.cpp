#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "refused.h"

namespace devkit {
namespace {

// As many as the system itself follows before it gives up (ELOOP).
constexpr int max_links_followed = 40;

[[noreturn]] void refuse_write(const std::string& path, int error) {
  throw Refused(path + ": cannot write (" + std::strerror(error) + ")");
}

// Descriptors are never inherited: a runner that a sweep thread starts
// meanwhile must not hold another job's file open for writing.
int open_file(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0 when all of `size` bytes were written, else the error.
int write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// 0 when the descriptor closed cleanly, else the error; closed either way.
int close_file(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : errno; }

struct OutputTarget {
  std::string path;  // a regular file's, symbolic links followed; a stream's as given
  bool stream = false;  // a character device, a FIFO, or devkit's own standard output or error
  std::optional<mode_t> kept_mode{};  // the permission bits of the regular file there
  int own_descriptor = -1;  // STDOUT_FILENO or STDERR_FILENO when the path leads to that stream
  bool follow_links = true;  // a stream's path: whether it was a link when it was looked at
  dev_t device = 0;  // the stream's, to tell it from what may take its place
  ino_t inode = 0;
};

const char* kind_refused(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no file";
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// STDOUT_FILENO or STDERR_FILENO when `status` is what that descriptor has
// open, else -1.
int own_stream(const struct stat& status) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open_one {};
    if (fstat(fd, &open_one) == 0 && same_file(open_one, status)) return fd;
  }
  return -1;
}

// The file that the links from `path` lead to, each followed by hand, so
// that a link to nothing yet gives the name to make (as a shell's > makes
// it).
std::filesystem::path link_target(const std::string& path) {
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    if (links == max_links_followed) refuse_write(path, ELOOP);
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) refuse_write(path, error.value());
    current = current.parent_path() / target;
  }
}

OutputTarget output_target(const std::string& path) {
  if (path.empty()) throw Refused("an output file has no name");
  struct stat status {};
  // Nothing there yet (or a link to nothing): made anew, and its creation
  // says why not when it cannot be.
  if (stat(path.c_str(), &status) != 0) return {link_target(path).string()};
  // Where devkit's own standard output already goes (-o /dev/stdout, into a
  // pipe, a socket or a file the shell opened for >>): the bytes go after
  // what is there, as any program's output does, never in place of it.
  if (const int fd = own_stream(status); fd >= 0) return {path, true, std::nullopt, fd};
  if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
    struct stat link {};
    const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return {path, true, std::nullopt, -1, is_link, status.st_dev, status.st_ino};
  }
  if (!S_ISREG(status.st_mode)) {
    throw Refused(path + ": not replaced: it is " + kind_refused(status.st_mode) +
                  "; devkit writes a file, a character device or a FIFO");
  }
  // The staged file takes the place of the file the links name: that must
  // be the file itself, not a name that leads elsewhere now (a link of
  // /proc to a file removed since).
  const std::filesystem::path file = link_target(path);
  struct stat named {};
  if (lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !same_file(named, status)) {
    throw Refused(path + ": not replaced: its links lead to no name of the file it is");
  }
  return {file.string(), false, status.st_mode & 0777};
}

// A new file beside `target` under a name of its own (O_EXCL: no one
// else's), and its name.
std::pair<int, std::string> create_temporary(const std::string& path, const std::string& target, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string name = target + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".new";
    const int fd = open_file(name, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) return {fd, std::move(name)};
    if (errno != EEXIST) refuse_write(path, errno);
  }
}

}  // namespace

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  const int fd = open_file(path, O_RDONLY | O_NOCTTY);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    throw Refused(path + ": cannot open (" + std::strerror(error) + ")");
  }
  if (S_ISDIR(status.st_mode)) {
    close(fd);
    throw Refused(path + ": cannot read: it is a folder");
  }
  // A regular file's size bounds its read; a FIFO or a device (<(...),
  // /dev/stdin) is read to its end.
  const bool sized = S_ISREG(status.st_mode);
  std::vector<std::uint8_t> bytes(sized ? static_cast<std::size_t>(status.st_size) : 1 << 16);
  std::size_t size = 0;
  int error = 0;
  while (error == 0 && size < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (!sized && size == bytes.size()) bytes.resize(2 * bytes.size());
  }
  close(fd);
  if (error != 0) throw Refused(path + ": cannot read (" + std::strerror(error) + ")");
  bytes.resize(size);
  return bytes;
}

bool is_stream_output(const std::string& path) { return output_target(path).stream; }

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  StagedFile(path, bytes).publish();
}

void rewrite_differences(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t block = 64 * 1024;
  const int fd = open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (fd < 0) refuse_write(path, errno);
  struct stat status {};
  int error = fstat(fd, &status) != 0 ? errno : !S_ISREG(status.st_mode) ? EINVAL : 0;
  // Another name of the file may lie anywhere: its bytes are not this path's to change.
  if (error == 0 && status.st_nlink > 1) error = EMLINK;
  const bool ours = error == 0;
  if (error == 0 && ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = errno;
  std::vector<std::uint8_t> held(block);
  for (std::size_t at = 0; error == 0 && at < bytes.size(); at += block) {
    const std::size_t length = std::min(block, bytes.size() - at);
    const ssize_t got = pread(fd, held.data(), length, static_cast<off_t>(at));
    if (got == static_cast<ssize_t>(length) && std::memcmp(held.data(), bytes.data() + at, length) == 0) continue;
    if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
      error = errno;
    } else {
      error = write_all(fd, bytes.data() + at, length);
    }
  }
  const int closed = close_file(fd);
  if (error == 0) error = closed;
  if (error == 0) return;
  // Part old bytes, part new: no file at all is what a reader may not mistake.
  if (ours) unlink(path.c_str());
  refuse_write(path, error);
}

void copy_to_new_file(const std::string& from, const std::string& to) {
  const int in = open_file(from, O_RDONLY);
  struct stat status {};
  if (in < 0 || fstat(in, &status) != 0) {
    const int error = errno;
    if (in >= 0) close(in);
    throw Refused(from + ": cannot open (" + std::strerror(error) + ")");
  }
  const int out = open_file(to, O_WRONLY | O_CREAT | O_EXCL, status.st_mode & 0777);
  if (out < 0) {
    const int error = errno;
    close(in);
    refuse_write(to, error);
  }
  std::vector<std::uint8_t> buffer(1 << 18);
  int error = 0;
  for (ssize_t n; error == 0 && (n = read(in, buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    error = write_all(out, buffer.data(), static_cast<std::size_t>(n));
  }
  close(in);
  const int closed = close_file(out);
  if (error == 0) error = closed;
  if (error != 0) {
    std::remove(to.c_str());
    refuse_write(to, error);
  }
}

StagedFile::StagedFile(const std::string& path, const std::vector<std::uint8_t>& bytes) : path_(path) {
  const OutputTarget target = output_target(path);
  target_ = target.path;
  if (target.stream) {
    stream_ = true;
    stream_bytes_ = bytes;
    own_descriptor_ = target.own_descriptor;
    follow_links_ = target.follow_links;
    device_ = target.device;
    inode_ = target.inode;
    return;
  }
  // A replaced file keeps its mode exactly; the umask makes a new one's.
  auto [fd, name] = create_temporary(path, target_, target.kept_mode ? 0600 : 0666);
  int error = target.kept_mode && fchmod(fd, *target.kept_mode) != 0 ? errno : 0;
  if (error == 0) error = write_all(fd, bytes.data(), bytes.size());
  const int closed = close_file(fd);
  if (error == 0) error = closed;
  if (error != 0) {
    std::remove(name.c_str());  // a constructor that throws has no destructor run
    refuse_write(path, error);
  }
  temp_ = std::move(name);
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) std::remove(temp_.c_str());
}

// The device or FIFO that was looked at, open for writing; refused when
// something else has taken its place since (a regular file, which would
// get the bytes over its own).
int StagedFile::open_stream() const {
  const int fd = open_file(target_, O_WRONLY | O_NOCTTY | (follow_links_ ? 0 : O_NOFOLLOW));
  if (fd < 0) refuse_write(path_, errno);
  struct stat status {};
  const bool same = fstat(fd, &status) == 0 && (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) &&
                    status.st_dev == device_ && status.st_ino == inode_;
  if (!same) {
    close(fd);
    throw Refused(path_ + ": not written: it is no longer the device or FIFO it was");
  }
  return fd;
}

void StagedFile::publish() {
  if (!stream_) {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) refuse_write(path_, errno);
    temp_.clear();
    return;
  }
  if (own_descriptor_ >= 0) {
    // After what devkit has written there itself.
    std::cout.flush();
    std::fflush(stdout);
    const int error = write_all(own_descriptor_, stream_bytes_.data(), stream_bytes_.size());
    if (error != 0) refuse_write(path_, error);
    return;
  }
  const int fd = open_stream();
  int error = write_all(fd, stream_bytes_.data(), stream_bytes_.size());
  const int closed = close_file(fd);
  if (error == 0) error = closed;
  if (error != 0) refuse_write(path_, error);
}

}  // namespace devkit
