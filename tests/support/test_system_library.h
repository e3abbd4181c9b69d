#pragma once
// A library that every flavour's test environment has, with one of its
// exports, for tests that load libraries for real.

#include <string>

#include "platform.h"

struct TestSystemLibrary {
  std::u16string name;
  std::u16string name_in_other_case;  // only for the cache: it need not load by itself
  std::string export_name;
};

inline TestSystemLibrary test_system_library() {
  // Windows paths are the ones separated by backslashes.
  if (platform::folder_separator() == u'\\') return {u"KERNEL32.DLL", u"kernel32.dll", "GetTickCount"};
  return {u"libc.so.6", u"LIBC.SO.6", "puts"};
}
