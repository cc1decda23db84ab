#!/usr/bin/env bash
# The Debian package end to end. `make package` (scripts/package.sh) builds it
# in its own build folder; lintian checks it; it is unpacked into a throwaway
# root and its desktop entry validated; the unpacked program is started under
# a private Xvfb as an unprivileged user (nobody, when run as root) with a
# temporary home. The window must appear with its icon, the tray must get the
# shipped icon, config.json must land in that user's data folder, the priority
# the user may not raise must fail softly, SIGTERM must take the exit road to
# exit code 0, and nothing may be written under the unpacked root.
#   package_check.sh <source folder> <output folder>
# The output folder keeps the logs and a screenshot of the window
# (package-window.png) for a person to look at.
set -euo pipefail
source_dir=$(realpath "$1")
out=$2
mkdir -p "$out"
out=$(realpath "$out")

work=$(mktemp -d /tmp/zl-package-check.XXXXXX)
chmod 755 "$work"
xvfb_pid=""
app_pid=""
session_pid=""
cleanup() {
  set +e  # every step runs, whatever is already gone
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  [[ -n $session_pid ]] && kill "$session_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package check: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
# wait_for <seconds> <command...>: polls every 0.25 s. The limits are for a
# loaded machine: they bound a failure, they pace nothing.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.25
  done
}

step "building the package (scripts/package.sh)"
bash "$source_dir/scripts/package.sh" >"$out/package.log" 2>&1 || {
  tail -n 50 "$out/package.log"
  fail "scripts/package.sh failed"
}
deb=$(sed -n 's/^package: //p' "$out/package.log")
[[ -f $deb ]] || fail "no .deb made (see $out/package.log)"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

step "lintian"
# Overridden tags are the package's own (usr/share/lintian/overrides).
if ! lintian --fail-on error,warning --info "$deb" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log"
  fail "lintian reports errors or warnings"
fi
cat "$out/lintian.log"

step "unpacking into a throwaway root"
root=$work/root
dpkg-deb -x "$deb" "$root"
pkg=$root/usr/lib/zephyrline
for f in "$pkg/icons/32x32.png" "$pkg/icons/icon.png" "$pkg/installed-copy" \
  "$root/usr/lib/udev/rules.d/70-zephyrline.rules" "$root/usr/share/icons/hicolor/256x256/apps/io.zephyrline.png"; do
  [[ -f $f ]] || fail "missing from the package: ${f#"$root"}"
done
# The browser harness and the application on simulated devices are for tests only.
[[ -z $(find "$root" -name '*harness*' -o -name 'zephyrline-sim*') ]] || fail "the package ships a test program"
entry=$root/usr/share/applications/io.zephyrline.desktop
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
[[ -z $validation ]] || fail "desktop-file-validate: $validation"
echo "desktop entry valid"

step "recommends what screen colours in a Wayland session need"
recommends=$(dpkg-deb -f "$deb" Recommends)
for wanted in xdg-desktop-portal xdg-desktop-portal-gnome pipewire; do
  [[ ", $recommends," == *", $wanted"[,\ ]* || " $recommends " == *"| $wanted "* ]] ||
    fail "the package does not recommend $wanted (Recommends: $recommends)"
done

step "post-install: udev replays the devices of our vendors only"
dpkg-deb -e "$deb" "$work/control"
rules_vendors=$(grep -o 'idVendor}=="[0-9a-f]*"' "$root/usr/lib/udev/rules.d/70-zephyrline.rules" |
  cut -d'"' -f2 | sort -u | xargs)
postinst_vendors=$(sed -n 's/^ *\([0-9a-f][0-9a-f |]*\)) set -- .*/\1/p' "$work/control/postinst" |
  tr '|' '\n' | xargs -n1 | sort -u | xargs)
[[ -n $rules_vendors && $rules_vendors == "$postinst_vendors" ]] ||
  fail "postinst replays vendors '$postinst_vendors', the rules name '$rules_vendors'"
# A recording udevadm: whatever devices this machine has, a trigger always
# names the devices it replays.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/udevadm.log" >"$work/bin/udevadm"
chmod 755 "$work/bin/udevadm"
PATH="$work/bin:$PATH" sh "$work/control/postinst" configure || fail "postinst configure failed"
grep -qx 'control --reload-rules' "$work/udevadm.log" || fail "postinst did not reload the rules"
if grep '^trigger' "$work/udevadm.log" | grep -qv -- '--parent-match='; then
  fail "postinst triggers devices beyond ours: $(grep '^trigger' "$work/udevadm.log")"
fi
echo "vendors $rules_vendors; udevadm: $(tr '\n' ';' <"$work/udevadm.log")"

step "starting the unpacked program as an unprivileged user under Xvfb"
home=$work/home
mkdir -p "$home/tmp"
chmod 700 "$home" "$home/tmp"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv "--reuid=$(id -u nobody)" "--regid=$(id -g nobody)" --clear-groups --)
  chown -R nobody: "$home"
fi
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 60 grep -q . "$work/display" || fail "Xvfb reported no display"
display=":$(head -n1 "$work/display")"

find "$root" -printf '%p %y %s %m %T@\n' | sort >"$work/before"
# A desktop session of its own (a session bus without a tray host), no
# XDG_DATA_HOME, so the data folder is ~/.local/share/zephyrline.
"${as_user[@]}" env -i HOME="$home" TMPDIR="$home/tmp" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  dbus-run-session -- "$root/usr/bin/zephyrline" >"$out/app.log" 2>&1 &
session_pid=$!
child_of_session() { pgrep -P "$session_pid" -x zephyrline; }
wait_for 60 child_of_session >/dev/null || fail "the program did not start"
app_pid=$(child_of_session)

data=$home/.local/share/zephyrline
wait_for 60 test -s "$data/config.json" || {
  cat "$out/app.log"
  fail "no config.json in the user's data folder"
}
echo "config.json: $(tr -d '\n ' <"$data/config.json")"
[[ $(stat -c %a "$data") == 700 ]] || fail "the data folder is not private: $(stat -c %a "$data")"
[[ -d $data/resources/user-themes ]] || fail "no user-themes folder in the user's data folder"

main_window() { xwininfo -display "$display" -root -tree | awk '/"ZEPHYRLINE"/ { print $1; exit }'; }
wait_for 60 test -n "$(main_window)" || fail "no ZEPHYRLINE window"
window=$(main_window)
xprop -display "$display" -id "$window" WM_CLASS _NET_WM_ICON | head -c 300 >"$out/window-props.txt"
grep -q '_NET_WM_ICON(CARDINAL) = ' "$out/window-props.txt" || fail "the window has no icon"
echo "window $window: $(grep WM_CLASS "$out/window-props.txt")"

# The page has painted once the screen holds more than a few flat colours
# (the mounted page shows thousands: text, icons, gradients).
shot=$out/package-window.png
painted() {
  import -display "$display" -window root "$shot" 2>/dev/null && (($(identify -format %k "$shot") > 1000))
}
wait_for 60 painted || fail "the window shows nothing (see $shot)"
echo "screenshot: $shot"

# The page hands the tray the shipped icon file's bytes, which the tray keeps
# in the user's private temporary folder.
tray_icon_is_shipped() {
  local f
  for f in "$home"/tmp/zephyrline-*/tray-icon-*.png; do
    [[ -f $f ]] && cmp -s "$f" "$pkg/icons/32x32.png" && return 0
  done
  return 1
}
wait_for 60 tray_icon_is_shipped || fail "the tray icon is not the shipped icons/32x32.png"
echo "tray icon: the shipped icons/32x32.png"

# Nice values below 0 need a privilege this user lacks: the configured
# "high" priority is refused (EACCES), logged, and the program runs on.
grep -q 'SetPriorityClass 失败 GetLastError=13' "$out/app.log" || fail "the refused priority was not reported"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended by itself"
# What ships is read from the package's folder.
grep -qF "TFT 内置主题目录: $pkg/resources/cache" "$out/app.log" || fail "the built-in themes are not the package's"
grep -qF "HWiNFO64.dll 已加载: $pkg/resources/HWINFO/" "$out/app.log" || fail "the sensor library is not the package's"
# The screenshot again, now that the sensors have had time to report.
import -display "$display" -window root "$shot"

step "SIGTERM"
kill -TERM "$app_pid"
code=0
wait_for 60 bash -c "! kill -0 $session_pid 2>/dev/null" || fail "the program did not end within 60 s of SIGTERM"
wait "$session_pid" || code=$?  # the session's code is the program's
app_pid=""
session_pid=""
((code == 0)) || fail "exit code $code after SIGTERM"
# The exit road shuts the services down before the process ends.
grep -q 'HWiNFO SDK 已关闭' "$out/app.log" || fail "the hardware SDK was not shut down on the way out"
echo "ended with exit code 0, services shut down"

find "$root" -printf '%p %y %s %m %T@\n' | sort >"$work/after"
diff "$work/before" "$work/after" >"$out/root-changes.txt" || {
  cat "$out/root-changes.txt"
  fail "the program changed files under the unpacked root"
}
echo "nothing written under the unpacked root"
echo "package check: passed"
