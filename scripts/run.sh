#!/usr/bin/env bash
# Starts the application from the build tree. Without a display it starts a
# virtual one (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=build/default/zephyrline
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display found; starting ZEPHYRLINE under Xvfb (virtual display)"
  # The window cannot be seen there: say how to take a picture of it from
  # another terminal, and how to stop it.
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    echo "run: virtual display $DISPLAY; to look at the window from another terminal:"
    echo "run:   XAUTHORITY=$XAUTHORITY import -display $DISPLAY -window root zephyrline.png"
    echo "run: stop it with Ctrl-C here (or: pkill -x zephyrline)"
    exec "$0" "$@"' "$exe" "$@"
fi
exec "$exe" "$@"
