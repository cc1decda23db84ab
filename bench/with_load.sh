#!/usr/bin/env bash
# Runs a bench beside a load: busy workers (one per core unless
# LOAD_WORKERS says otherwise), each switching on and off at random (busy
# 0.3 to 1.5 s, then idle 0.05 to 0.35 s: busy about 85 % of the time), so
# that the load average comes near the number of cores and the machine's
# sensor readings (load, clocks, temperatures) move. The workers are
# stopped when the bench ends. The load average is printed before and after.
#   [LOAD_WORKERS=n] bench/with_load.sh <bench command...>
#   e.g. RUNS=3 bench/with_load.sh bench/background_stream.sh 30
set -euo pipefail
if (( $# == 0 )); then
  echo "usage: [LOAD_WORKERS=n] bench/with_load.sh <bench command...>" >&2
  exit 2
fi
workers="${LOAD_WORKERS:-$(nproc)}"

worker() {
  local now end
  while :; do
    now=${EPOCHREALTIME/./}
    end=$(( now + 300000 + (RANDOM * 37 % 1200000) ))
    while (( now < end )); do now=${EPOCHREALTIME/./}; done
    sleep "0.$(printf '%02d' $(( 5 + RANDOM % 30 )))"
  done
}

pids=()
stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop EXIT
for ((i = 0; i < workers; ++i)); do
  worker &
  pids+=($!)
done
echo "[ load     ] $workers busy workers on and off at random; load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$@" || status=$?
echo "[ load     ] at the end, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
