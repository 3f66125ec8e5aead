#!/usr/bin/env bash
# Loads the bash completion of vellumin-cli into a real bash and asks it, as bash itself does on
# Tab: COMP_WORDS split the way readline splits them (at '='), COMP_CWORD the word under the
# cursor, and COMPREPLY read back.
#   completion_test.sh VELLUMIN_CLI COMPLETION_FILE [VUSB_DIR]
# With VUSB_DIR (the virtual libusb), modules with hostile serial numbers are completed too, and
# once in an interactive bash on a pseudo-terminal, where readline inserts the reply.
set -uo pipefail
export LC_ALL=C
cli=$1
completion=$2
vusb=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The completion calls the program by the name on the line, as a user's shell finds it on PATH.
mkdir "$work/bin"
ln -s "$cli" "$work/bin/vellumin-cli"
export PATH="$work/bin:$PATH"
mkdir -p "$work/files/designs"
touch "$work/files/top.bit" "$work/files/notes.txt" "$work/files/other.bit" "$work/files/rom.MCS" \
    "$work/files/image.bin"
cd "$work/files" || exit 1

# shellcheck source=/dev/null
source "$completion"

failures=0
passes=0
# check "WORD WORD ..." "expected reply, sorted, space-separated"
check() {
    local line=$1 expected=$2
    read -r -a COMP_WORDS <<<"$line"
    # A line that ends in a space completes a new, empty word.
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vellumin_cli
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got == "$expected" ]]; then
        passes=$((passes + 1))
    else
        echo "FAIL: '$line' completed to '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

registered=$(complete -p vellumin-cli 2>&1)
if [[ $registered != *"-F _vellumin_cli"* ]]; then
    echo "FAIL: complete -p vellumin-cli says: $registered"
    failures=$((failures + 1))
fi

check "vellumin-cli pro" "program protect"
check "vellumin-cli er" "erase erase-sector"
check "vellumin-cli --fa" "--failed --fast"
check "vellumin-cli program --fa" "--fast"
check "vellumin-cli history --s" "--serial --since --summary"
check "vellumin-cli verify --new" "--new-stamp"
check "vellumin-cli --q" "--quiet"
check "vellumin-cli list --j" "--json"
check "vellumin-cli verify --verb" "--verbose"
check "vellumin-cli program --veri" "--verify"
check "vellumin-cli --emulate --serial=X ver" "verify"
check "vellumin-cli --emulate-fault = wr" "write-fails write-protected"
check "vellumin-cli --emulate-fault wr" "write-fails write-protected"
check "vellumin-cli --emulate-timing = " "instant max typical"
check "vellumin-cli verify " "designs image.bin other.bit rom.MCS top.bit"
# --format narrows the files to its own kind, wherever it stands.
check "vellumin-cli --format = bin verify " "designs image.bin"
check "vellumin-cli program --format hex " "designs rom.MCS"
check "vellumin-cli write --format = bin i" "image.bin"
# A command offers the options its help shows: erase has no --verify, list no --verify or --fast.
check "vellumin-cli erase --ver" "--verbose"
check "vellumin-cli list --f" ""
check "vellumin-cli --ver" "--verbose --verify --version"
check "vellumin-cli --format = " "bin bit hex"
check "vellumin-cli write --offset = " ""
check "vellumin-cli write n" "notes.txt"
check "vellumin-cli --wa" "--watch"
check "vellumin-cli --fast program t" "top.bit"
check "vellumin-cli read n" "notes.txt"
check "vellumin-cli erase " ""
# The modules come from `vellumin-cli list`, with the emulator options already on the line
# (files that do not exist: a listing creates none).
check "vellumin-cli --emulate = a.bin,b.bin --serial = " "EMU0001 EMU0002"
check "vellumin-cli --emulate = a.bin,b.bin --bus-path = emu-" "emu-1 emu-2"
[[ -e a.bin || -e b.bin ]] && { echo "FAIL: completing made a flash file"; failures=$((failures + 1)); }

# The fault names it offers are the program's own.
program_faults=$("$cli" --help-faults 2>/dev/null | awk '/^Faults of --emulate-fault:/ { on = 1; next }
    on && /^  [a-z]/ { sub(/:.*/, "", $1); print $1 }' | sort | tr '\n' ' ' | sed 's/ $//')
check "vellumin-cli --emulate-fault = " "$program_faults"
[[ -n $program_faults ]] || { echo "FAIL: no fault names in vellumin-cli --help-faults"; failures=$((failures + 1)); }

# A serial is whatever a module's EEPROM says. Hostile ones are offered quoted for the shell, and
# completing them runs nothing.
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
no_pwned() {
    local found
    found=$(find "$work" -name 'pwned*')
    [[ -z $found ]] || fail "$1 ran a serial: $found"
}
if [[ -n $vusb ]]; then
    hostile=('$(touch${IFS}pwned)' '`touch${IFS}pwned2`' 'a;touch pwned3' $'K\x01')
    mkdir "$work/usb"
    flashes=()
    for i in "${!hostile[@]}"; do flashes+=("$work/usb/$i.bin"); done
    (
        export LD_LIBRARY_PATH=$vusb
        export VELLUMIN_VUSB_FLASH=$(IFS=:; echo "${flashes[*]}")
        export VELLUMIN_VUSB_SERIAL=$(IFS=:; echo "${hostile[*]}")
        check "vellumin-cli --serial = " \
            'K\\x01 \$\(touch\$\{IFS\}pwned\) \`touch\$\{IFS\}pwned2\` a\;touch\ pwned3'
        # What was typed of it already quoted, or not.
        check 'vellumin-cli --serial = \$' '\$\(touch\$\{IFS\}pwned\)'
        check 'vellumin-cli --serial = a;' 'a\;touch\ pwned3'
        no_pwned "completing --serial"

        # In an interactive bash: Tab inserts the one serial that matches, quoted; the shell then
        # reads back exactly the serial (printf stands in for the program).
        export VELLUMIN_VUSB_FLASH=${flashes[0]} VELLUMIN_VUSB_SERIAL=${hostile[0]}
        input="$work/pty.in"
        output="$work/pty.out"
        mkfifo "$input"
        : >"$output"
        # Waits until the terminal shows $1 (at most 20 s).
        shown() {
            local i
            for ((i = 0; i < 200; i++)); do
                grep -qF -- "$1" "$output" && return 0
                sleep 0.1
            done
            fail "the terminal never showed '$1':"
            cat -v "$output"
            return 1
        }
        TERM=dumb script -qfec "bash --norc --noprofile -i" /dev/null <"$input" >"$output" 2>&1 &
        shell=$!
        exec 3>"$input"
        # The prompt, which the line that sets it does not show.
        printf "PS1='RE''ADY> '; source %q\n" "$completion" >&3
        if shown 'READY> '; then
            printf 'vellumin-cli --serial=\t' >&3
            if shown 'pwned\)'; then
                # To the start of the line, and run it as printf's arguments.
                printf "\001printf '[%%s]\\\\n' \r" >&3
                shown '[--serial=$(touch${IFS}pwned)]'
            fi
        fi
        printf 'exit\n' >&3
        exec 3>&-
        wait "$shell"
        no_pwned "Tab in an interactive bash"
        exit "$failures"
    )
    failures=$((failures + $?))
fi

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
