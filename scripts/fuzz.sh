#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each for SECONDS on a copy of its seed
# corpus (tests/fuzz/corpus/<target>), after replaying its regression inputs
# (tests/fuzz/regressions/<target>). Prints the executions of every target. A failing
# input is kept in build/fuzz/run/<target>/findings/: once fixed, it goes into
# tests/fuzz/regressions/<target>/. Exit status 1 when any target failed.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     (no TARGET: all of them)
#   IXO_FUZZ_PARALLEL=2 scripts/fuzz.sh ...  (two targets at a time)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < build/fuzz/fuzz_targets.txt
fi

# Runs one target; its report line goes to build/fuzz/run/<target>/result.
run_target() {
  local t=$1 bin=build/fuzz/tests/fuzz/$1 work=build/fuzz/run/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cp tests/fuzz/corpus/"$t"/* "$work/corpus/"

  if [ -d "tests/fuzz/regressions/$t" ] && [ -n "$(ls -A "tests/fuzz/regressions/$t")" ]; then
    if ! "$bin" -runs=0 "tests/fuzz/regressions/$t" >"$work/regressions.log" 2>&1; then
      echo "fuzz: $t: FAILED: a regression input fails again (see $work/regressions.log)" >"$work/result"
      return 1
    fi
  fi

  local status=0 execs
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/log" || true)
  if [ -z "$execs" ]; then
    execs=$(grep -o '^#[0-9]*' "$work/log" | tail -1 | tr -d '#' || true)
  fi
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: ${execs:-0} executions in ${seconds}s, no failure" >"$work/result"
    return 0
  fi
  {
    echo "fuzz: $t: FAILED after ${execs:-?} executions (exit $status); input: $(ls "$work"/findings/* 2>/dev/null | head -1)"
    grep -E 'property broken|ERROR: |SUMMARY: ' "$work/log" | head -5 | sed 's/^/    /'
  } >"$work/result"
  return 1
}

for t in "${targets[@]}"; do
  if [ ! -x "build/fuzz/tests/fuzz/$t" ] || [ ! -d "tests/fuzz/corpus/$t" ]; then
    echo "fuzz: no target '$t' (have: $(tr '\n' ' ' < build/fuzz/fuzz_targets.txt))" >&2
    exit 2
  fi
done

# IXO_FUZZ_PARALLEL targets run at a time (one core each); 1 unless set.
parallel=${IXO_FUZZ_PARALLEL:-1}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=()
for t in "${targets[@]}"; do
  result=build/fuzz/run/$t/result
  [ -f "$result" ] || echo "fuzz: $t: FAILED without a report (see build/fuzz/run/$t/log)" >"$result"
  cat "$result"
  if grep -q "FAILED" "$result"; then failed+=("$t"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
