#!/usr/bin/env bash
# station_fit_x11_test.sh VELLUMIN FIT_TEST EXAMPLE_BIT: the station window on a real X server
# with a window manager, whose frame and title bar it must leave on the screen too. For each
# screen it starts its own Xvfb (on a free display) and openbox, runs station_fit_test's child
# (the window's checks of its tiles, bands and labels, at that screen's size and scale), then the
# program itself, `vellumin --station` on four emulated modules, whose window with its frame must
# lie within the screen while the line runs. Every wait is bounded, and everything it started is
# ended on the way out. Without Xvfb, openbox, xdotool, xprop or xwininfo it is skipped (exit 77), except in
# CI (CI=true), where that is a failure.
set -euo pipefail

vellumin=$1
fit_test=$2
example_bit=$3

source "$(dirname "$0")/x_session.sh" xdotool xprop xwininfo

# The window's place and size, and its frame's extents (left, right, top, bottom): "X Y W H L R T B".
frame_geometry() {
  local window=$1 x y w h extents
  # xwininfo, not xdotool, whose position of a framed window counts the frame twice.
  xwininfo -id "$window" >"$work/xwininfo.txt"
  x=$(sed -n 's/^ *Absolute upper-left X: *//p' "$work/xwininfo.txt")
  y=$(sed -n 's/^ *Absolute upper-left Y: *//p' "$work/xwininfo.txt")
  w=$(sed -n 's/^ *Width: *//p' "$work/xwininfo.txt")
  h=$(sed -n 's/^ *Height: *//p' "$work/xwininfo.txt")
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | grep -o '[0-9]\+, [0-9]\+, [0-9]\+, [0-9]\+' || echo "0, 0, 0, 0")
  echo "$x $y $w $h ${extents//,/}"
}

# The program's window, frame and title bar included, lies within the WIDTH x HEIGHT screen.
check_program() {
  local width=$1 height=$2 scale=$3 window extents left right top bottom x y w h
  local geometry previous="" deadline
  QT_SCALE_FACTOR=$scale "$vellumin" --station --emulate="$work/a.bin,$work/b.bin,$work/c.bin,$work/d.bin" \
    --emulate-timing=typical --count 4 "$example_bit" >"$work/vellumin.log" 2>&1 &
  local app=$!
  pids+=($app)
  window=$(wait_for 30 xdotool search --onlyvisible --name '^Vellumin station: ' | head -n 1) ||
    fail "the station window did not appear (${width}x$height, scale $scale)"
  # Once the window manager has framed and maximised it: the geometry is read until two looks
  # half a second apart agree (at most 20 s), so that a slow machine is not judged mid-way.
  sleep 1
  deadline=$((SECONDS + 20))
  geometry=$(frame_geometry "$window")
  while [ "$geometry" != "$previous" ] && ((SECONDS < deadline)); do
    previous=$geometry
    sleep 0.5
    geometry=$(frame_geometry "$window")
  done
  read -r x y w h left right top bottom <<<"$geometry"
  extents="$left, $right, $top, $bottom"
  if ((x - left < 0 || y - top < 0 || x + w + right > width || y + h + bottom > height)); then
    fail "the station window ${w}x$h at $x,$y (frame $extents) is not within the ${width}x$height screen at scale $scale"
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

for case in "1280 800 1 4" "1280 800 2 4" "1024 768 2 16" "1920 1080 1 8"; do
  read -r width height scale ports <<<"$case"
  start_screen "$width" "$height"
  if ! QT_SCALE_FACTOR=$scale timeout 60 "$fit_test" --child "$width" "$height" "$scale" "$ports" \
    >"$work/fit.log" 2>&1; then
    fail "the station window does not fit ${width}x$height at scale $scale with $ports ports"
  fi
  check_program "$width" "$height" "$scale"
  stop_all
done
echo "PASS: the station window fits the screen with its window manager's frame"
