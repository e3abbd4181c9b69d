#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "exit_codes.h"

namespace devkit {

int with_standard_output_written(int code) {
  // std::cout writes through stdout's buffer: its flush says why it fails.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  std::cout.flush();
  if ((flushed && std::cout.good() && std::ferror(stdout) == 0) || code >= 128) return code;
  std::cerr << "devkit: cannot write the standard output"
            << (!flushed && error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string()) << "\n";
  return exit_refused;
}

}  // namespace devkit
