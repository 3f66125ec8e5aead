#!/usr/bin/env bash
# no_display_test.sh VELLUMIN: the program's answers that need no window, run with no display at
# all (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM): --help and --version end with 0, a bad
# option with 2, for the main window and the station alike, and each refusal is one line that
# begins with the program's name. Qt's own options are left for Qt and do not stop them.
set -euo pipefail

vellumin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS OUT_PATTERN ERR_PATTERN ARGS...: runs the program, checks its exit status and
# that its output and its errors hold the patterns (an empty pattern: nothing written there).
expect() {
  local want=$1 out_pattern=$2 err_pattern=$3 status=0
  shift 3
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$vellumin" "$@" \
    >"$work/out" 2>"$work/err" || status=$?
  local problem=""
  [ "$status" = "$want" ] || problem="exit status $status, not $want"
  if [ -z "$out_pattern" ]; then
    [ ! -s "$work/out" ] || problem="$problem; wrote to stdout"
  elif ! grep -qF -- "$out_pattern" "$work/out"; then
    problem="$problem; stdout lacks \"$out_pattern\""
  fi
  if [ -z "$err_pattern" ]; then
    [ ! -s "$work/err" ] || problem="$problem; wrote to stderr"
  else
    grep -qF -- "$err_pattern" "$work/err" || problem="$problem; stderr lacks \"$err_pattern\""
    # One line, with the program's name in front.
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q '^vellumin: ' "$work/err" ||
      problem="$problem; stderr is not one line beginning \"vellumin: \""
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: vellumin $*: ${problem#; }" >&2
    sed 's/^/  out: /' "$work/out" >&2
    sed 's/^/  err: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

version=$(env -u DISPLAY "$vellumin" --version)
expect 0 "$version" "" --version
expect 0 "$version" "" -style fusion --version
expect 0 "vellumin --station [OPTIONS] FILE.bit" "" --help
expect 0 "--stamp-counter=FILE" "" -platform offscreen --help
expect 2 "" "vellumin: unknown option '--frobnicate' (see vellumin --help)" --frobnicate
expect 2 "" "--serial needs a serial number" --serial= --emulate
expect 0 "$version" "" --station --version
expect 0 "Usage: vellumin --station [OPTIONS] FILE.bit" "" --station --help
expect 2 "" "(see vellumin --station --help)" --station --frobnicate design.bit
expect 2 "" "FILE.bit is required" --station --emulate
expect 2 "" "--screenshot needs --count" --station --screenshot=s.png design.bit

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "PASS: the program answers with no display"
