/*
 * Reads whole files into memory and writes them through a temporary file in the same folder, which
 * a rename puts in place in one step. write_file_bytes stages and publishes at once; a caller with
 * several outputs holds a StagedFile for each and publishes when all are complete.
 */
#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "refused.h"

namespace devkit {

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refused(path + ": cannot open");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Refused(path + ": cannot read");
  return bytes;
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  StagedFile(path, bytes).publish();
}

StagedFile::StagedFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
    : path_(path), temp_(path + ".XXXXXX") {
  const int fd = mkstemp(temp_.data());
  if (fd < 0) {
    temp_.clear();
    throw Refused(path + ": cannot write (" + std::strerror(errno) + ")");
  }
  // mkstemp creates the file for its owner alone, so the usual mode is set here: a umask of 022
  // gives 0644. umask can only be read by setting it, hence the second call.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  if (!(close(fd) == 0 && ok)) {
    const std::string reason = std::strerror(ok ? errno : saved);
    std::remove(temp_.c_str());  // a constructor that throws has no destructor run
    throw Refused(path + ": cannot write (" + reason + ")");
  }
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) std::remove(temp_.c_str());
}

void StagedFile::publish() {
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    throw Refused(path_ + ": cannot write (" + std::strerror(errno) + ")");
  }
  // An empty temp_ tells the destructor that nothing is left to remove.
  temp_.clear();
}

}  // namespace devkit
