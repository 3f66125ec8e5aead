# Sourced by the tests that run the window on a real X server with a window manager:
#   source x_session.sh TOOL...
# Skips the test (exit 77) when one of the tools is missing, except in CI (CI=true), where that is
# a failure. Gives a work folder ($work), a list of started processes ($pids) that stop_all and
# the exit end, last started first, fail (with the logs of $work), wait_for, and start_screen,
# which starts Xvfb on a free display and openbox on it. Every wait is bounded.

for tool in Xvfb openbox "$@"; do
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
stop_all() {
  local pid
  # Last started first: the program, the window manager, then the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  stop_all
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

# start_screen WIDTH HEIGHT: an X server of that size with openbox on it, as $DISPLAY. The X
# server picks a free display and writes its number to fd 3 when it is ready.
start_screen() {
  rm -f "$work/display" "$work/wm-ready"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$1x$2x24" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  local number
  number=$(wait_for 20 grep -o '^[0-9]\+' "$work/display") || fail "Xvfb did not start"
  export DISPLAY=":$number"
  openbox --sm-disable --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 20 ls "$work/wm-ready" >/dev/null || fail "openbox did not start"
}

export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
# In a sanitizer build, the programs would report the X, D-Bus and font libraries' own
# allocations at exit.
export ASAN_OPTIONS=detect_leaks=0
mkdir -m 700 -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
