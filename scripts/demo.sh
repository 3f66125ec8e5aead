#!/usr/bin/env bash
# The main job on the emulated module: installs what is missing, builds, programs the example
# bit file into an emulated flash kept in build/demo-flash.bin, and verifies it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
cli=build/release/cli/vellumin-cli
flash=build/demo-flash.bin
rm -f "$flash"
echo "== program examples/example.bit into the emulated module ($flash)"
"$cli" --emulate="$flash" program examples/example.bit
echo "== verify"
"$cli" --emulate="$flash" verify examples/example.bit
