# Run at install time (install(SCRIPT)): the installed devkit's debug
# information goes into bin/.debug/devkit.debug, where gdb looks for the file
# that devkit's debug link names, and devkit keeps its code and symbols
# alone: a tenth of its size. The runners keep theirs: devkit debug shows
# their frames and stops at their functions.
set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
find_program(devkit_objcopy objcopy REQUIRED)
find_program(devkit_readelf readelf REQUIRED)
execute_process(COMMAND "${devkit_readelf}" -S "${bin}/devkit" OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
# Split once: a devkit installed again unchanged was not copied again.
if(NOT sections MATCHES "\\.debug_info")
  return()
endif()
file(MAKE_DIRECTORY "${bin}/.debug")
message(STATUS "Splitting off: ${bin}/.debug/devkit.debug")
execute_process(COMMAND "${devkit_objcopy}" --only-keep-debug devkit .debug/devkit.debug
                WORKING_DIRECTORY "${bin}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${devkit_objcopy}" --strip-debug --add-gnu-debuglink=.debug/devkit.debug devkit
                WORKING_DIRECTORY "${bin}" COMMAND_ERROR_IS_FATAL ANY)
