#!/usr/bin/env bash
# Configures and builds one flavour of Vellumin.
#   scripts/build.sh [release|sanitize]   (default release) -> build/<flavour>
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
dir=build/$flavour
args=(-G Ninja -DVELLUMIN_WERROR=ON)
case "$flavour" in
  release) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) args+=(-DCMAKE_BUILD_TYPE=Debug -DVELLUMIN_SANITIZE=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
