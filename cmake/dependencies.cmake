# Third-party libraries per flavour: Debian's packages on Linux, the set-up
# script's cross builds and GoogleTest from source for Windows.

if(WIN32)
  set(devrunner_lzma_prefix "${DEVRUNNER_CACHE}/liblzma-${DEVRUNNER_MINGW_TRIPLE}")
  if(NOT EXISTS "${devrunner_lzma_prefix}/lib/liblzma.a")
    message(FATAL_ERROR "liblzma for ${DEVRUNNER_MINGW_TRIPLE} is missing: run scripts/setup.sh")
  endif()
  add_library(LibLZMA::LibLZMA STATIC IMPORTED GLOBAL)
  set_target_properties(LibLZMA::LibLZMA PROPERTIES
    IMPORTED_LOCATION "${devrunner_lzma_prefix}/lib/liblzma.a"
    INTERFACE_INCLUDE_DIRECTORIES "${devrunner_lzma_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(devrunner_gtest INTERFACE)
  target_link_libraries(devrunner_gtest INTERFACE gtest)
  add_library(devrunner_gtest_main INTERFACE)
  target_link_libraries(devrunner_gtest_main INTERFACE gtest_main)
else()
  find_package(LibLZMA REQUIRED)
  # Linked in, as the runner's C++ runtime is: the Linux runner starts for
  # every boot of an edit-run cycle and every cut point of a sweep, and the
  # dynamic loader's work for libcrypto is a good part of its start.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(GTest REQUIRED)
  add_library(devrunner_gtest INTERFACE)
  target_link_libraries(devrunner_gtest INTERFACE GTest::gtest)
  add_library(devrunner_gtest_main INTERFACE)
  target_link_libraries(devrunner_gtest_main INTERFACE GTest::gtest_main)
endif()

# devkit's images and containers, which every flavour that can sign builds
# for its test fixtures.
if(NOT WIN32)
  find_package(nlohmann_json REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
  pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
endif()
if(DEVRUNNER_HOST_TOOLS)
  find_package(CLI11 REQUIRED)
endif()
if(DEVRUNNER_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(LIBLZ4 REQUIRED IMPORTED_TARGET liblz4)
endif()
