#!/usr/bin/env bash
# Coverage-guided fuzzing of every reader of outside input (libFuzzer with
# the address and undefined-behaviour sanitizers).
#   scripts/fuzz.sh [SECONDS]   run every target for SECONDS (default 60)
# Installs clang, builds build-fuzz/, then runs the targets two at a time,
# each on a copy of its seed corpus (fuzz/corpus/<target>/, never written
# to). Fails when any target finds a crash, leak, time-out or memory blow-up,
# and prints the input and the command that reproduces it.
# On a Mac it builds with Homebrew's llvm (Apple's clang has no libFuzzer)
# and runs under Homebrew's bash (it needs bash 5.1; macOS's is 3.2).
set -euo pipefail

# Only bash 3.2 syntax above the re-run.
if ((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] < 501)); then
  bash_ok='((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 501))'
  if [[ "$(uname -s)" == Darwin ]]; then
    bash "$(dirname "$0")/install-deps.sh" --fuzz
    newer="$(brew --prefix)/bin/bash"
    if [[ -x "$newer" ]] && "$newer" -c "$bash_ok"; then
      exec "$newer" "$0" "$@"
    fi
  fi
  echo "scripts/fuzz.sh needs bash 5.1 or later (on a Mac: brew install bash)" >&2
  exit 2
fi

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
jobs="$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)"
((jobs > 3)) && jobs=3

bash "$root/scripts/install-deps.sh" --fuzz

cc=clang
cxx=clang++
if [[ "$(uname -s)" == Darwin ]]; then
  llvm="$(brew --prefix llvm)"
  if [[ ! -x "$llvm/bin/clang++" ]]; then
    echo "fuzzing on a Mac needs Homebrew's llvm (brew install llvm): Apple's clang has no libFuzzer" >&2
    exit 2
  fi
  cc="$llvm/bin/clang"
  cxx="$llvm/bin/clang++"
fi
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRELUNE_TESTS=OFF -DKESTRELUNE_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done

runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"

# Runs one target in its own folder; new inputs go to the corpus copy there.
run_target() {
  local t="$1" work="$runs/$1"
  mkdir -p "$work/corpus"
  cp -r "$root/fuzz/corpus/$t/." "$work/corpus/"
  local dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  (cd "$work" && "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1)
}

declare -A pid_of=()
failed=()
finish_one() {
  local done_pid t
  wait -n -p done_pid && rc=0 || rc=$?
  for t in "${!pid_of[@]}"; do
    if [[ "${pid_of[$t]}" == "$done_pid" ]]; then
      unset "pid_of[$t]"
      if ((rc != 0)); then failed+=("$t"); fi
      echo "$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$t/log" | grep -o '[0-9]*$' || echo '?') runs, exit $rc" >&2
    fi
  done
}

for t in "${targets[@]}"; do
  while ((${#pid_of[@]} >= 2)); do finish_one; done
  echo "fuzzing $t for ${seconds}s" >&2
  run_target "$t" &
  pid_of[$t]=$!
done
while ((${#pid_of[@]} > 0)); do finish_one; done

status=0
for t in "${targets[@]}"; do
  shopt -s nullglob
  found=("$runs/$t"/crash-* "$runs/$t"/leak-* "$runs/$t"/timeout-* "$runs/$t"/oom-*)
  shopt -u nullglob
  if ((${#found[@]})) || [[ " ${failed[*]} " == *" $t "* ]]; then
    status=1
    echo "=== $t FAILED (log: $runs/$t/log)" >&2
    tail -n 40 "$runs/$t/log" >&2
    for f in "${found[@]}"; do
      echo "input: $f" >&2
      echo "reproduce: $build/fuzz/$t $f" >&2
    done
  fi
done
if ((status == 0)); then
  echo "fuzzing: ${#targets[@]} targets, ${seconds}s each, no failure" >&2
fi
exit "$status"
