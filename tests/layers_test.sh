#!/bin/bash
# The folders' layering, as the includes show it: the jobs know neither front-end, the window and
# the terminal do not include each other, the terminal reaches the emulator only through
# startup/, and nothing of the operations and below knows the jobs or the front-ends.
set -u
root=$1
status=0

# refuse FOLDER PATTERN WHY: no source in FOLDER includes a header matching PATTERN.
refuse() {
    local found
    found=$(grep -rnE --include='*.cpp' --include='*.h' "^#include \"($2)/" "$root/$1" || true)
    if [ -n "$found" ]; then
        printf '%s/ must not include %s/ (%s):\n%s\n' "$1" "$2" "$3" "$found"
        status=1
    fi
}

refuse jobs 'cli|app' "the jobs are below both front-ends"
refuse app 'cli' "the window and the terminal share only the jobs"
refuse cli 'app|emu' "the terminal reaches the emulated module through startup/"
refuse ops 'jobs|cli|app|startup|emu' "the operations know only the link"
refuse image 'jobs|cli|app|startup|ops|emu' "the images know only the flash's facts"
refuse link 'jobs|cli|app|startup|ops|emu|image' "the link is the bottom layer"
exit $status
