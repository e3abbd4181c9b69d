#!/usr/bin/env bash
# Installs the firmware developer's kit into PREFIX: devkit, the Linux runner
# and devrunner.exe, what a firmware includes, the CMake package and the
# development key set. It builds them in build folders of its own,
# build/kit/host, build/kit/linux-i386 and build/kit/win32, each configured
# with the development key set keys/dev, so that the kit's runners trust the
# keys that the kit's devkit signs with, whatever DEVRUNNER_KEYS_DIR the
# flavours' own build folders were given. See docs/firmware.md, "The kit".
#
#   scripts/install-kit.sh [--jobs N] PREFIX
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/install-kit.sh [--jobs N] PREFIX

Builds the firmware developer's kit in build/kit/host, build/kit/linux-i386 and
build/kit/win32 of this checkout and installs it into PREFIX (a relative PREFIX
counts from the current folder), e.g. /opt/devrunner.

The kit's runners, bin/devrunner and bin/devrunner.exe, trust the development
key set keys/dev, installed as share/devrunner/keys/development, with which the
kit's devkit signs when given no --keys. Its private keys are public: never
sign a release with them. A runner for keys of your own is built apart
(docs/keys.md, "Keys of your own").

  -j N, --jobs N  build with at most N jobs at a time (default: one per core;
                  CMAKE_BUILD_PARALLEL_LEVEL=N does the same)
  -h, --help      print this text
USAGE
}

usage_error() {
  echo "install-kit: $*" >&2
  echo "usage: scripts/install-kit.sh [--jobs N] PREFIX (--help tells more)" >&2
  exit 2
}

# A --jobs value as it was given, empty ones too.
take_jobs() {
  [[ $1 =~ ^[1-9][0-9]*$ ]] || usage_error "--jobs takes a whole number from 1, not '$1'"
  jobs=$1
}

# PREFIX as it was given; an empty argument is no folder.
take_prefix() {
  [ -n "$1" ] || usage_error "an empty argument: PREFIX must name a folder"
  [ -z "$prefix" ] || usage_error "one PREFIX only, not $prefix and $1"
  prefix=$1
}

jobs=
prefix=
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help)
      usage
      exit 0
      ;;
    -j | --jobs)
      [ $# -ge 2 ] || usage_error "$1 needs a number of jobs"
      take_jobs "$2"
      shift 2
      ;;
    --jobs=*)
      take_jobs "${1#--jobs=}"
      shift
      ;;
    --)
      shift
      break
      ;;
    -*) usage_error "no option $1" ;;
    *)
      take_prefix "$1"
      shift
      ;;
  esac
done
[ $# -le 1 ] || usage_error "one PREFIX only"
[ $# = 0 ] || take_prefix "$1"
[ -n "$prefix" ] || usage_error "no PREFIX"
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
parallel=()
[ -z "$jobs" ] || parallel=(--parallel "$jobs")

# configure FLAVOUR [OPTION…]: the kit's build folder of FLAVOUR, set up
# again each time, so that it keeps to the development keys.
configure() {
  local flavour=$1
  shift
  cmake --preset "$flavour" -B "build/kit/$flavour" -DDEVRUNNER_KEYS_DIR="$root/keys/dev" "$@" >/dev/null
}

# host first: its devkit makes the 32-bit flavours' firmware.
configure host
cmake --build "build/kit/host" --target devkit "${parallel[@]}"
configure linux-i386 -DDEVRUNNER_HOST_DEVKIT="$root/build/kit/host/tools/devkit/devkit"
cmake --build "build/kit/linux-i386" --target devrunner "${parallel[@]}"
configure win32
cmake --build "build/kit/win32" --target devrunner "${parallel[@]}"
for flavour in host linux-i386 win32; do
  cmake --install "build/kit/$flavour" --prefix "$prefix"
done
