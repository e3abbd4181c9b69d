#!/usr/bin/env bash
# Builds devkit, the demo firmware and the Linux runner, puts the demo's
# container (as delivered, short) into a fresh device folder and runs the
# runner on it twice in log mode: each run boots the firmware twice (it asks
# for one reboot), and the boot counter it keeps in the container goes on
# from one run to the next.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host --target firmware
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 --target devrunner

demo=$(mktemp -d /tmp/devrunner-demo.XXXXXX)
mkdir -p "$demo/Runner" "$demo/Dev1"
cp build/linux-i386/src/app/devrunner "$demo/Runner/"
cp build/host/firmware/demo-linux.bin "$demo/Dev1/device.bin"
launcher=$(head -n 1 build/linux-i386/runner-command.txt)

for run in 1 2; do
  echo "== run $run: devrunner -fw Dev1 -uselogfile (in $demo)"
  status=0
  (cd "$demo" && $launcher "$demo/Runner/devrunner" -fw Dev1 -uselogfile) || status=$?
  echo "== exit code: $status"
done
echo "== $demo/Dev1/device_log.txt:"
tr -d '\r' < "$demo/Dev1/device_log.txt"
echo
