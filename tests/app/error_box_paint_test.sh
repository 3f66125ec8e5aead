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

for tool in Xvfb openbox xdotool; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $tool is not installed (scripts/install-deps.sh installs it)" >&2
      exit 1
    fi
    echo "SKIP: $tool is not installed" >&2
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  # Last started first: the window, the window manager, then the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
  done
  exit 1
}

# Runs "$@" every 0.1 s until it succeeds and prints something, for at most $1 seconds.
wait_for() {
  local seconds=$1 out
  shift
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    if out=$("$@" 2>/dev/null) && [ -n "$out" ]; then
      echo "$out"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The X server picks a free display and writes its number to fd 3 when it is ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
number=$(wait_for 20 grep -o '^[0-9]\+' "$work/display") || fail "Xvfb did not start"
export DISPLAY=":$number"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
# In a sanitizer build, the program and the probe would report the X, D-Bus and font libraries'
# own allocations at exit.
export ASAN_OPTIONS=detect_leaks=0
mkdir -m 700 -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"

openbox --sm-disable --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 20 ls "$work/wm-ready" >/dev/null || fail "openbox did not start"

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
