#!/bin/sh
# The main job: builds the native libraries and runs the demonstration program,
# which loads the driver through the host runtime and shows its answers.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh native
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target pwk_demo
exec build/native/bin/pwk_demo "$@"
