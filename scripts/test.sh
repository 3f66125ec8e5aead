#!/usr/bin/env bash
# Installs what is missing, builds Vellumin twice (normal, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), checks the formatting, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
export QT_QPA_PLATFORM=offscreen
for flavour in release sanitize; do
  echo "== $flavour build"
  bash scripts/build.sh "$flavour"
  echo "== $flavour tests"
  ctest --test-dir "build/$flavour" --output-on-failure --parallel "$(nproc)" --timeout 600
done

# The Debian package: built, unpacked and checked without installing it.
echo "== package"
bash scripts/check-package.sh

# The libFuzzer targets: seed corpora replayed, then a short fixed run of each (clang++).
bash scripts/fuzz.sh
