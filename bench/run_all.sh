#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ and runs every one of them.
#   bench/run_all.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELUNE_BENCH=ON -DKESTRELUNE_TESTS=ON >/dev/null
cmake --build "$build" -j4 >/dev/null
status=0
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
