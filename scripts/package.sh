#!/usr/bin/env bash
# Builds the Debian package in its own build folder (preset "package": the
# default build's compiler flags, so ccache serves most of it, without tests,
# benchmarks or test and development switches): the shipped targets, then
# CPack, which strips the binaries. The package lands in build/package
# (zephyrline_<version>_<arch>.deb) and the last line names it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh package zl_shipped
cd build/package
rm -f zephyrline_*.deb
cpack --config CPackConfig.cmake >cpack.log 2>&1 || {
  cat cpack.log >&2
  exit 1
}
echo "package: $PWD/$(ls zephyrline_*.deb)"
