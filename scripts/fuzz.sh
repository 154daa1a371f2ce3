#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz", clang, address and undefined
# sanitizers) and runs each for a bounded time on a copy of its seed corpus,
# fuzz/corpus/NAME for the target fuzz_NAME, so that the repository does not
# grow. Exits nonzero when a target crashes, leaks, hangs on one input or
# trips a sanitizer; the input that did it is kept under the build folder.
#
#   scripts/fuzz.sh                 the short pass: the targets run side by side,
#                                   one core each, FUZZ_SECONDS each
#   scripts/fuzz.sh --long SECONDS  each target in turn for SECONDS on every core
#                                   (libFuzzer's fork mode); the corpus it grew,
#                                   merged to the inputs that add coverage, is left
#                                   in BUILD/fuzz-corpus/NAME to be copied into
#                                   fuzz/corpus by hand when it is worth keeping
#
#   FUZZ_SECONDS   seconds per target of the short pass (default 30)
#   FUZZ_BUILD     build folder (default build/fuzz)
#   FUZZ_TARGETS   the targets to run (default: every fuzz_* target)
#   TMPDIR         where the targets write their scratch files (default /dev/shm
#                  when it exists)
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD:-build/fuzz}
long=0
if [ "${1:-}" = --long ]; then
  long=1
  seconds=${2:?"usage: scripts/fuzz.sh [--long SECONDS]"}
elif [ $# -gt 0 ]; then
  echo "usage: scripts/fuzz.sh [--long SECONDS]" >&2
  exit 2
fi
cores=$(nproc)
jobs=$cores
[ "$jobs" -gt 8 ] && jobs=8

cmake --preset fuzz -B "$build" >/dev/null
targets=${FUZZ_TARGETS:-$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)}
if [ -z "$targets" ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

# The targets' scratch files (a file image, a table file that each input
# makes and removes) go to memory where the machine has it: each commit's
# flushes to a disk would bound the executions per second.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
bin=$(cd "$build" && pwd)/bin
artifacts=$(cd "$build" && pwd)/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run TARGET: fuzzes one target on a copy of its seeds; its log and status
# land in the scratch folder.
run() {
  target=$1
  work=$scratch/$target
  mkdir -p "$work/corpus"
  if [ -d "fuzz/corpus/${target#fuzz_}" ]; then cp -R "fuzz/corpus/${target#fuzz_}/." "$work/corpus/"; fi
  echo "=== $target: ${seconds}s on $(ls "$work/corpus" | wc -l) seeds$([ $long = 1 ] && echo ", $cores processes")"
  set -- -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-"
  [ $long = 1 ] && set -- "$@" -fork="$cores" -ignore_crashes=0
  # libFuzzer writes its scratch files into the current folder in fork mode.
  if (cd "$work" && "$bin/$target" "$@" corpus >log 2>&1); then
    echo 0 >"$work/status"
  else
    echo 1 >"$work/status"
  fi
}

report() {
  target=$1
  work=$scratch/$target
  if [ "$(cat "$work/status")" != 0 ]; then
    tail -n 60 "$work/log"
    echo "=== $target: FAILED (input kept in $artifacts)"
    return 1
  fi
  echo "=== $target:"
  grep -E '^stat::number_of_executed_units|^Done|^#[0-9]+: cov:.*exec/s' "$work/log" | tail -n 2 || true
}

status=0
if [ $long = 1 ]; then
  for target in $targets; do
    run "$target"
    report "$target" || status=1
    kept=$build/fuzz-corpus/${target#fuzz_}
    rm -rf "$kept"
    mkdir -p "$kept"
    "$bin/$target" -merge=1 "$kept" "$scratch/$target/corpus" >/dev/null 2>&1 || true
    echo "=== $target: $(ls "$kept" | wc -l) inputs kept in $kept"
  done
else
  # Side by side, at most as many at a time as there are cores, so that the
  # pass takes FUZZ_SECONDS per round of targets.
  running=0
  for target in $targets; do
    run "$target" &
    running=$((running + 1))
    if [ $running -ge "$cores" ]; then
      wait
      running=0
    fi
  done
  wait
  for target in $targets; do report "$target" || status=1; done
fi
exit $status
