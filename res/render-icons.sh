#!/usr/bin/env bash
# Renders the program's icon from its source into the two PNG images the window uses
# (16 colours each, transparent background). Run after editing vellumin.svg.
set -euo pipefail
cd "$(dirname "$0")"
for size in 32 16; do
  convert -background none -density 384 vellumin.svg -resize "${size}x${size}" -colors 16 \
    "PNG8:vellumin-${size}.png"
done
