# The test of device_firmware_add_sweep (DeviceFirmware.cmake): runs the
# devkit command given after the script and passes when no cut point bricks
# the device, that is when devkit powercut exits with 0 (every cut point
# boots) or 4 (some cut points were not reached: the runs did not repeat
# themselves, and none bricks the device). 3 (some cut point bricks the
# device), 1 (the sweep could not run) and 2 (a usage error) fail.
#
#   cmake -P DeviceFirmwareSweep.cmake DEVKIT powercut CONTAINER OPTION...

set(all_boot 0)
set(not_reached 4)

set(command "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE 3 ${last})
  list(APPEND command "${CMAKE_ARGV${index}}")
endforeach()
if(NOT command)
  message(FATAL_ERROR "usage: cmake -P DeviceFirmwareSweep.cmake DEVKIT powercut CONTAINER OPTION...")
endif()

# Its output goes to the test's as it comes.
execute_process(COMMAND ${command} RESULT_VARIABLE status)
if(status STREQUAL "${not_reached}")
  message("some cut points were not reached; none bricks the device: the sweep passes")
elseif(NOT status STREQUAL "${all_boot}")
  message(FATAL_ERROR "devkit powercut ended with ${status}: 3 when some cut point bricks the device, "
                      "1 when the sweep could not run, 2 for a usage error")
endif()
