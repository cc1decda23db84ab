# CPU shares of a running application, for the shell benches (sourced).
# The window benches' own figures come from the same rules in the window
# tests (tests/core/window_screen_test.cpp, measure()):
#   application  the process, less its threads named "sim-*" (simulated
#                devices' own work, never the application's)
#   web          its web view's web and network processes
#   ffmpeg       every ffmpeg under it
#   other        any other process under it (printed only when it ran)
# Processes are looked at every second, so one that starts or ends within
# the span still counts.
#   zl_cpu_measure <pid> <seconds> <phase>
# prints "[ measure  ] <phase>: total T% of a core (application A%, web W%,
# ffmpeg F%; simulator S% not counted)".

# utime + stime of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file, in ticks.
zl_stat_ticks() {
  local s
  s=$(cat "$1" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo $(( ${12} + ${13} ))
}

# Ticks of the threads of <pid> whose name starts with "sim-".
zl_sim_ticks() {
  local t total=0 name
  for t in /proc/"$1"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue
    [[ $name == sim-* ]] && total=$(( total + $(zl_stat_ticks "$t/stat") ))
  done
  echo "$total"
}

# "<pid> <kind>" for every process under <pid>: web, ffmpeg or other.
zl_helpers() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        q = p
        for (depth = 0; depth < 32 && q != "" && q > 1; ++depth) {
          q = parent[q]
          if (q == root) {
            kind = "other"
            if (name[p] ~ /^WebKit(WebProces|NetworkPr)/) kind = "web"
            else if (name[p] ~ /^ffmpeg/) kind = "ffmpeg"
            print p, kind
            break
          }
        }
      }
    }'
}

zl_cpu_measure() {
  local app=$1 secs=$2 phase=$3 hz pid kind t
  hz=$(getconf CLK_TCK)
  declare -A first=() last=() kinds=()
  while read -r pid kind; do
    kinds[$pid]=$kind
    first[$pid]=$(zl_stat_ticks "/proc/$pid/stat")
    last[$pid]=${first[$pid]}
  done < <(zl_helpers "$app")
  local app0 sim0 app1 sim1
  sim0=$(zl_sim_ticks "$app")
  app0=$(zl_stat_ticks "/proc/$app/stat")
  local end=$(( ${EPOCHREALTIME/./} + secs * 1000000 )) now left
  while :; do
    now=${EPOCHREALTIME/./}
    (( now >= end )) && break
    left=$(( end - now ))
    (( left > 1000000 )) && left=1000000
    sleep "$(printf '%d.%06d' $(( left / 1000000 )) $(( left % 1000000 )))"
    while read -r pid kind; do
      t=$(zl_stat_ticks "/proc/$pid/stat")
      # One not seen at the start began within the span: all of its time counts.
      [[ -z ${kinds[$pid]:-} ]] && { kinds[$pid]=$kind; first[$pid]=0; last[$pid]=0; }
      (( t > ${last[$pid]} )) && last[$pid]=$t
    done < <(zl_helpers "$app")
  done
  app1=$(zl_stat_ticks "/proc/$app/stat")
  sim1=$(zl_sim_ticks "$app")
  declare -A sum=([web]=0 [ffmpeg]=0 [other]=0)
  for pid in "${!kinds[@]}"; do
    kind=${kinds[$pid]}
    sum[$kind]=$(( ${sum[$kind]} + ${last[$pid]} - ${first[$pid]} ))
  done
  local sim=$(( sim1 - sim0 ))
  local own=$(( app1 - app0 - sim ))
  (( own < 0 )) && own=0
  awk -v hz="$hz" -v s="$secs" -v phase="$phase" -v a="$own" -v w="${sum[web]}" -v f="${sum[ffmpeg]}" \
      -v o="${sum[other]}" -v sim="$sim" 'BEGIN {
    p = 100 / hz / s
    other = o > 0 ? sprintf(", other %.1f%%", o * p) : ""
    printf "[ measure  ] %s: total %.1f%% of a core (application %.1f%%, web %.1f%%, ffmpeg %.1f%%%s; simulator %.1f%% not counted)\n",
      phase, (a + w + f + o) * p, a * p, w * p, f * p, other, sim * p
  }'
}
