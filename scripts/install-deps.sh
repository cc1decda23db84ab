#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test,
# then Node.js 20 from npm where the node at hand is older than 20.19
# (scripts/node.sh). With "sanitizers", only what the sanitizer and fuzz
# builds add (make test-asan, test-tsan, fuzz; CI): clang, its runtimes and
# lld, which the plain build and `make test` do not need.
# Idempotent: packages already present are skipped without touching apt.
#   scripts/install-deps.sh [sanitizers]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # back end libraries
  nlohmann-json3-dev libfmt-dev libbrotli-dev libssl-dev libjpeg62-turbo-dev
  libzip-dev libgif-dev libusb-1.0-0-dev libhidapi-dev libudev-dev libsystemd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxrandr-dev libpulse-dev libfftw3-dev libpng-dev
  libpipewire-0.3-dev
  ffmpeg
  # run time extras: video in the web view, fonts (CJK; Arabic with its marks),
  # the web view's hyphenation patterns for the interface's languages
  gstreamer1.0-libav gstreamer1.0-plugins-good fonts-noto-cjk fonts-noto-core xdg-utils
  hyphen-de hyphen-en-us hyphen-es hyphen-fr hyphen-pt-pt hyphen-ru
  # the package: icons drawn from the logo at build time; CPack reads file types
  librsvg2-bin file
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-utils imagemagick umockdev
  # clicks in the X11 window tests, through the server's test extension
  libxtst-dev
  # the package test: its checkers, a session bus and process lookups
  lintian desktop-file-utils dbus-daemon procps
  pulseaudio pulseaudio-utils libarchive-tools 7zip chromium
  # the GNOME Wayland session of the window and screen-colour tests: a
  # headless compositor, PipeWire and the desktop portal with its GNOME back end
  mutter pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-gnome
  # the KDE Plasma Wayland session of the same tests: a headless KWin with its
  # Breeze title bars (which our window must not get), the portal's KDE back
  # end and what its screen-share dialog loads (Qt's Wayland platform, the
  # Plasma workspace's dialog and task-manager QML modules, KDE's PipeWire
  # QML module, Kirigami, the QtQuick controls and layouts); KWin's protocol
  # files for the tests' own input and cast client (its code made by
  # wayland-scanner); GStreamer's plain PipeWire consumer and test picture,
  # read beside our reader
  kwin-wayland kwin-style-breeze xdg-desktop-portal-kde qtwayland5 plasma-workspace
  qml-module-org-kde-pipewire qml-module-org-kde-kirigami2 qml-module-qtquick-controls2
  qml-module-qtquick-layouts plasma-wayland-protocols libwayland-dev
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base
  # front end
  nodejs npm
)

# The sanitizer and fuzz builds: clang with libFuzzer and the sanitizer
# runtimes, the symbolizer their reports name files and lines with, and lld,
# their linker.
SANITIZER_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19 lld-19)

sanitizers=0
case "${1:-}" in
  "") ;;
  sanitizers) sanitizers=1 PACKAGES=("${SANITIZER_PACKAGES[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [sanitizers]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on some images; accept them when present.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if ((sanitizers == 0)); then zl_node_install; fi
