#!/usr/bin/env bash
# Prints the date of the commit that the sources are, in seconds since 1970 (for
# SOURCE_DATE_EPOCH): from git in the project's own checkout, else from the line that
# `git archive` wrote into version/archive.txt; the time now only when neither says, with a
# warning.
#   source-date.sh [SOURCE_DIR]
set -euo pipefail
source=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
# Only the project's own checkout counts, not a repository that happens to hold the sources.
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$source" ]; then
  git -C "$source" log -1 --format=%ct
  exit 0
fi
date=$(sed -n 's/^date=\([0-9][0-9]*\)$/\1/p' "$source/version/archive.txt" 2>/dev/null || true)
if [ -n "$date" ]; then
  echo "$date"
  exit 0
fi
echo "source-date: $source is no git checkout and no git archive; using the time now" >&2
date +%s
