#!/usr/bin/env bash
# CPU of the idle application (no devices) and every process it starts,
# under a private X server with a fresh home, per phase:
#   hidden   started minimised (the window stays in the tray), this
#            machine's sensors
#   shown    the window on its start page (the monitor)
#   all      (the default) hidden; shown with steady readings (the desktop
#            sensor fixture); shown with readings that move every second
#            (the same fixture, rewritten every second)
# A fixture (a file, or "moving": the desktop fixture moved every second)
# gives the sensors for the phase asked for instead of this machine's.
#   [RUNS=n] [ZL_BUILD="tree..."] bench/idle_cpu.sh [seconds] [all|shown|hidden] [fixture.json|moving]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bench/idle_cpu.sh "$@"
fi
secs="${1:-60}"
mode="${2:-all}"
fixture="${3:-}"
desktop="$PWD/tests/fixtures/hwinfo/desktop.json"
source bench/support/cpu_share.sh
source bench/support/runs.sh

work="$(mktemp -d)"
app=""
mover=""
restore_config=""
# Whatever a phase left running or changed, also when the bench is stopped.
end_phase() {
  if [[ -n $app ]]; then kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true; app=""; fi
  if [[ -n $mover ]]; then kill "$mover" 2>/dev/null; wait "$mover" 2>/dev/null || true; mover=""; fi
  if [[ -n $restore_config ]]; then eval "$restore_config"; restore_config=""; fi
}
trap 'end_phase; rm -rf "$work"' EXIT

# One phase: <build tree> <hidden|shown> <fixture file or "" or moving> <phase name>
phase() {
  local tree=$1 how=$2 sensors=$3 name=$4 home i
  home="$work/home"
  rm -rf "$home" && mkdir -p "$home"
  # The settings file lives in the install folder, the build tree here: a
  # hidden phase sets StartMinimized for its run and puts the file back.
  local config="$tree/config.json"
  if [[ $how == hidden ]]; then
    if [[ -f $config ]]; then
      cp "$config" "$work/config.saved"
      restore_config="cp '$work/config.saved' '$config'"
    else
      restore_config="rm -f '$config'"
    fi
    printf '{\n  "Language": "zh-Hans",\n  "ProcessPriority": "high",\n  "StartMinimized": true\n}' >"$config"
  fi
  if [[ $sensors == moving ]]; then
    sensors="$work/moving.json"
    node bench/support/moving_sensors.mjs "$desktop" "$sensors" &
    mover=$!
    # The application reads the fixture as it starts: its first copy first.
    for ((i = 0; i < 300; ++i)); do
      [[ -f $sensors ]] && break
      sleep 0.1
    done
  fi
  env ${ZL_EXTRA_ENV:-} HOME="$home" XDG_CONFIG_HOME="$home/c" XDG_DATA_HOME="$home/d" XDG_CACHE_HOME="$home/k" \
    ${sensors:+ZL_HWINFO_FIXTURE="$sensors"} "$tree/zephyrline" >"$work/app.log" 2>&1 &
  app=$!
  sleep 12
  zl_cpu_measure "$app" "$secs" "$name"
  end_phase
}

one_run() {
  local tree=$1
  # Runs in a pipeline of its own (bench/support/runs.sh): its own trap.
  trap end_phase EXIT
  if [[ $mode == all ]]; then
    phase "$tree" hidden "" "idle, hidden"
    phase "$tree" shown "$desktop" "idle, shown, steady readings"
    phase "$tree" shown moving "idle, shown, readings moving every second"
  else
    local name="idle, $mode"
    [[ $fixture == moving ]] && name+=", readings moving every second"
    [[ -n $fixture && $fixture != moving ]] && name+=", fixture $(basename "$fixture")"
    phase "$tree" "$mode" "$fixture" "$name"
  fi
}
zl_bench_runs
