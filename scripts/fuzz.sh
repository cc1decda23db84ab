#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang, libFuzzer, ASan+UBSan) and
# runs them.
#
#   scripts/fuzz.sh [TARGET...]
#     every target (or those named) for FUZZ_RUNS runs (default 100000),
#     FUZZ_JOBS targets at once (default 4), then a table of runs, executions
#     per second, coverage and peak memory per target. Each target grows its
#     own corpus in build/fuzz/corpus/<target> from its seeds and kept inputs;
#     logs and any failing input go to build/fuzz/logs and
#     build/fuzz/artifacts/<target>. Exits non-zero when a target failed.
#
#   scripts/fuzz.sh --brief TARGET RUNS
#     one target, built already, for RUNS runs from a fresh corpus (the fuzz
#     preset's CTest tests).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz
bin=$out/fuzz

# libFuzzer's arguments for one target: seeds, kept inputs, dictionary.
target_args() {
  local name=$1 dict=""
  dict=$(awk -F'|' -v n="$name" '$1 == n { print $2 }' "$bin/targets.txt")
  [[ -d $bin/seed_corpora/$name ]] && echo "$bin/seed_corpora/$name"
  [[ -d fuzz/regressions/$name ]] && echo "fuzz/regressions/$name"
  [[ -n $dict ]] && echo "-dict=$dict"
  # A slow input is a fault; so is one that needs more than 2 GB.
  echo "-timeout=10" "-rss_limit_mb=2048" "-print_final_stats=1"
}

if [[ ${1:-} == --brief ]]; then
  name=$2 runs=$3
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/corpus"
  # shellcheck disable=SC2046
  "$bin/fuzz_$name" "$work/corpus" $(target_args "$name") -runs="$runs" -artifact_prefix="$work/" \
    >"$work/log" 2>&1 || {
    cat "$work/log"
    for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [[ -e $f ]] && echo "failing input (base64): $(base64 -w0 "$f")"
    done
    exit 1
  }
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1
  exit 0
fi

runs=${FUZZ_RUNS:-100000}
jobs=${FUZZ_JOBS:-4}
bash scripts/install-deps.sh >/dev/null
bash scripts/install-deps.sh sanitizers >/dev/null
bash scripts/build.sh fuzz zl_fuzz_targets
mapfile -t all < <(cut -d'|' -f1 "$bin/targets.txt")
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
mkdir -p "$out/logs"

run_one() {
  local name=$1
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name"
  date +%s.%N >"$out/logs/$name.start"
  # shellcheck disable=SC2046
  if "$bin/fuzz_$name" "$out/corpus/$name" $(target_args "$name") -runs="$runs" \
    -artifact_prefix="$out/artifacts/$name/" >"$out/logs/$name.log" 2>&1; then
    echo ok >"$out/logs/$name.result"
  else
    echo FAILED >"$out/logs/$name.result"
  fi
}

echo "fuzz: ${#targets[@]} targets, $runs runs each, $jobs at once"
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '%-16s %10s %8s %6s %7s %8s  %s\n' target runs exec/s cov ft rss_MB result
for name in "${targets[@]}"; do
  log=$out/logs/$name.log
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  final_stat() { awk -v k="stat::$1:" '$1 == k { print $2 }' "$log" | tail -1; }
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
  # libFuzzer says 0 for a run under a second: count from the wall clock.
  execs=$(sed -nE 's/.* exec\/s: ([0-9]+).*/\1/p' <<<"$done_line")
  if [[ ${execs:-0} == 0 ]]; then
    execs=$(awk -v r="$(final_stat number_of_executed_units)" -v s="$(cat "$out/logs/$name.start")" \
      -v e="$(stat -c %.9Y "$log")" 'BEGIN { if (e > s && r > 0) printf "%d", r / (e - s) }')
  fi
  result=$(cat "$out/logs/$name.result")
  [[ $result == ok ]] || failed=1
  printf '%-16s %10s %8s %6s %7s %8s  %s\n' "$name" "$(final_stat number_of_executed_units)" \
    "${execs:--}" "${cov:--}" "${ft:--}" "$(final_stat peak_rss_mb)" "$result"
  if [[ $result != ok ]]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed 's/^/    /'
  fi
done
exit $failed
