#!/usr/bin/env bash
# Runs every fuzz target of build dir $1 for $2 seconds ($3 targets at a time, default 1) on its
# seed corpus (fuzz/corpus/<target>) plus the inputs it finds, then the snippet target's corpus
# through the code parsers. Prints the executions per target; fails when any target crashes,
# leaks, times out or runs out of memory.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=$1
SECONDS_EACH=$2
# A single input may take 10 s; 512 MB in one allocation or 2 GB resident is a fault.
LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -print_final_stats=1)
JOBS=${3:-1}
failed=()
mkdir -p "$BUILD/artifacts"

# One target on its seeds plus what it finds; its report goes to $BUILD/<target>.report and its
# exit status to $BUILD/<target>.status.
fuzz_one() {
  local t=$1 name=${1%_fuzz}
  local work="$BUILD/corpus/$name"  # new inputs of this run; the seeds in the repository stay untouched
  local log="$BUILD/$t.log"
  rm -rf "$work" && mkdir -p "$work"
  "$BUILD/$t" "${LIMITS[@]}" -max_total_time="$SECONDS_EACH" -artifact_prefix="$BUILD/artifacts/$t-" \
    "$work" "fuzz/corpus/$name" >"$log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  {
    if [ $rc -ne 0 ]; then
      printf '%-22s FAILED (exit %d) after %s executions\n' "$t" "$rc" "${runs:-?}"
      grep -E -A30 'ERROR: |check failed|==[0-9]+==' "$log" | head -60
      ls "$BUILD/artifacts/$t-"* 2>/dev/null | sed 's/^/  input kept: /'
    else
      printf '%-22s %10s executions in %s s, corpus %s + %s inputs\n' "$t" "$runs" "$SECONDS_EACH" \
        "$(ls "fuzz/corpus/$name" | wc -l)" "$(ls "$work" | wc -l)"
    fi
  } >"$BUILD/$t.report"
  echo $rc >"$BUILD/$t.status"
}

# Each target is single-threaded: JOBS of them run side by side.
targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  fuzz_one "$t" &
done
wait
for t in "${targets[@]}"; do
  cat "$BUILD/$t.report"
  [ "$(cat "$BUILD/$t.status")" = 0 ] || failed+=("$t")
done

# The snippets of every input the fuzzing kept, parsed by the languages' own parsers.
if [[ ! " ${failed[*]} " =~ " snippets_fuzz " ]]; then
  out="$BUILD/snippets"
  rm -rf "$out" && mkdir -p "$out"
  if VARNU_SNIPPET_DIR="$out" "$BUILD/snippets_fuzz" -runs=0 "$BUILD/corpus/snippets" fuzz/corpus/snippets \
      >"$BUILD/snippets_check.log" 2>&1 && /usr/bin/python3 fuzz/check_snippets.py "$out"; then
    :
  else
    failed+=("snippet parsing")
    tail -20 "$BUILD/snippets_check.log"
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $BUILD/artifacts)"
  exit 1
fi
echo "fuzz: every target ran ${SECONDS_EACH} s without a fault"
