#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, ASan, UBSan) and runs each
# for SECONDS, side by side (one process per target) or, with --one-by-one, one after the
# other. Usage: fuzz.sh [--one-by-one] [--merge] SECONDS [TARGET...]
#   TARGET: cmdline codec walk chsum compare patch (all when none is named)
#   --merge: afterwards, merge what each run found that reaches new code into the tree's
#            corpus (tests/fuzz/corpus/TARGET/), keeping it minimal.
# Each run grows a corpus of its own in build-fuzz/corpus/TARGET/, starting from the
# tree's seeds, which it never writes; a finding is kept in build-fuzz/findings/TARGET/
# and the log in build-fuzz/logs/TARGET.log. The status is 1 when a target found
# something. At the end it prints each target's run time, executions and coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(cmdline codec walk chsum compare patch)
parallel=1
merge=0
while [ $# -gt 0 ]; do
  case $1 in
    --one-by-one) parallel=0; shift ;;
    --merge) merge=1; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz.sh [--one-by-one] [--merge] SECONDS [TARGET...] (targets: ${all_targets[*]})" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in *" $t "*) ;; *) echo "fuzz.sh: no target '$t'" >&2; exit 2 ;; esac
done

bash scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build-fuzz
run_target() {
  local t=$1
  mkdir -p "$out/corpus/$t" "$out/findings/$t" "$out/logs"
  # Standard output carries the program's own messages; the arguments' target also
  # prints notes on standard error, which a finding's replay shows again.
  local mask=1
  [ "$t" = cmdline ] && mask=3
  "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -close_fd_mask=$mask -artifact_prefix="$out/findings/$t/" \
    "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ $parallel -eq 1 ]; then
    run_target "$t" & pids+=($!)
  else
    run_target "$t" || status=1
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  time=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -oE 'in [0-9]+' || true)
  found=$(ls "$out/findings/$t" | wc -l)
  echo "$t: ${time:+run ${time#in } s, }${runs:-?} executions, ${last:-no coverage line}, findings: $found"
  if [ "$found" -ne 0 ]; then status=1; fi
  if [ $merge -eq 1 ]; then
    "$out/tests/fuzz/fuzz_$t" -merge=1 -close_fd_mask=3 "tests/fuzz/corpus/$t" "$out/corpus/$t" \
      >>"$log" 2>&1
  fi
done
exit $status
