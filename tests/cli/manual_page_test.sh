#!/usr/bin/env bash
# vellumin-cli(1)'s DESCRIPTION names every command of the program and every kind of file it
# takes (the format's name and its extensions), as the program itself lists them.
#   manual_page_test.sh VELLUMIN_CLI PAGE
set -uo pipefail
cli=$1
page=$2
# The section's roff source, with the escaped dashes as they print.
description=$(awk '/^\.SH /{ on = ($0 ~ /^\.SH "?DESCRIPTION"?$/); next } on' "$page" |
    sed 's/\\-/-/g')
[ -n "$description" ] || { echo "FAIL: $page has no DESCRIPTION"; exit 1; }
failures=0
words=$("$cli" --complete-words=commands | cut -f1)
words+=$'\n'$("$cli" --complete-words=formats | tr '\t ' '\n\n')
for word in $words; do
    if ! grep -qE -- "(^|[^a-z.-])${word//./\\.}([^a-z-]|$)" <<<"$description"; then
        echo "FAIL: the DESCRIPTION of $page does not name $word"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
