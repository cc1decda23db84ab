#!/usr/bin/env bash
# CPU of the running application and its web processes, measured over a
# window, under a private X server with a fresh home and no devices.
#   bench/idle_cpu.sh [seconds] [shown|hidden] [fixture.json]
# "hidden" starts minimised (the window stays in the tray). With a fixture,
# the sensors come from it instead of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
mode="${2:-shown}"
fixture="${3:-}"
exe="$PWD/build/default/zephyrline"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# The settings file lives in the install folder, the build tree here: hidden
# mode sets StartMinimized for this run and puts the file back afterwards.
config="$PWD/build/default/config.json"
if [[ "$mode" == hidden ]]; then
  saved="$home/config.json.saved"
  [[ -f "$config" ]] && cp "$config" "$saved"
  printf '{\n  "Language": "zh-Hans",\n  "ProcessPriority": "high",\n  "StartMinimized": true\n}' >"$config"
  trap 'if [[ -f "$saved" ]]; then cp "$saved" "$config"; else rm -f "$config"; fi; rm -rf "$home"' EXIT
fi

run() {
  env ${ZL_EXTRA_ENV:-} HOME="$home" XDG_CONFIG_HOME="$home/c" XDG_DATA_HOME="$home/d" XDG_CACHE_HOME="$home/k" \
    ${fixture:+ZL_HWINFO_FIXTURE="$fixture"} "$exe" >"$home/app.log" 2>&1 &
  app=$!
  sleep 12
  # every process of the application: itself and the web view's helpers
  ticks() {
    local total=0 p
    for p in $app $(pgrep -P "$app" || true); do
      [[ -r /proc/$p/stat ]] || continue
      total=$(( total + $(awk '{print $14 + $15}' /proc/$p/stat) ))
    done
    echo "$total"
  }
  per() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -1 || true)
  a0=$(per "$app"); w0=$(per "${web:-0}"); t0=$(ticks)
  sleep "$secs"
  a1=$(per "$app"); w1=$(per "${web:-0}"); t1=$(ticks)
  hz=$(getconf CLK_TCK)
  pct() { awk -v d="$1" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.1f%%", 100 * d / hz / s }'; }
  echo "idle_cpu ($mode, ${secs} s): application $(pct $((t1 - t0))) = back end $(pct $((a1 - a0))) + web process $(pct $((w1 - w0))) + others"
  kill "$app"
  wait "$app" || true
}
export -f run 2>/dev/null || true
if [[ -z "${DISPLAY:-}" ]]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" bash -c "$(declare -f run); exe='$exe' home='$home' fixture='$fixture' secs='$secs' mode='$mode' run"
else
  run
fi
