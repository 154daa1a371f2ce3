#!/usr/bin/env bash
# Builds bench_peers optimized and runs it: our driver, SQLite and LMDB on the
# same workloads, side by side.
#
#   scripts/bench.sh            the full run (1,000,000 records, 3 repetitions)
#   scripts/bench.sh --smoke    the small run for CI (well under a minute once built)
#
# Further options go to bench_peers (--records, --reps, --workloads, ... ; see
# bench_peers --help). Environment:
#   PWK_BENCH_BUILD  build folder (default build/bench, a Release build); an
#                    existing build such as build/native may be given instead
#   PWK_BENCH_DIR    where the data files go (default: the build folder); it
#                    should be on the disk to measure, not on a tmpfs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PWK_BENCH_BUILD:-$root/build/bench}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target bench_peers -j"${PWK_BENCH_JOBS:-8}" >/dev/null

exec "$build/bin/bench_peers" --dir "${PWK_BENCH_DIR:-$build}" "$@"
