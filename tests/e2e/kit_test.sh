#!/usr/bin/env bash
# The installed kit end to end: scripts/install-kit.sh of a copy of the
# source tree, whose own linux-i386 build folder is set up for release keys
# as the step of docs/keys.md for keys of your own does, installs the kit into a
# prefix given relative to the folder it is run from (install-kit.sh checks
# its arguments before it builds anything); a project made by `devkit new` in
# a temporary folder, built with plain cmake against that prefix alone, runs
# on the installed Linux runner and devrunner.exe (through the kit's own
# launcher), which count on in the same container; a second firmware of the
# project takes its non-volatile initial contents from a file. Then the CMake
# package's conventions (its version, its components, its targets in any
# directory, its refusal of unknown keywords), the project's CTest tests with
# a JUnit report, and the template README's steps for devrunner.exe as
# written.
#
#   kit_test.sh SOURCE_DIR HOST_BUILD_DIR
#
# The Linux runner is started as SOURCE_DIR/build/linux-i386's
# runner-command.txt says (directly, or under qemu-i386). The JUnit report of
# the project's tests is printed at the end.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
host_build=$(cd "$2" && pwd)

fail() {
  echo "kit_test: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/devrunner-kit.XXXXXX")
trap 'rm -rf "$work"' EXIT
case "$work" in
  "$source_dir"/*) fail "the temporary folder $work lies in the source tree" ;;
esac
prefix=$work/kit
# A space in the project's path: the package copes with it, and wine hands
# devrunner.exe only an argument with a space in quotes, which its command
# line form for a container path needs.
project="$work/my firmware"
for flavour in linux-i386 win32; do
  [ -f "$source_dir/build/$flavour/runner-command.txt" ] || fail "build the $flavour flavour first"
done

source_copy=$work/source
mkdir "$source_copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$source_copy" -xf -
install_kit=$source_copy/scripts/install-kit.sh

# Arguments are checked before anything is built or configured.
usage=$("$install_kit" --help) || fail "install-kit.sh --help ended with $?"
grep -q "^usage: scripts/install-kit.sh \[--jobs N\] PREFIX" <<<"$usage" || fail "install-kit.sh --help: $usage"
grep -q "keys/dev" <<<"$usage" || fail "install-kit.sh --help does not say which keys the kit's runners trust"
# Each line is one call's arguments, as a shell would split them ('' is an
# empty argument).
arguments=()
while read -r line; do
  eval "arguments=($line)"
  code=0
  "$install_kit" "${arguments[@]}" >/dev/null 2>&1 || code=$?
  [ "$code" = 2 ] || fail "install-kit.sh $line ended with $code, not 2 (a usage error)"
done <<ARGUMENTS

--prefix "$prefix"
"$prefix" "$prefix"
--jobs
--jobs 0 "$prefix"
--jobs many "$prefix"
--jobs= "$prefix"
--jobs '' "$prefix"
'' "$prefix"
"$prefix" ''
--
-- ''
ARGUMENTS
[ ! -e "$source_copy/build" ] || fail "install-kit.sh built or configured something before checking its arguments"

# The step of docs/keys.md for a runner of release keys, in the copy's own build
# folder: the kit's runner must not be that one.
"$host_build/tools/devkit/devkit" keygen "$work/release-keys" >/dev/null
(cd "$source_copy" && cmake --preset linux-i386 -DDEVRUNNER_KEYS_DIR="$work/release-keys" >/dev/null)

(cd "$work" && "$install_kit" --jobs 4 kit >"$work/install-kit.log" 2>&1) ||
  { cat "$work/install-kit.log" >&2; fail "install-kit.sh failed"; }
for installed in bin/devkit bin/devrunner bin/devrunner.exe bin/devrunner-wine include/devrunner/device_host.h \
                 share/devrunner/firmware/gcov_merge.c share/devrunner/keys/development/runner-keys.txt \
                 lib/cmake/DeviceFirmware/DeviceFirmwareConfig.cmake \
                 lib/cmake/DeviceFirmware/DeviceFirmwareConfigVersion.cmake; do
  [ -f "$prefix/$installed" ] || fail "the kit has no $installed"
done
if grep -rIl -e "$source_dir" -e "$host_build" -e "$source_copy" "$prefix"; then
  fail "these installed files name the source or build tree"
fi

"$prefix/bin/devkit" new "$project" >/dev/null
if "$prefix/bin/devkit" new "$project" 2>/dev/null; then
  fail "devkit new wrote into a folder that holds a project already"
fi

# The second firmware: the counter of main.c at 41, in initial contents that
# begin with the 32-byte boot control block.
{
  head -c 256 /dev/zero
  printf 'CONT\051\000\000\000'
} > "$project/seeded-nvol.bin"
cat >> "$project/CMakeLists.txt" <<'CMAKE'
device_firmware_add(seeded SOURCES main.c NVOL_INITIAL seeded-nvol.bin)
CMAKE

cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$project/build" >/dev/null
for result in device.img device.sym device.bin seeded.bin; do
  [ -f "$project/build/$result" ] || fail "the project's build made no $result"
done
if grep -rl -e "$source_dir" -e "$host_build" -e "$source_copy" "$project/build"; then
  fail "the project's build names the source or build tree in these files"
fi

# An installed devkit signs with its own kit's keys when given none: a copy of
# the kit whose set is swapped for a fresh one signs with that one.
other_kit=$work/other-kit
cp -a "$prefix" "$other_kit"
other_keys=$other_kit/share/devrunner/keys/development
rm "$other_keys"/*.pem "$other_keys"/runner-keys.txt
"$prefix/bin/devkit" keygen "$other_keys"
"$other_kit/bin/devkit" image "$project/build/device.o" -o "$work/other.img" >/dev/null
"$other_kit/bin/devkit" container "$work/other.bin" --base "$work/other.img" >/dev/null
report=$("$prefix/bin/devkit" inspect --json --keys "$other_keys" "$work/other.bin")
grep -q '"certificate_ok": true' <<<"$report" || fail "the copied kit's devkit did not sign with its own keys"

linux_launcher=$(sed -n 1p "$source_dir/build/linux-i386/runner-command.txt")
windows_launcher=$prefix/bin/devrunner-wine

# The boots counted in CONTAINER: main.c's counter behind the boot control block.
boots() {
  local nvol
  nvol=$(od -An -tu4 -j36 -N4 "$1")
  od -An -tu4 -j$((nvol + 0x104)) -N4 "$1" | tr -d ' '
}

# Runs the container CONTAINER (a device.bin: the runner takes no other name)
# on a runner, named by its absolute path (a drive path for devrunner.exe)
# ahead of any option; expects a clean run that leaves EXPECTED boots counted.
# Reports go to the runner's folder, device_crash.txt beside the container;
# devrunner.exe logs them instead of showing a message box that would wait
# for a user.
run() {
  local launcher=$1 runner=$2 container=$3 expected=$4 status=0
  local path=$container options=(-timeout 60)
  if [[ $runner == *.exe ]]; then
    path=Z:$path
    options+=(-uselogfile)
  fi
  local command=("$runner")
  [ -z "$launcher" ] || command=("$launcher" "$runner")
  local crash_report
  crash_report=$(dirname "$container")/device_crash.txt
  rm -f "$crash_report"
  timeout 300 "${command[@]}" "$path" "${options[@]}" || status=$?
  [ "$status" = 0 ] || fail "$runner on $container exited with $status"
  [ ! -e "$crash_report" ] || fail "$runner on $container crashed: $(cat "$crash_report")"
  [ "$(boots "$container")" = "$expected" ] || fail "$runner on $container: $(boots "$container") boots counted, not $expected"
}

device=$project/build/device.bin
run "$linux_launcher" "$prefix/bin/devrunner" "$device" 1
run "$linux_launcher" "$prefix/bin/devrunner" "$device" 2
run "$windows_launcher" "$prefix/bin/devrunner.exe" "$device" 3
mkdir "$work/seeded device"
cp "$project/build/seeded.bin" "$work/seeded device/device.bin"
run "$windows_launcher" "$prefix/bin/devrunner.exe" "$work/seeded device/device.bin" 42
echo "kit_test: the installed kit built the template and both runners ran it"

# ---- The CMake package's conventions ------------------------------------------

# Configures a project in FOLDER (its CMakeLists.txt written beforehand)
# against the kit KIT; its output in FOLDER/configure.txt.
configure() {
  local folder=$1 kit=$2
  cmake -S "$folder" -B "$folder/build" -DCMAKE_PREFIX_PATH="$kit" >"$folder/configure.txt" 2>&1
}

# A project whose CMakeLists.txt is the cmake_minimum_required and project()
# lines, then BODY; configured against KIT, it must configure (EXPECT ok) or
# fail saying WANTED.
expect_configure() {
  local name=$1 kit=$2 expect=$3 wanted=$4 body=$5 folder=$work/package/$1
  mkdir -p "$folder"
  printf 'cmake_minimum_required(VERSION 3.21)\nproject(%s NONE)\n%s\n' "$name" "$body" > "$folder/CMakeLists.txt"
  cp "$project/main.c" "$folder/"
  if configure "$folder" "$kit"; then
    [ "$expect" = ok ] || fail "$name configured, but should fail saying: $wanted"
  else
    [ "$expect" = fails ] || fail "$name did not configure: $(cat "$folder/configure.txt")"
  fi
  # CMake wraps a package's message: the words count, not the lines.
  tr -s ' \n' '  ' <"$folder/configure.txt" | grep -qF -- "$wanted" ||
    fail "$name did not say \"$wanted\": $(cat "$folder/configure.txt")"
}

version=$(sed -n 's/^project(devrunner VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in the project() of $source_dir/CMakeLists.txt"
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
no_exe_kit=$work/kit-without-devrunner.exe
cp -a "$prefix" "$no_exe_kit"
rm "$no_exe_kit/bin/devrunner.exe"

expect_configure version "$prefix" ok "kit $version at $prefix" \
  "find_package(DeviceFirmware $major.$minor REQUIRED)
message(STATUS \"kit \${DeviceFirmware_VERSION} at \${DeviceFirmware_PREFIX}\")"
expect_configure too-new-minor "$prefix" fails "compatible with requested version \"$major.$((minor + 1))\"" \
  "find_package(DeviceFirmware $major.$((minor + 1)) REQUIRED)"
expect_configure too-new-major "$prefix" fails "compatible with requested version \"$((major + 1))\"" \
  "find_package(DeviceFirmware $((major + 1)) REQUIRED)"
expect_configure components "$prefix" ok "runners: TRUE TRUE" \
  "find_package(DeviceFirmware REQUIRED COMPONENTS LinuxRunner WindowsRunner)
message(STATUS \"runners: \${DeviceFirmware_LinuxRunner_FOUND} \${DeviceFirmware_WindowsRunner_FOUND}\")"
expect_configure missing-component "$no_exe_kit" fails \
  "has no bin/devrunner.exe, which component WindowsRunner needs" \
  "find_package(DeviceFirmware REQUIRED COMPONENTS LinuxRunner WindowsRunner)"
expect_configure other-components-found "$no_exe_kit" ok "Windows runner: FALSE" \
  "find_package(DeviceFirmware REQUIRED COMPONENTS LinuxRunner OPTIONAL_COMPONENTS WindowsRunner)
message(STATUS \"Windows runner: \${DeviceFirmware_WindowsRunner_FOUND}\")"
expect_configure unknown-component "$prefix" fails "DeviceFirmware has no component Runner" \
  "find_package(DeviceFirmware REQUIRED COMPONENTS Runner)"
expect_configure unknown-keyword "$prefix" fails "device_firmware_add(device): unknown keyword INCLUDE_DIRS" \
  "find_package(DeviceFirmware REQUIRED)
device_firmware_add(device SOURCES main.c INCLUDE_DIRS inc)"
expect_configure unknown-test-keyword "$prefix" fails "device_firmware_add_test(device.boots): unknown arguments TIMEOUTS" \
  "find_package(DeviceFirmware REQUIRED)
device_firmware_add(device SOURCES main.c)
device_firmware_add_test(NAME device.boots FIRMWARE device TIMEOUTS 5)"
expect_configure keyword-after-check "$prefix" fails "device_firmware_add_sweep(device.sweep): unknown keyword EVERYONE" \
  "find_package(DeviceFirmware REQUIRED)
device_firmware_add(device SOURCES main.c)
device_firmware_add_sweep(NAME device.sweep FIRMWARE device CHECK nvol+0x104=1 EVERYONE 2)"
expect_configure check-of-no-byte "$prefix" fails "CHECK nvol+0x104=0x100: the value is no byte" \
  "find_package(DeviceFirmware REQUIRED)
device_firmware_add(device SOURCES main.c)
device_firmware_add_test(NAME device.boots FIRMWARE device CHECK nvol+0x104=0x100)"
expect_configure test-of-no-firmware "$prefix" fails "FIRMWARE nothing is no target of this project" \
  "find_package(DeviceFirmware REQUIRED)
device_firmware_add_test(NAME nothing.boots FIRMWARE nothing)"

# The one cmake_minimum_required of the template is the package's own.
package_minimum=$(sed -n 's/^set(DeviceFirmware_CMAKE_MINIMUM \([0-9.]*\))$/\1/p' \
                    "$prefix/lib/cmake/DeviceFirmware/DeviceFirmwareConfig.cmake")
template_minimums=$(grep -c 'cmake_minimum_required' "$project/CMakeLists.txt")
grep -qx "cmake_minimum_required(VERSION $package_minimum)" "$project/CMakeLists.txt" && [ "$template_minimums" = 1 ] ||
  fail "the template's cmake_minimum_required is not the package's $package_minimum"

# Firmware in three sibling folders: the package found in the first only,
# and again in the third; the second builds with include folders and compile
# options of its own and tests the first's firmware, and the targets are
# seen everywhere.
siblings=$work/package/siblings
mkdir -p "$siblings"/{found,sibling/inc,again}
cat > "$siblings/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(siblings NONE)
enable_testing()
add_subdirectory(found)
add_subdirectory(sibling)
add_subdirectory(again)
CMAKE
cp "$project/main.c" "$siblings/found/"
cp "$project/main.c" "$siblings/again/"
cat > "$siblings/found/CMakeLists.txt" <<'CMAKE'
find_package(DeviceFirmware 1 REQUIRED)
device_firmware_add(found SOURCES main.c)
CMAKE
cat > "$siblings/sibling/CMakeLists.txt" <<'CMAKE'
foreach(target IN ITEMS DeviceFirmware::devkit DeviceFirmware::linux_runner DeviceFirmware::windows_runner
                        DeviceFirmware::windows_launcher DeviceFirmware::headers)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "no ${target} here")
  endif()
endforeach()
get_target_property(headers DeviceFirmware::headers INTERFACE_INCLUDE_DIRECTORIES)
if(NOT EXISTS "${headers}/device_host.h")
  message(FATAL_ERROR "DeviceFirmware::headers does not name the headers' folder: ${headers}")
endif()
device_firmware_add(sibling SOURCES options.c INCLUDE_DIRECTORIES inc COMPILE_OPTIONS -DFROM_COMPILE_OPTIONS=1)
device_firmware_add_test(NAME found.boots FIRMWARE found CHECK nvol+0x104=1)
device_firmware_add_test(NAME sibling.boots FIRMWARE sibling TIMEOUT 5)
device_firmware_add_sweep(NAME found.sweep FIRMWARE found TORN EVERY 2 TIMEOUT 5 CHECK nvol+0=0)
CMAKE
echo '#define FROM_INCLUDE_DIRECTORY 1' > "$siblings/sibling/inc/sibling_config.h"
cat > "$siblings/sibling/options.c" <<'C'
#include "device_host.h"
#include "sibling_config.h"
#if !FROM_INCLUDE_DIRECTORY || !FROM_COMPILE_OPTIONS
#error the include folder or the compile options did not reach the compiler
#endif
void DEVICE_STDCALL device_main(uint32_t boot_state) {
  (void)boot_state;
  RegisterBootAction(DEVICE_BOOT_STOP);
}
C
cat > "$siblings/again/CMakeLists.txt" <<'CMAKE'
find_package(DeviceFirmware REQUIRED COMPONENTS LinuxRunner)
device_firmware_add(again SOURCES main.c)
CMAKE
configure "$siblings" "$prefix" || fail "the sibling folders did not configure: $(cat "$siblings/configure.txt")"
cmake --build "$siblings/build" >"$siblings/build.txt" 2>&1 ||
  fail "the sibling folders did not build: $(cat "$siblings/build.txt")"
ctest --test-dir "$siblings/build" -V >"$siblings/ctest.txt" 2>&1 ||
  fail "the sibling folders' tests failed: $(cat "$siblings/ctest.txt")"
grep -q 'bytes written .*boots' "$siblings/ctest.txt" ||
  fail "the sweep's test did not cut torn stores: $(cat "$siblings/ctest.txt")"
echo "kit_test: the package's version, components, targets and keywords hold"

# ---- The project's CTest tests and their JUnit report -------------------------

# The template's own tests, the boot on devrunner.exe through the kit's
# launcher, and a firmware that crashes, whose test fails with the runner's
# lines in the report.
cat > "$project/crashing.c" <<'C'
#include "device_host.h"
static volatile uint32_t* volatile nowhere = 0;
void DEVICE_STDCALL device_main(uint32_t boot_state) { *nowhere = boot_state; }
C
cat >> "$project/CMakeLists.txt" <<'CMAKE'
device_firmware_add_test(NAME device.boots-on-windows FIRMWARE device RUNNER windows CHECK nvol+0x104=1)
device_firmware_add(crashing SOURCES crashing.c)
device_firmware_add_test(NAME crashing.boots FIRMWARE crashing)
CMAKE
# A container as built, which the tests must leave as it is.
rm "$device"
cmake -S "$project" -B "$project/build" >/dev/null
cmake --build "$project/build" >/dev/null
built=$(sha256sum <"$device")
if ctest --test-dir "$project/build" --output-junit report.xml >"$work/ctest.txt" 2>&1; then
  fail "ctest passed with a crashing firmware: $(cat "$work/ctest.txt")"
fi
junit=$project/build/report.xml
[ -f "$junit" ] || fail "ctest --output-junit wrote no $junit: $(cat "$work/ctest.txt")"
# The text of one test case's element in the report.
test_case() {
  awk -v start="<testcase name=\"$1\"" 'index($0, start) { inside = 1 } inside { print } /<\/testcase>/ { inside = 0 }' \
    "$junit"
}
grep -q 'tests="4"' "$junit" && grep -q 'failures="1"' "$junit" || fail "not 4 tests and 1 failure in: $(cat "$junit")"
for passing in device.boots device.survives-power-cuts device.boots-on-windows; do
  test_case "$passing" | grep -q 'status="run"' || fail "$passing did not pass: $(test_case "$passing")"
done
crashing=$(test_case crashing.boots)
for wanted in 'status="fail"' '<failure' 'device_log.txt: Error in Main. Exit with exception.' \
              'what: access violation writing address 0x00000000' \
              'devkit boot: crash: Error in Main. Exit with exception.'; do
  grep -qF -- "$wanted" <<<"$crashing" || fail "the crashing firmware's test case lacks \"$wanted\": $crashing"
done

[ "$(sha256sum <"$device")" = "$built" ] || fail "the tests changed $device"

# The sweep's test is devkit powercut itself, whose 4 (some cut points not
# reached, none bricks the device) CTest reports as skipped: neither a pass,
# which would hide the points never tested, nor a failure.
sweep_test=$(ctest --test-dir "$project/build" --show-only=json-v1 | tr -d ' \n' |
             grep -o '"command":\["[^"]*/bin/devkit","powercut",[^]]*\],"name":"device.survives-power-cuts","properties":\[[^]]*\]') ||
  fail "the project's sweep test is no devkit powercut run"
grep -qF '{"name":"SKIP_RETURN_CODE","value":4}' <<<"$sweep_test" ||
  fail "the project's sweep test does not take devkit powercut's 4 for a skip: $sweep_test"
echo "kit_test: the project's ctest run gave this JUnit report:"
cat "$junit"
echo

# ---- The template's steps for devrunner.exe, as its README writes them ---------

# The README's block that runs devrunner-wine, PREFIX made the kit's.
windows_steps=$(awk '/^```sh$/ { block = ""; inside = 1; next } /^```$/ { if (block ~ /devrunner-wine/) print block; inside = 0 }
                     inside { block = block $0 "\n" }' "$project/README.md")
[ -n "$windows_steps" ] || fail "the template's README has no steps for devrunner-wine"
(cd "$project" && PREFIX=$prefix bash -euo pipefail -c "${windows_steps//PREFIX/\$PREFIX}") >"$work/steps.txt" 2>&1 ||
  fail "the README's steps for devrunner.exe failed: $(cat "$work/steps.txt")"
grep -q 'Terminate\.' "$project/run/Dev1/device_log.txt" ||
  fail "the README's steps for devrunner.exe left no clean run in run/Dev1/device_log.txt"
[ "$(boots "$project/run/Dev1/device.bin")" = 1 ] || fail "the README's steps did not count the boot"

# Without what setup.sh prepares, the launcher says so in one line.
status=0
DEVRUNNER_CACHE=$work/no-cache "$prefix/bin/devrunner-wine" "$prefix/bin/devrunner.exe" >/dev/null 2>"$work/launcher.txt" ||
  status=$?
[ "$status" = 125 ] && [ "$(wc -l <"$work/launcher.txt")" = 1 ] && grep -q 'scripts/setup.sh' "$work/launcher.txt" ||
  fail "the launcher without the cache exited with $status, saying: $(cat "$work/launcher.txt")"
echo "kit_test: the template's steps for devrunner.exe ran as written, through the kit's launcher"
