#!/usr/bin/env bash
# Renders the PNG sizes of the icons in resources/icons from their SVG
# sources with rsvg-convert (package librsvg2-bin). The PNGs are committed, so
# a build needs neither this script nor the renderer; run it after changing
# an SVG.
#
#   korimo.svg           the program (hicolor sizes up to 256, and korimo.png)
#   korimo-uploading.svg the tray while files are being uploaded
#   korimo-failed.svg    the tray while uploads failed or the service is out of reach
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
icons=$root/resources/icons
command -v rsvg-convert >/dev/null || { echo "render-icons: rsvg-convert is missing (apt install librsvg2-bin)" >&2; exit 1; }
mkdir -p "$icons/png"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$icons/korimo.svg" -o "$icons/png/korimo-$size.png"
done
cp "$icons/png/korimo-64.png" "$icons/korimo.png"
for state in uploading failed; do
  for size in 16 22 24 32 48 64; do
    rsvg-convert -w "$size" -h "$size" "$icons/korimo-$state.svg" -o "$icons/png/korimo-$state-$size.png"
  done
done
