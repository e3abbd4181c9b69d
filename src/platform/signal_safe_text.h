#pragma once
// Text built without the C library, for lines that a signal handler writes:
// it may not call the formatting functions. The caller's buffer must be
// large enough.

namespace platform {

inline void append_text(char*& out, const char* text) {
  while (*text != 0) *out++ = *text++;
}

// Base 10, or base 16 with a "0x" in front.
inline void append_number(char*& out, unsigned long long value, unsigned base) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  if (base == 16) append_text(out, "0x");
  while (n > 0) *out++ = digits[--n];
}

}  // namespace platform
