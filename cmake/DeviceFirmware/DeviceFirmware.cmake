# Building device firmware: 32-bit x86 C or assembly compiled freestanding,
# combined into one object, turned into a signed image by `devkit image` and
# put into a signed device container by `devkit container`; and CTest tests
# that boot a firmware on a runner or sweep it for power cuts. The installed
# package's DeviceFirmwareConfig.cmake and the source tree's firmware/ both
# include this module, so that there is one place for the firmware's flags.
#
# Set before including it:
#   DEVICE_FIRMWARE_DEVKIT          the devkit command (a path, or a target of this build
#                                   or an imported one)
#   DEVICE_FIRMWARE_DEVKIT_DEPENDS  what the image and container commands depend on
#                                   (default: DEVICE_FIRMWARE_DEVKIT)
#   DEVICE_FIRMWARE_KEYS_DIR        the key set that signs when KEYS is not given
#   DEVICE_FIRMWARE_INCLUDE_DIRS    the folders of device_host.h and its friends
#   DEVICE_FIRMWARE_GCOV_MERGE_SOURCE  gcov_merge.c, linked into COVERAGE firmware
# and, for the tests, where the kit has them (each a path or a target):
#   DEVICE_FIRMWARE_LINUX_RUNNER      the 32-bit Linux runner
#   DEVICE_FIRMWARE_WINDOWS_RUNNER    devrunner.exe
#   DEVICE_FIRMWARE_WINDOWS_LAUNCHER  what starts devrunner.exe (under wine)
#
# The functions work in any directory of a project: each takes these
# settings from its caller's variables where they are set there, else as
# they were when this module was included.
#
# Every result lands in CMAKE_CURRENT_BINARY_DIR: NAME.o, NAME.img, NAME.sym,
# NAME.bin (and NAME-full.bin), and the objects under obj/NAME/.

include_guard(GLOBAL)

foreach(required IN ITEMS DEVICE_FIRMWARE_DEVKIT DEVICE_FIRMWARE_KEYS_DIR DEVICE_FIRMWARE_INCLUDE_DIRS
                          DEVICE_FIRMWARE_GCOV_MERGE_SOURCE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "DeviceFirmware.cmake: ${required} must be set before it is included")
  endif()
endforeach()
if(NOT DEFINED DEVICE_FIRMWARE_DEVKIT_DEPENDS)
  set(DEVICE_FIRMWARE_DEVKIT_DEPENDS "${DEVICE_FIRMWARE_DEVKIT}")
endif()

find_program(DEVICE_FIRMWARE_CC gcc REQUIRED)
find_program(DEVICE_FIRMWARE_LD ld REQUIRED)

# Freestanding: no C library, no position-independent code (devkit places
# the areas), no stack protector or unwind tables (nothing would support
# them), and no memcpy/memset calls made up by the compiler. -g gives the
# symbol files their line tables (debug sections never reach the image), and
# frame pointers give the crash report its backtrace.
set(DEVICE_FIRMWARE_CFLAGS
  -m32 -ffreestanding -fno-pic -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables -O2 -g
  -fno-omit-frame-pointer
  -fno-builtin -fno-tree-loop-distribute-patterns -Wall -Wextra)
# The counters go into a section of their own that the runner reads, instead
# of constructors that would write .gcda files. Without optimisation, so that
# gcov counts each line as often as the source runs it and lists every
# function: at -O2 the compiler inlines, duplicates and merges blocks, and
# the counts and the function list are no longer the source's. Placed after
# the flags above, this -O0 wins.
set(DEVICE_FIRMWARE_COVERAGE_CFLAGS --coverage -fprofile-info-section -O0)

set(device_firmware_settings DEVKIT DEVKIT_DEPENDS KEYS_DIR INCLUDE_DIRS GCOV_MERGE_SOURCE CFLAGS COVERAGE_CFLAGS
                             LINUX_RUNNER WINDOWS_RUNNER WINDOWS_LAUNCHER)
foreach(setting IN LISTS device_firmware_settings)
  set_property(GLOBAL PROPERTY DEVICE_FIRMWARE_${setting} "${DEVICE_FIRMWARE_${setting}}")
endforeach()
set_property(GLOBAL PROPERTY DEVICE_FIRMWARE_SETTINGS "${device_firmware_settings}")
unset(setting)
unset(device_firmware_settings)

# The DEVICE_FIRMWARE_* settings in the calling function's scope: the
# caller's own where set, else those of the module's inclusion.
macro(device_firmware_load_settings)
  get_property(_device_firmware_settings GLOBAL PROPERTY DEVICE_FIRMWARE_SETTINGS)
  foreach(_device_firmware_setting IN LISTS _device_firmware_settings)
    if(NOT DEFINED DEVICE_FIRMWARE_${_device_firmware_setting})
      get_property(DEVICE_FIRMWARE_${_device_firmware_setting} GLOBAL PROPERTY
                   DEVICE_FIRMWARE_${_device_firmware_setting})
    endif()
  endforeach()
endmacro()

# Refuses, as an unknown keyword of FUNCTION, any of the ITEMS that is
# written like a keyword (capitals, digits, underscores) and names no file
# or folder: cmake_parse_arguments would take it for one more value of the
# keyword before it.
function(device_firmware_refuse_unknown_keywords function)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^[A-Z][A-Z0-9_]+$" AND NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${item}")
      message(FATAL_ERROR "${function}: unknown keyword ${item}")
    endif()
  endforeach()
endfunction()

# Compiles one firmware SOURCE (C, or assembly as .S) into OBJECT, with
# DEFINES (NAME or NAME=VALUE), INCLUDE_DIRECTORIES (searched before the
# kit's), COMPILE_OPTIONS (after the firmware's flags, so that they win) and,
# with COVERAGE, the coverage counters.
function(device_firmware_compile)
  cmake_parse_arguments(ARG "COVERAGE" "SOURCE;OBJECT" "DEFINES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "device_firmware_compile(${ARG_SOURCE}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  device_firmware_load_settings()
  list(TRANSFORM ARG_DEFINES PREPEND "-D" OUTPUT_VARIABLE defines)
  set(includes "")
  foreach(folder IN LISTS ARG_INCLUDE_DIRECTORIES DEVICE_FIRMWARE_INCLUDE_DIRS)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND includes "-I${folder}")
  endforeach()
  set(flags ${DEVICE_FIRMWARE_CFLAGS})
  if(ARG_COVERAGE)
    list(APPEND flags ${DEVICE_FIRMWARE_COVERAGE_CFLAGS})
  endif()
  list(APPEND flags ${ARG_COMPILE_OPTIONS})
  get_filename_component(source "${ARG_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(folder "${ARG_OBJECT}" DIRECTORY)
  # Ninja makes an output's folder itself; make does not.
  add_custom_command(
    OUTPUT "${ARG_OBJECT}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}"
    COMMAND "${DEVICE_FIRMWARE_CC}" ${flags} ${includes} ${defines} -MD -MF "${ARG_OBJECT}.d"
            -c "${source}" -o "${ARG_OBJECT}"
    DEPENDS "${source}"
    DEPFILE "${ARG_OBJECT}.d"
    COMMENT "Compiling firmware ${source}"
    VERBATIM)
endfunction()

# An object holding FILE's bytes as the section .nvol_init, which `devkit
# image` turns into the non-volatile initial contents.
function(device_firmware_nvol_object file object)
  device_firmware_load_settings()
  get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "\\" "\\\\" quoted "${file}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(assembly "${object}.S")
  # Rewritten only when it changes, so that the object is not made again for nothing.
  file(WRITE "${assembly}.new" ".section .nvol_init,\"a\"\n.incbin \"${quoted}\"\n"
                                ".section .note.GNU-stack,\"\",@progbits\n")
  file(COPY_FILE "${assembly}.new" "${assembly}" ONLY_IF_DIFFERENT)
  file(REMOVE "${assembly}.new")
  add_custom_command(
    OUTPUT "${object}"
    COMMAND "${DEVICE_FIRMWARE_CC}" -m32 -c "${assembly}" -o "${object}"
    DEPENDS "${assembly}" "${file}"
    COMMENT "Non-volatile initial contents from ${file}"
    VERBATIM)
endfunction()

# NAME.o from OBJECTS (already built, first), the SOURCES compiled with DEFINES,
# INCLUDE_DIRECTORIES and COMPILE_OPTIONS (and COVERAGE), and the
# non-volatile initial contents NVOL_INITIAL.
function(device_firmware_object name)
  cmake_parse_arguments(ARG "COVERAGE" "NVOL_INITIAL"
                        "SOURCES;DEFINES;OBJECTS;INCLUDE_DIRECTORIES;COMPILE_OPTIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "device_firmware_object(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  device_firmware_load_settings()
  set(out "${CMAKE_CURRENT_BINARY_DIR}")
  set(objects ${ARG_OBJECTS})
  set(coverage "")
  if(ARG_COVERAGE)
    set(coverage COVERAGE)
  endif()
  set(stems "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(stem "${source}" NAME_WE)
    if(stem IN_LIST stems)
      message(FATAL_ERROR "firmware ${name}: two sources named ${stem}.*, whose objects would be one file")
    endif()
    list(APPEND stems "${stem}")
    set(object "${out}/obj/${name}/${stem}.o")
    device_firmware_compile(SOURCE "${source}" OBJECT "${object}" DEFINES ${ARG_DEFINES} ${coverage}
                            INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
    list(APPEND objects "${object}")
  endforeach()
  if(ARG_COVERAGE)
    # The merge function that the counters name, itself without counters.
    set(object "${out}/obj/${name}/device_firmware_gcov_merge.o")
    device_firmware_compile(SOURCE "${DEVICE_FIRMWARE_GCOV_MERGE_SOURCE}" OBJECT "${object}")
    list(APPEND objects "${object}")
  endif()
  if(ARG_NVOL_INITIAL)
    set(object "${out}/obj/${name}/device_firmware_nvol_initial.o")
    device_firmware_nvol_object("${ARG_NVOL_INITIAL}" "${object}")
    list(APPEND objects "${object}")
  endif()
  add_custom_command(
    OUTPUT "${out}/${name}.o"
    COMMAND "${DEVICE_FIRMWARE_LD}" -m elf_i386 -r -o "${out}/${name}.o" ${objects}
    DEPENDS ${objects}
    COMMENT "Combining firmware ${name}.o"
    VERBATIM)
endfunction()

# NAME.img and its symbol file NAME.sym from OBJECT, signed with KEYS. Each
# LIBRARIES item, MODULE=FUNCTION[,FUNCTION...], binds those functions to a
# library of the runner's system instead of the host services; OPTIONS go to
# `devkit image` as they are.
function(device_firmware_image name)
  cmake_parse_arguments(ARG "" "OBJECT;KEYS" "LIBRARIES;OPTIONS" ${ARGN})
  device_firmware_load_settings()
  set(out "${CMAKE_CURRENT_BINARY_DIR}")
  device_firmware_keys(keys "${ARG_KEYS}")
  set(imports "")
  foreach(library IN LISTS ARG_LIBRARIES)
    if(NOT library MATCHES "^[^=,]+=[^=,]+(,[^=,]+)*$")
      message(FATAL_ERROR "firmware ${name}: LIBRARIES item \"${library}\" is not MODULE=FUNCTION[,FUNCTION...]")
    endif()
    list(APPEND imports --import "${library}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}/${name}.img" "${out}/${name}.sym"
    COMMAND ${DEVICE_FIRMWARE_DEVKIT} image "${ARG_OBJECT}" -o "${out}/${name}.img" --keys "${keys}"
            ${imports} ${ARG_OPTIONS}
    DEPENDS "${ARG_OBJECT}" ${DEVICE_FIRMWARE_DEVKIT_DEPENDS}
    COMMENT "Firmware image ${name}.img"
    VERBATIM)
endfunction()

# The device container NAME.bin from the image files BASE (and SLOT1, SLOT2),
# signed with KEYS, with a non-volatile area of NVOL_SIZE bytes (devkit's
# default when not given); OPTIONS go to `devkit container` as they are.
function(device_firmware_container name)
  cmake_parse_arguments(ARG "" "BASE;SLOT1;SLOT2;NVOL_SIZE;KEYS" "OPTIONS" ${ARGN})
  device_firmware_load_settings()
  set(container "${CMAKE_CURRENT_BINARY_DIR}/${name}.bin")
  device_firmware_keys(keys "${ARG_KEYS}")
  set(images "${ARG_BASE}")
  set(slots "")
  foreach(slot IN ITEMS SLOT1 SLOT2)
    if(ARG_${slot})
      string(TOLOWER "${slot}" option)
      list(APPEND slots "--${option}" "${ARG_${slot}}")
      list(APPEND images "${ARG_${slot}}")
    endif()
  endforeach()
  set(options ${ARG_OPTIONS})
  if(ARG_NVOL_SIZE)
    list(APPEND options --nvol-size ${ARG_NVOL_SIZE})
  endif()
  add_custom_command(
    OUTPUT "${container}"
    COMMAND ${DEVICE_FIRMWARE_DEVKIT} container "${container}" --base "${ARG_BASE}" ${slots} --keys "${keys}"
            ${options}
    DEPENDS ${images} ${DEVICE_FIRMWARE_DEVKIT_DEPENDS}
    COMMENT "Firmware container ${name}.bin"
    VERBATIM)
endfunction()

# The key set folder KEYS as an absolute path, the default set when empty.
function(device_firmware_keys out keys)
  device_firmware_load_settings()
  if(NOT keys)
    set(keys "${DEVICE_FIRMWARE_KEYS_DIR}")
  endif()
  get_filename_component(keys "${keys}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# Firmware NAME, ready to run: NAME.img, NAME.sym and the container NAME.bin,
# built by the target NAME.
#
#   device_firmware_add(NAME SOURCES file...
#                       [NVOL_SIZE bytes] [NVOL_INITIAL file] [KEYS dir]
#                       [LIBRARIES MODULE=FUNCTION[,FUNCTION...]...] [COVERAGE]
#                       [DEFINES name[=value]...] [INCLUDE_DIRECTORIES dir...]
#                       [COMPILE_OPTIONS option...] [OBJECTS object...]
#                       [IMAGE_OPTIONS ...] [CONTAINER_OPTIONS ...] [FULL] [NO_CONTAINER] [FUZZ])
#   device_firmware_add(NAME OBJECT_OF OTHER [LIBRARIES ...] [KEYS dir] ...)
#
# OBJECT_OF takes firmware OTHER's object instead of compiling: another image
# of the same code (other imports, other devkit image options). FULL adds the
# full-size container NAME-full.bin, NO_CONTAINER leaves NAME.bin out.
# INCLUDE_DIRECTORIES (relative to the current source folder) are searched
# before the kit's headers; COMPILE_OPTIONS come after the firmware's flags,
# so that they win over them. SOURCES are C (.c) or assembly (.S, .s). An
# unknown keyword is refused here rather than taken for a source.
#
# The target NAME carries the paths of its results as the properties
# DEVICE_FIRMWARE_IMAGE, DEVICE_FIRMWARE_SYMBOLS and (unless NO_CONTAINER)
# DEVICE_FIRMWARE_CONTAINER, which the test functions below read.
function(device_firmware_add name)
  set(options COVERAGE FULL NO_CONTAINER FUZZ)
  set(values NVOL_SIZE NVOL_INITIAL KEYS OBJECT_OF)
  set(lists SOURCES DEFINES INCLUDE_DIRECTORIES COMPILE_OPTIONS OBJECTS LIBRARIES IMAGE_OPTIONS CONTAINER_OPTIONS)
  cmake_parse_arguments(ARG "${options}" "${values}" "${lists}" ${ARGN})
  set(function "device_firmware_add(${name})")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${function}: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  device_firmware_refuse_unknown_keywords("${function}" ${ARG_SOURCES} ${ARG_INCLUDE_DIRECTORIES}
                                          ${ARG_COMPILE_OPTIONS} ${ARG_OBJECTS})
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT source MATCHES "\\.[cSs]$")
      message(FATAL_ERROR "${function}: the source ${source} is neither C (.c) nor assembly (.S, .s)")
    endif()
  endforeach()
  device_firmware_load_settings()
  # FUZZ: every basic block calls the host service __sanitizer_cov_trace_pc,
  # which the Linux runner's snapshot boots turn into afl-fuzz's edges (the
  # flag holds for this firmware's compiles only: a function's own scope).
  if(ARG_FUZZ)
    list(APPEND DEVICE_FIRMWARE_CFLAGS -fsanitize-coverage=trace-pc)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_OBJECT_OF)
    if(ARG_SOURCES OR ARG_NVOL_INITIAL OR ARG_COVERAGE OR ARG_INCLUDE_DIRECTORIES OR ARG_COMPILE_OPTIONS)
      message(FATAL_ERROR "${function}: OBJECT_OF takes no SOURCES, NVOL_INITIAL, COVERAGE, "
                          "INCLUDE_DIRECTORIES or COMPILE_OPTIONS")
    endif()
    set(object "${out}/${ARG_OBJECT_OF}.o")
  elseif(ARG_SOURCES)
    set(coverage "")
    if(ARG_COVERAGE)
      set(coverage COVERAGE)
    endif()
    device_firmware_object(${name} SOURCES ${ARG_SOURCES} DEFINES ${ARG_DEFINES} OBJECTS ${ARG_OBJECTS}
                           INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS}
                           NVOL_INITIAL "${ARG_NVOL_INITIAL}" ${coverage})
    set(object "${out}/${name}.o")
  else()
    message(FATAL_ERROR "${function}: SOURCES or OBJECT_OF is needed")
  endif()

  device_firmware_image(${name} OBJECT "${object}" KEYS "${ARG_KEYS}" LIBRARIES ${ARG_LIBRARIES}
                        OPTIONS ${ARG_IMAGE_OPTIONS})
  set(outputs "${out}/${name}.img" "${out}/${name}.sym")
  if(NOT ARG_NO_CONTAINER)
    device_firmware_container(${name} BASE "${out}/${name}.img" NVOL_SIZE "${ARG_NVOL_SIZE}" KEYS "${ARG_KEYS}"
                              OPTIONS ${ARG_CONTAINER_OPTIONS})
    list(APPEND outputs "${out}/${name}.bin")
  endif()
  if(ARG_FULL)
    device_firmware_container(${name}-full BASE "${out}/${name}.img" NVOL_SIZE "${ARG_NVOL_SIZE}"
                              KEYS "${ARG_KEYS}" OPTIONS --full ${ARG_CONTAINER_OPTIONS})
    list(APPEND outputs "${out}/${name}-full.bin")
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  set_target_properties(${name} PROPERTIES DEVICE_FIRMWARE_IMAGE "${out}/${name}.img"
                                           DEVICE_FIRMWARE_SYMBOLS "${out}/${name}.sym")
  if(NOT ARG_NO_CONTAINER)
    set_target_properties(${name} PROPERTIES DEVICE_FIRMWARE_CONTAINER "${out}/${name}.bin")
  endif()
endfunction()

# ---- Tests -------------------------------------------------------------------

# PROGRAM (a path, or an executable target) as a test's argument.
function(device_firmware_program_argument out program)
  if(TARGET "${program}")
    set(program "$<TARGET_FILE:${program}>")
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# Refuses CHECK items that are not nvol+OFFSET=VALUE with VALUE a byte,
# before any test runs.
function(device_firmware_check_nvol_checks function)
  set(number "(0[xX][0-9a-fA-F]+|[0-9]+)")
  # At most three digits, or two hexadecimal ones: math() then cannot overflow.
  set(short_number "(0[xX]0*[0-9a-fA-F]?[0-9a-fA-F]|0*[0-9]?[0-9]?[0-9])")
  foreach(check IN LISTS ARGN)
    if(NOT check MATCHES "^nvol\\+${number}=${number}$")
      device_firmware_refuse_unknown_keywords("${function}" "${check}")
      message(FATAL_ERROR "${function}: CHECK ${check} is not nvol+OFFSET=VALUE")
    endif()
    if(NOT check MATCHES "=${short_number}$")
      message(FATAL_ERROR "${function}: CHECK ${check}: the value is no byte")
    endif()
    math(EXPR value "${CMAKE_MATCH_1}")
    if(value GREATER 255)
      message(FATAL_ERROR "${function}: CHECK ${check}: the value is no byte")
    endif()
  endforeach()
endfunction()

# At the end of the project's configuration: FIRMWARE must be a firmware of
# device_firmware_add with a container, wherever it was added.
function(device_firmware_check_tested function firmware)
  if(NOT TARGET "${firmware}")
    message(FATAL_ERROR "${function}: FIRMWARE ${firmware} is no target of this project")
  endif()
  get_target_property(container "${firmware}" DEVICE_FIRMWARE_CONTAINER)
  if(NOT container)
    message(FATAL_ERROR "${function}: FIRMWARE ${firmware} is no firmware of device_firmware_add with a container")
  endif()
endfunction()

# The same check, deferred to the end of the top folder, where every target
# of the project exists.
function(device_firmware_check_tested_later function firmware)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
                              CALL device_firmware_check_tested [[${function}]] [[${firmware}]])")
endfunction()

# What device_firmware_add_test and _add_sweep check of their parsed
# arguments (ARG_*) before they read the kit's settings; a macro, so that
# the settings land in the caller's scope.
macro(device_firmware_begin_test function)
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${function}: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_NAME OR NOT ARG_FIRMWARE)
    message(FATAL_ERROR "${function}: NAME and FIRMWARE are needed")
  endif()
  device_firmware_check_nvol_checks("${function}" ${ARG_CHECK})
  device_firmware_load_settings()
endmacro()

# devkit's options in OUT for the caller's ARG_CHECK and for each of the
# given keywords (EVERY, TIMEOUT) that it set: --every k, --timeout s, each
# value a positive whole number.
function(device_firmware_devkit_options out function)
  set(options "")
  foreach(option IN LISTS ARGN)
    if(DEFINED ARG_${option})
      if(NOT ARG_${option} MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${function}: ${option} ${ARG_${option}} is no positive whole number")
      endif()
      string(TOLOWER "${option}" name)
      list(APPEND options --${name} ${ARG_${option}})
    endif()
  endforeach()
  foreach(check IN LISTS ARG_CHECK)
    list(APPEND options --check "${check}")
  endforeach()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# A CTest test NAME that boots firmware TARGET's container on a runner of the
# kit with `devkit boot`: a fresh copy for every run, with every reboot the
# firmware asks for; it passes when every pass ended cleanly (no firmware
# exception, no failed self-check, no refusal, no timeout) and every CHECK
# holds in the container afterwards.
#
#   device_firmware_add_test(NAME name FIRMWARE target [RUNNER linux|windows]
#                            [TIMEOUT seconds] [CHECK nvol+OFFSET=VALUE...])
#
# RUNNER linux (the default) is the 32-bit Linux runner, windows devrunner.exe
# through the kit's launcher (under wine). TIMEOUT is the runner's -timeout
# (devkit boot's 10 s when not given); a run that goes on 10 s longer,
# reboots included, is killed. CHECK: a byte of the non-volatile area, OFFSET
# from the area's start, VALUE one byte, decimal or 0x hex.
function(device_firmware_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;FIRMWARE;RUNNER;TIMEOUT" "CHECK")
  set(function "device_firmware_add_test(${ARG_NAME})")
  device_firmware_begin_test("${function}")
  if(NOT DEFINED ARG_RUNNER OR ARG_RUNNER STREQUAL "linux")
    if(NOT DEVICE_FIRMWARE_LINUX_RUNNER)
      message(FATAL_ERROR "${function}: the kit has no Linux runner (bin/devrunner)")
    endif()
    device_firmware_program_argument(runner "${DEVICE_FIRMWARE_LINUX_RUNNER}")
    set(launcher "")
  elseif(ARG_RUNNER STREQUAL "windows")
    if(NOT DEVICE_FIRMWARE_WINDOWS_RUNNER OR NOT DEVICE_FIRMWARE_WINDOWS_LAUNCHER)
      message(FATAL_ERROR "${function}: the kit has no devrunner.exe and launcher (bin/devrunner.exe, "
                          "bin/devrunner-wine)")
    endif()
    device_firmware_program_argument(runner "${DEVICE_FIRMWARE_WINDOWS_RUNNER}")
    device_firmware_program_argument(launcher_program "${DEVICE_FIRMWARE_WINDOWS_LAUNCHER}")
    set(launcher --launcher "${launcher_program}")
  else()
    message(FATAL_ERROR "${function}: RUNNER ${ARG_RUNNER} is neither linux nor windows")
  endif()
  device_firmware_devkit_options(options "${function}" TIMEOUT)
  device_firmware_check_tested_later("${function}" "${ARG_FIRMWARE}")
  add_test(NAME "${ARG_NAME}"
           COMMAND ${DEVICE_FIRMWARE_DEVKIT} boot "$<TARGET_PROPERTY:${ARG_FIRMWARE},DEVICE_FIRMWARE_CONTAINER>"
                   --runner "${runner}" ${launcher} ${options})
endfunction()

# A CTest test NAME that sweeps firmware TARGET's container for power cuts
# with `devkit powercut` on the kit's Linux runner: it passes when every cut
# point boots (devkit powercut's exit code 0), fails when one bricks the
# device (3) or the sweep cannot run (1, 2), and is skipped when some points
# were not reached and none bricks (4): nothing failed, but not every point
# was tested, which a passed test would hide.
#
#   device_firmware_add_sweep(NAME name FIRMWARE target [TORN] [EVERY k]
#                             [TIMEOUT seconds] [CHECK nvol+OFFSET=VALUE...])
#
# TORN, EVERY, TIMEOUT and CHECK are devkit powercut's --torn, --every,
# --timeout and --check.
function(device_firmware_add_sweep)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "TORN" "NAME;FIRMWARE;EVERY;TIMEOUT" "CHECK")
  set(function "device_firmware_add_sweep(${ARG_NAME})")
  device_firmware_begin_test("${function}")
  if(NOT DEVICE_FIRMWARE_LINUX_RUNNER)
    message(FATAL_ERROR "${function}: the kit has no Linux runner (bin/devrunner)")
  endif()
  device_firmware_devkit_options(options "${function}" EVERY TIMEOUT)
  if(ARG_TORN)
    list(APPEND options --torn)
  endif()
  device_firmware_check_tested_later("${function}" "${ARG_FIRMWARE}")
  device_firmware_program_argument(runner "${DEVICE_FIRMWARE_LINUX_RUNNER}")
  add_test(NAME "${ARG_NAME}"
           COMMAND ${DEVICE_FIRMWARE_DEVKIT} powercut "$<TARGET_PROPERTY:${ARG_FIRMWARE},DEVICE_FIRMWARE_CONTAINER>"
                   --runner "${runner}" ${options})
  set_tests_properties("${ARG_NAME}" PROPERTIES SKIP_RETURN_CODE 4)
endfunction()
