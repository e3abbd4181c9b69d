#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  std::string path;  // symbolic links followed
  bool stream = false;  // a character device or a FIFO
  std::optional<mode_t> kept_mode;  // the permission bits of the regular file there
};

const char* kind_refused(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no file";
}

OutputTarget output_target(const std::string& path) {
  if (path.empty()) throw Refused("an output file has no name");
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    // What cannot be looked at is made anew, and its creation says why not.
    if (lstat(current.c_str(), &status) != 0) return {current.string(), false, std::nullopt};
    if (S_ISREG(status.st_mode)) return {current.string(), false, status.st_mode & 0777};
    if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) return {current.string(), true, std::nullopt};
    if (!S_ISLNK(status.st_mode)) {
      throw Refused(path + ": not replaced: it is " + kind_refused(status.st_mode) +
                    "; devkit writes a file, a character device or a FIFO");
    }
    if (links == max_links_followed) refuse_write(path, ELOOP);
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) refuse_write(path, error.value());
    current = current.parent_path() / target;
  }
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refused(path + ": cannot open");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Refused(path + ": cannot read");
  return bytes;
}

bool is_stream_output(const std::string& path) { return output_target(path).stream; }

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  StagedFile(path, bytes).publish();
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

void StagedFile::publish() {
  if (stream_) {
    const int fd = open_file(target_, O_WRONLY | O_NOCTTY);
    if (fd < 0) refuse_write(path_, errno);
    int error = write_all(fd, stream_bytes_.data(), stream_bytes_.size());
    const int closed = close_file(fd);
    if (error == 0) error = closed;
    if (error != 0) refuse_write(path_, error);
    return;
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) refuse_write(path_, errno);
  temp_.clear();
}

}  // namespace devkit
