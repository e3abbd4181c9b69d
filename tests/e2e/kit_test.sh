#!/usr/bin/env bash
# The installed kit end to end: scripts/install-kit.sh of a copy of the
# source tree, whose own linux-i386 build folder is set up for release keys
# as the README's step for keys of your own does, installs the kit into a
# prefix given relative to the folder it is run from; a project made by
# `devkit new` in a temporary folder, built with plain cmake against that
# prefix alone, runs on the installed Linux runner and devrunner.exe, which
# count on in the same container. A second firmware of the project takes its
# non-volatile initial contents from a file. install-kit.sh checks its
# arguments before it builds anything.
#
#   kit_test.sh SOURCE_DIR HOST_BUILD_DIR
#
# The 32-bit runners are started as SOURCE_DIR/build/linux-i386's and
# build/win32's runner-command.txt say (qemu-i386, scripts/wine32-run).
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
for arguments in "" "--prefix $prefix" "$prefix $prefix" "--jobs" "--jobs 0 $prefix" "--jobs many $prefix" "-- "; do
  code=0
  # shellcheck disable=SC2086
  "$install_kit" $arguments >/dev/null 2>&1 || code=$?
  [ "$code" = 2 ] || fail "install-kit.sh $arguments ended with $code, not 2 (a usage error)"
done
[ ! -e "$source_copy/build" ] || fail "install-kit.sh built or configured something before checking its arguments"

# The README's step for a runner of release keys, in the copy's own build
# folder: the kit's runner must not be that one.
"$host_build/tools/devkit/devkit" keygen "$work/release-keys" >/dev/null
(cd "$source_copy" && cmake --preset linux-i386 -DDEVRUNNER_KEYS_DIR="$work/release-keys" >/dev/null)

(cd "$work" && "$install_kit" --jobs 4 kit >"$work/install-kit.log" 2>&1) ||
  { cat "$work/install-kit.log" >&2; fail "install-kit.sh failed"; }
for installed in bin/devkit bin/devrunner bin/devrunner.exe include/devrunner/device_host.h \
                 share/devrunner/firmware/gcov_merge.c share/devrunner/keys/development/runner-keys.txt \
                 lib/cmake/DeviceFirmware/DeviceFirmwareConfig.cmake; do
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

launcher() { sed -n 1p "$source_dir/build/$1/runner-command.txt"; }
linux_launcher=$(launcher linux-i386)
windows_launcher=$(launcher win32)

# The boots counted in CONTAINER: main.c's counter behind the boot control block.
boots() {
  local nvol
  nvol=$(od -An -tu4 -j36 -N4 "$1")
  od -An -tu4 -j$((nvol + 0x104)) -N4 "$1" | tr -d ' '
}

# Runs the container CONTAINER (a device.bin: the runner takes no other name)
# on a runner, named by its absolute path (a drive path for devrunner.exe)
# ahead of any option; expects a clean run that leaves EXPECTED boots counted.
# Reports and device_crash.txt go to the runner's folder; devrunner.exe logs
# them there instead of showing a message box that would wait for a user.
run() {
  local launcher=$1 runner=$2 container=$3 expected=$4 status=0
  local path=$container options=(-timeout 60)
  if [[ $runner == *.exe ]]; then
    path=Z:$path
    options+=(-uselogfile)
  fi
  local command=("$runner")
  [ -z "$launcher" ] || command=("$launcher" "$runner")
  rm -f "$prefix/bin/device_crash.txt"
  timeout 300 "${command[@]}" "$path" "${options[@]}" || status=$?
  [ "$status" = 0 ] || fail "$runner on $container exited with $status"
  [ ! -e "$prefix/bin/device_crash.txt" ] || fail "$runner on $container crashed: $(cat "$prefix/bin/device_crash.txt")"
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
