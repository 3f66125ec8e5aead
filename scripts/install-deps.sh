#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running Vellumin need, if any is
# missing. git gives the version line its commit and the source-archive test its archive;
# qt6-qpa-plugins carries the X11 and Wayland platforms the window runs on; clang and its runtime
# (libFuzzer, sanitizers) build the fuzz targets; Xvfb, openbox, xdotool, x11-utils (xwininfo,
# xprop) and the xcb headers run the window on a real X server with a window manager and read its
# geometry and pixels off the screen in tests; the next line makes the manual pages and the Debian
# package and checks them, and zsh and fish read the shell completions the package ships; the
# tests run flashrom and openFPGALoader against the virtual FT2232H and decode its SPI traces with
# sigrok-cli. The line's record stores are an SQLite file and a PostgreSQL database; the tests
# start a PostgreSQL server of their own.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config clang-format git
  qt6-base-dev qt6-qpa-plugins libgl-dev fontconfig fonts-dejavu-core
  libftdi1-dev libusb-1.0-0-dev
  libcli11-dev nlohmann-json3-dev nettle-dev zlib1g-dev
  libsqlite3-dev libpq-dev postgresql
  googletest libgtest-dev
  clang libclang-rt-14-dev
  xvfb openbox xdotool x11-utils libxcb1-dev
  help2man man-db gzip dpkg-dev lintian desktop-file-utils appstream zsh fish
  flashrom openfpgaloader sigrok-cli
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
