# The test of device_firmware_add_sweep (DeviceFirmware.cmake): runs devkit
# powercut and passes when no cut point bricks the device, that is when it
# exits with 0 (every cut point boots) or 4 (some cut points were not
# reached: the runs did not repeat themselves, and none bricks the device).
# 3 (some cut point bricks the device), 1 (the sweep could not run) and 2 (a
# usage error) fail.
#
#   cmake -DDEVKIT=PATH -DCONTAINER=PATH -DRUNNER=PATH [-DOPTIONS=OPTION;...] -P DeviceFirmwareSweep.cmake
#
# Everything comes in variables: cmake would take arguments after the
# script's name for options of its own.

set(all_boot 0)
set(not_reached 4)

foreach(required IN ITEMS DEVKIT CONTAINER RUNNER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "DeviceFirmwareSweep.cmake: -D${required}=... is needed")
  endif()
endforeach()

# Its output goes to the test's as it comes.
execute_process(COMMAND "${DEVKIT}" powercut "${CONTAINER}" --runner "${RUNNER}" ${OPTIONS} RESULT_VARIABLE status)
if(status STREQUAL "${not_reached}")
  message("some cut points were not reached; none bricks the device: the sweep passes")
elseif(NOT status STREQUAL "${all_boot}")
  message(FATAL_ERROR "devkit powercut ended with ${status}: 3 when some cut point bricks the device, "
                      "1 when the sweep could not run, 2 for a usage error")
endif()
