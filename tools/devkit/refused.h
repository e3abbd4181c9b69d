#pragma once
// A devkit refusal: bad input, a file that cannot be read or written, a layout
// that does not fit. The command line turns it into its message and exit 1.

#include <stdexcept>

namespace devkit {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace devkit
