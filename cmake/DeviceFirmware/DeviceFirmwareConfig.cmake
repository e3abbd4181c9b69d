# find_package(DeviceFirmware) for firmware projects: the installed kit's
# devkit, headers, firmware sources and development keys, found relative to
# this file (PREFIX/lib/cmake/DeviceFirmware), and device_firmware_add() with
# the lower-level functions of DeviceFirmware.cmake.
#
# Besides the functions it sets:
#   DeviceFirmware_PREFIX         the kit's installation prefix
#   DeviceFirmware_DEVKIT         PREFIX/bin/devkit
#   DeviceFirmware_LINUX_RUNNER   PREFIX/bin/devrunner, the 32-bit Linux runner
#   DeviceFirmware_WINDOWS_RUNNER PREFIX/bin/devrunner.exe
#   DeviceFirmware_REPORT_SOURCE  report.c, the report helpers of report.h, to
#                                 list among a firmware's SOURCES

get_filename_component(DeviceFirmware_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(DeviceFirmware_DEVKIT "${DeviceFirmware_PREFIX}/bin/devkit")
set(DeviceFirmware_LINUX_RUNNER "${DeviceFirmware_PREFIX}/bin/devrunner")
set(DeviceFirmware_WINDOWS_RUNNER "${DeviceFirmware_PREFIX}/bin/devrunner.exe")
set(DeviceFirmware_REPORT_SOURCE "${DeviceFirmware_PREFIX}/share/devrunner/firmware/report.c")

if(NOT EXISTS "${DeviceFirmware_DEVKIT}")
  set(DeviceFirmware_FOUND FALSE)
  set(DeviceFirmware_NOT_FOUND_MESSAGE "the kit at ${DeviceFirmware_PREFIX} has no bin/devkit")
  return()
endif()

set(DEVICE_FIRMWARE_DEVKIT "${DeviceFirmware_DEVKIT}")
set(DEVICE_FIRMWARE_KEYS_DIR "${DeviceFirmware_PREFIX}/share/devrunner/keys/development")
set(DEVICE_FIRMWARE_INCLUDE_DIRS "${DeviceFirmware_PREFIX}/include/devrunner")
set(DEVICE_FIRMWARE_GCOV_MERGE_SOURCE "${DeviceFirmware_PREFIX}/share/devrunner/firmware/gcov_merge.c")
include("${CMAKE_CURRENT_LIST_DIR}/DeviceFirmware.cmake")
