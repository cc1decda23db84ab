#!/usr/bin/env bash
# Soak: runs for SOAK_MINUTES (default 10) and checks that resident memory
# stays flat and every frame gets through. SOAK_MODE picks what is soaked:
#   harness (default)  zephyrline-harness with two simulated screens, fed
#                      through the binary IPC road
#   window             the real application window (zephyrline-sim) under a
#                      private X server, its open screen panel feeding two
#                      simulated screens in turn
# Further settings are read by the mode's script (scripts/soak/<mode>.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
zl_node_path
mode="${SOAK_MODE:-harness}"
case "$mode" in
  harness | window) exec node "scripts/soak/$mode.mjs" ;;
  *)
    echo "soak: unknown SOAK_MODE '$mode' (known: harness, window)" >&2
    exit 2
    ;;
esac
