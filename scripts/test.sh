#!/bin/sh
# Builds the three presets (native, native-asan, win32) and runs every test of
# each; the win32 tests run under wine. Installs what the machine lacks first.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
export WINEDEBUG=-all
export LANG=${LANG:-en_US.UTF-8}
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-pinewick}
if [ ! -d "$WINEPREFIX" ]; then wineboot --init >/dev/null 2>&1 || true; fi

# The wine server and wine's own services are started here, with their output
# on /dev/null, and kept for the whole win32 run: a server that a test program
# started itself would hold that program's output pipe open, and one that shuts
# down between two programs makes the next start slow.
start_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

status=0
for preset in ${PWK_PRESETS:-native native-asan win32}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  if [ "$preset" = win32 ]; then start_wine; fi
  ctest --preset "$preset" -j "$jobs" || status=1
  if [ "$preset" = win32 ]; then stop_wine; fi
done
# The benchmark's smoke run: every workload of our driver, SQLite and LMDB at a
# small size, on the native build (fails when a workload fails).
case " ${PWK_PRESETS:-native native-asan win32} " in
  *" native "*)
    echo "=== benchmark smoke run"
    PWK_BENCH_BUILD=build/native bash scripts/bench.sh --smoke >build/native/bench-smoke.txt 2>&1 \
      && sed -n '/^Our driver opened/,$p' build/native/bench-smoke.txt || { cat build/native/bench-smoke.txt; status=1; } ;;
esac
# The fuzz targets (clang, libFuzzer) run for a bounded time each on the corpus
# kept in the repository.
echo "=== fuzz"
FUZZ_SECONDS=${FUZZ_SECONDS:-20} sh scripts/fuzz.sh || status=1
exit $status
