#!/usr/bin/env bash
# Builds the Debian package from the default build: the shipped targets, then
# CPack. The package lands in build/default (zephyrline_<version>_<arch>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default zl_shipped
(cd build/default && cpack --config CPackConfig.cmake)
echo "package: $(ls build/default/zephyrline_*.deb)"
