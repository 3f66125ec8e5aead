#!/usr/bin/env bash
# Sources unpacked from `git archive` know the commit they are, as a checkout does: the version
# line takes the description that the archive wrote into version/archive.txt, and the package's
# SOURCE_DATE_EPOCH the commit's date, not the time of the build. Skipped (77) outside the
# project's own git checkout.
#   source_archive_test.sh SOURCE_DIR
set -uo pipefail
source=$(cd "$1" && pwd -P)
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) || exit 77
[ "$(cd "$top" && pwd -P)" = "$source" ] || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$source" archive HEAD | tar -x -C "$work/src" || exit 1

failures=0
expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', expected '$3'"
        failures=$((failures + 1))
    fi
}
cmake -DSOURCE_DIR="$work/src" -DOUTPUT="$work/description.h" \
    -P "$work/src/version/git_description.cmake" || exit 1
described=$(sed -n 's/^#define VELLUMIN_GIT_DESCRIPTION "\(.*\)"$/\1/p' "$work/description.h")
expect "the archive's description" "$described" "$(git -C "$source" describe --always HEAD)"
expect "the archive's date" "$(bash "$work/src/scripts/source-date.sh" "$work/src" 2>&1)" \
    "$(git -C "$source" log -1 --format=%ct HEAD)"
# The checkout itself still asks git.
expect "the checkout's date" "$(bash "$source/scripts/source-date.sh" "$source" 2>&1)" \
    "$(git -C "$source" log -1 --format=%ct HEAD)"
# Sources that are neither say so and fall back on the time now.
rm "$work/src/version/archive.txt"
now=$(bash "$work/src/scripts/source-date.sh" "$work/src" 2>"$work/warning")
grep -q "no git checkout and no git archive" "$work/warning" || expect "the warning" "$(cat "$work/warning")" "a warning"
[ "$now" -ge "$(git -C "$source" log -1 --format=%ct HEAD)" ] || expect "the time now" "$now" "now"
[ "$failures" -eq 0 ]
