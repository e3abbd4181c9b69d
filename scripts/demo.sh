#!/usr/bin/env bash
# Builds the Linux runner and runs it on an empty device folder in log mode,
# then shows the log it wrote.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 --target devrunner

demo=$(mktemp -d /tmp/devrunner-demo.XXXXXX)
mkdir -p "$demo/Runner" "$demo/Dev1"
cp build/linux-i386/src/app/devrunner "$demo/Runner/"
launcher=$(head -n 1 build/linux-i386/runner-command.txt)

echo "== running: devrunner -fw Dev1 -uselogfile (in $demo)"
status=0
(cd "$demo" && $launcher "$demo/Runner/devrunner" -fw Dev1 -uselogfile) || status=$?
echo "== exit code: $status"
echo "== $demo/Dev1/device_log.txt:"
tr -d '\r' < "$demo/Dev1/device_log.txt"
echo
