# Runs of a shell bench (sourced): RUNS runs on each build tree ZL_BUILD
# names, the trees taken in turn (a, b, a, b, ...) so that a busy machine
# weighs on each alike, and the median of each figure per tree and phase.
#   ZL_BUILD  build trees, separated by spaces (default: build/default here)
#   RUNS      runs on each tree (default 1)
# A bench defines one_run <build tree>, printing "[ measure  ] <phase>: ..."
# lines, and calls zl_bench_runs. Each run's lines are printed as they come,
# after a line naming the run, its tree and the load average before it.
zl_bench_builds() {
  local default
  default="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/default"
  local b
  for b in ${ZL_BUILD:-$default}; do
    [[ -d $b ]] || { echo "no build tree $b" >&2; return 1; }
    (cd "$b" && pwd)
  done
}

zl_bench_runs() {
  local runs="${RUNS:-1}" builds run b out
  mapfile -t builds < <(zl_bench_builds) || return 1
  [[ ${#builds[@]} -gt 0 ]] || return 1
  out=$(mktemp)
  for ((run = 1; run <= runs; ++run)); do
    for b in "${builds[@]}"; do
      echo "[ run      ] $run of $runs on $b, load average $(cut -d' ' -f1-3 /proc/loadavg)"
      one_run "$b" | while IFS= read -r line; do
        echo "$line"
        if [[ $line == "[ measure  ]"* ]]; then printf '%s\t%s\n' "$b" "${line#\[ measure  \] }" >>"$out"; fi
      done || echo "[ failed   ] run $run on $b"
    done
  done
  echo "[ done     ] load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if (( runs > 1 || ${#builds[@]} > 1 )); then
    node "$(dirname "${BASH_SOURCE[0]}")/median.mjs" "$runs" <"$out"
  fi
  rm -f "$out"
}
