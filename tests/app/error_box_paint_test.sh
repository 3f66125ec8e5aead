#!/usr/bin/env bash
# error_box_paint_test.sh VELLUMIN PROBE: the error box, as the operator sees it on a real X server
# with a window manager. Starts its own Xvfb (on a free display) and openbox, runs the window on
# an emulated module that cannot be opened, presses Verify Blank with the keyboard and then with
# the mouse, and each time has the probe compare the box's pixels on the screen with what the box
# draws; then closes the box and the window. Every wait is bounded, and everything it started is
# ended on the way out. Without Xvfb, openbox or xdotool it is skipped (exit 77), except in CI
# (CI=true), where that is a failure.
set -euo pipefail

vellumin=$1
probe=$2
readonly text="Error: Could not open a device"

source "$(dirname "$0")/x_session.sh" xdotool
start_screen 1024 768

"$vellumin" --emulate --emulate-fault=no-device \
  >"$work/vellumin.log" 2>&1 &
app=$!
pids+=($app)
main=$(wait_for 30 xdotool search --onlyvisible --name 'KVX V1\.4$' | head -n 1) ||
  fail "the main window did not appear"

# The box's caption is the program's name.
find_box() { xdotool search --onlyvisible --name '^vellumin$'; }

check_box() {
  local how=$1 box
  box=$(wait_for 20 find_box | head -n 1) || fail "no error box after Verify Blank ($how)"
  if ! "$probe" "$box" 10 "$text" "$work/error-box-$how"; then
    cp "$work/error-box-$how"-*.png . 2>/dev/null || true
    fail "the error box is not painted on the screen ($how; pictures in $PWD)"
  fi
  # OK has the focus: Return closes the box, and the operation then ends.
  xdotool key Return
  local deadline=$((SECONDS + 10))
  while find_box >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "the error box did not close ($how)"
    sleep 0.1
  done
}

# Keyboard: the focus starts on the first button; six tab stops on is Verify Blank.
timeout 10 xdotool windowactivate --sync "$main" || fail "the main window cannot be activated"
xdotool key Tab Tab Tab Tab Tab Tab Return
check_box keyboard

# Mouse: Verify Blank spans 99..179 x 71..85 of the window's 186 x 116 dialog units.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove --window "$main" $((WIDTH * 139 / 186)) $((HEIGHT * 78 / 116)) click 1
check_box mouse

# Escape closes the window and ends the program.
timeout 10 xdotool windowactivate --sync "$main" || true
xdotool key Escape
deadline=$((SECONDS + 20))
while kill -0 "$app" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the program did not end after Escape"
  sleep 0.1
done
echo "PASS: the error box is painted, by keyboard and by mouse"
