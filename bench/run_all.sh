#!/usr/bin/env bash
# Runs every benchmark program of a build folder and prints one table:
#   figure | our value | reference | ratio | goal
#   bench/run_all.sh BUILD_DIR
# A program contributes rows by printing lines
#   ROW<TAB>figure<TAB>ours<TAB>reference<TAB>ratio<TAB>goal
# Google Benchmark programs that print no such line get one row per
# benchmark (its real time), without reference or goal.
set -euo pipefail
build=${1:?usage: bench/run_all.sh BUILD_DIR}
rows=$(mktemp)
trap 'rm -f "$rows" "$rows.json"' EXIT

for bin in "$build"/bench/bench_*; do
  [[ -x "$bin" && -f "$bin" ]] || continue
  name=$(basename "$bin")
  echo "== $name" >&2
  if "$bin" --help 2>&1 | grep -q -- --benchmark_filter; then
    "$bin" --benchmark_out="$rows.json" --benchmark_out_format=json >&2
    python3 - "$rows.json" >>"$rows" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    print("ROW\t%s\t%.3g %s\t-\t-\t-" % (b["name"], b["real_time"], b["time_unit"]))
PY
  else
    out=$("$bin")
    printf '%s\n' "$out" | grep -v '^ROW' >&2 || true
    printf '%s\n' "$out" | grep '^ROW' >>"$rows" || true
  fi
done

python3 - "$rows" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t")[1:] for l in open(sys.argv[1]) if l.startswith("ROW\t")]
head = ["figure", "our value", "reference", "ratio", "goal"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(head))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
PY
