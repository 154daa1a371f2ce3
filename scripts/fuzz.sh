#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz", clang, address and undefined
# sanitizers) and runs each for a bounded time on a copy of its seed corpus,
# fuzz/corpus/NAME for the target fuzz_NAME, so that the repository does not
# grow. Exits nonzero when a target crashes, leaks, hangs on one input or
# trips a sanitizer; the input that did it is kept under the build folder.
#
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_BUILD     build folder (default build/fuzz)
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD:-build/fuzz}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake --preset fuzz -B "$build" >/dev/null
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
status=0
for target in $targets; do
  corpus=fuzz/corpus/${target#fuzz_}
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then cp -R "$corpus/." "$work/"; fi
  echo "=== $target: ${seconds}s on $(ls "$work" | wc -l) seeds"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "=== $target: FAILED (input kept in $artifacts)"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work.log" || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
