# Turns a key set's runner-keys.txt into the header that builds its public
# values into the runner. Run as: cmake -DKEYS_FILE=... -DOUTPUT=... -P runner_keys.cmake
# Every value is checked: a malformed key file stops the build.

if(NOT EXISTS "${KEYS_FILE}")
  message(FATAL_ERROR "key file ${KEYS_FILE} does not exist")
endif()

file(STRINGS "${KEYS_FILE}" lines)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([a-z_]+)=(.*)$")
    message(FATAL_ERROR "${KEYS_FILE}: not a name=value line: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" value)
  if(DEFINED value_${name})
    message(FATAL_ERROR "${KEYS_FILE}: ${name} is given twice")
  endif()
  set(value_${name} "${value}")
endforeach()

# C initialiser of `digits` hex digits as bytes.
function(hex_bytes name digits out)
  set(value "${value_${name}}")
  if(NOT value MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${KEYS_FILE}: ${name} is missing or not hex digits")
  endif()
  string(LENGTH "${value}" length)
  if(NOT length EQUAL digits)
    message(FATAL_ERROR "${KEYS_FILE}: ${name} has ${length} hex digits, not ${digits}")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " bytes "${value}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

hex_bytes(certificate_key 128 certificate_key)
hex_bytes(spec_key 128 spec_key)
hex_bytes(firmware_key 128 firmware_key)
hex_bytes(spec_prefix 32 spec_prefix)

if(NOT value_side_key MATCHES "^[0-9a-fA-F]+(,[0-9a-fA-F]+)*$")
  message(FATAL_ERROR "${KEYS_FILE}: side_key is missing or not comma-separated hex words")
endif()
string(REPLACE "," ";" side_words "${value_side_key}")
list(LENGTH side_words side_count)
if(NOT side_count EQUAL 7)
  message(FATAL_ERROR "${KEYS_FILE}: side_key has ${side_count} words, not 7")
endif()
set(side_key "")
foreach(word IN LISTS side_words)
  string(LENGTH "${word}" length)
  if(NOT length EQUAL 8)
    message(FATAL_ERROR "${KEYS_FILE}: side_key word ${word} is not 8 hex digits")
  endif()
  string(APPEND side_key "0x${word}, ")
endforeach()
string(REGEX REPLACE ", $" "" side_key "${side_key}")

set(header "// Generated from ${KEYS_FILE}; do not edit.
#pragma once
#include <cstdint>

namespace runner_keys {
inline constexpr std::uint8_t certificate_key[64] = {${certificate_key}};
inline constexpr std::uint8_t spec_key[64] = {${spec_key}};
inline constexpr std::uint8_t firmware_key[64] = {${firmware_key}};
inline constexpr std::uint8_t spec_prefix[16] = {${spec_prefix}};
// K0, K1, K2, K3, Y, Z, S
inline constexpr std::uint32_t side_key[7] = {${side_key}};
}  // namespace runner_keys
")
file(WRITE "${OUTPUT}.tmp" "${header}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
