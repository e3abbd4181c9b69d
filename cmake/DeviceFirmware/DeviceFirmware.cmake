# Building device firmware: 32-bit x86 C or assembly compiled freestanding,
# combined into one object, turned into a signed image by `devkit image` and
# put into a signed device container by `devkit container`. The installed
# package's DeviceFirmwareConfig.cmake and the source tree's firmware/ both
# include this module, so that there is one place for the firmware's flags.
#
# Set before including it:
#   DEVICE_FIRMWARE_DEVKIT          the devkit command (a path, or a target of this build)
#   DEVICE_FIRMWARE_DEVKIT_DEPENDS  what the image and container commands depend on
#                                   (default: DEVICE_FIRMWARE_DEVKIT)
#   DEVICE_FIRMWARE_KEYS_DIR        the key set that signs when KEYS is not given
#   DEVICE_FIRMWARE_INCLUDE_DIRS    the folders of device_host.h and its friends
#   DEVICE_FIRMWARE_GCOV_MERGE_SOURCE  gcov_merge.c, linked into COVERAGE firmware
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
# of constructors that would write .gcda files.
set(DEVICE_FIRMWARE_COVERAGE_CFLAGS --coverage -fprofile-info-section)

# Compiles one firmware SOURCE (C, or assembly as .S) into OBJECT, with
# DEFINES (NAME or NAME=VALUE) and, with COVERAGE, the coverage counters.
function(device_firmware_compile)
  cmake_parse_arguments(ARG "COVERAGE" "SOURCE;OBJECT" "DEFINES" ${ARGN})
  list(TRANSFORM ARG_DEFINES PREPEND "-D" OUTPUT_VARIABLE defines)
  list(TRANSFORM DEVICE_FIRMWARE_INCLUDE_DIRS PREPEND "-I" OUTPUT_VARIABLE includes)
  set(flags ${DEVICE_FIRMWARE_CFLAGS})
  if(ARG_COVERAGE)
    list(APPEND flags ${DEVICE_FIRMWARE_COVERAGE_CFLAGS})
  endif()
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

# NAME.o from OBJECTS (already built, first), the SOURCES compiled with DEFINES
# (and COVERAGE), and the non-volatile initial contents NVOL_INITIAL.
function(device_firmware_object name)
  cmake_parse_arguments(ARG "COVERAGE" "NVOL_INITIAL" "SOURCES;DEFINES;OBJECTS" ${ARGN})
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
    device_firmware_compile(SOURCE "${source}" OBJECT "${object}" DEFINES ${ARG_DEFINES} ${coverage})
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
#                       [DEFINES name[=value]...] [OBJECTS object...]
#                       [IMAGE_OPTIONS ...] [CONTAINER_OPTIONS ...] [FULL] [NO_CONTAINER] [FUZZ])
#   device_firmware_add(NAME OBJECT_OF OTHER [LIBRARIES ...] [KEYS dir] ...)
#
# OBJECT_OF takes firmware OTHER's object instead of compiling: another image
# of the same code (other imports, other devkit image options). FULL adds the
# full-size container NAME-full.bin, NO_CONTAINER leaves NAME.bin out.
function(device_firmware_add name)
  cmake_parse_arguments(ARG "COVERAGE;FULL;NO_CONTAINER;FUZZ" "NVOL_SIZE;NVOL_INITIAL;KEYS;OBJECT_OF"
                        "SOURCES;DEFINES;OBJECTS;LIBRARIES;IMAGE_OPTIONS;CONTAINER_OPTIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "device_firmware_add(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  # FUZZ: every basic block calls the host service __sanitizer_cov_trace_pc,
  # which the Linux runner's snapshot boots turn into afl-fuzz's edges (the
  # flag holds for this firmware's compiles only: a function's own scope).
  if(ARG_FUZZ)
    list(APPEND DEVICE_FIRMWARE_CFLAGS -fsanitize-coverage=trace-pc)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_OBJECT_OF)
    if(ARG_SOURCES OR ARG_NVOL_INITIAL OR ARG_COVERAGE)
      message(FATAL_ERROR "device_firmware_add(${name}): OBJECT_OF takes no SOURCES, NVOL_INITIAL or COVERAGE")
    endif()
    set(object "${out}/${ARG_OBJECT_OF}.o")
  elseif(ARG_SOURCES)
    set(coverage "")
    if(ARG_COVERAGE)
      set(coverage COVERAGE)
    endif()
    device_firmware_object(${name} SOURCES ${ARG_SOURCES} DEFINES ${ARG_DEFINES} OBJECTS ${ARG_OBJECTS}
                           NVOL_INITIAL "${ARG_NVOL_INITIAL}" ${coverage})
    set(object "${out}/${name}.o")
  else()
    message(FATAL_ERROR "device_firmware_add(${name}): SOURCES or OBJECT_OF is needed")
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
endfunction()
