#!/usr/bin/env bash
# The zsh and fish completions of vellumin-cli, asked as the shells ask them: zsh in an
# interactive session on a pseudo-terminal, where Tab inserts the reply into the line; fish
# through `complete -C`, which lists what Tab offers. The modules come from the virtual libusb,
# with serial numbers that a hostile EEPROM could hold.
#   completion_shells_test.sh zsh|fish VELLUMIN_CLI COMPLETION_FILE VUSB_DIR
set -uo pipefail
export LC_ALL=C
shell=$1
cli=$(realpath "$2")
completion=$(realpath "$3")
vusb=$(realpath "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/functions" "$work/files"
ln -s "$cli" "$work/bin/vellumin-cli"
cp "$completion" "$work/functions/"
export PATH="$work/bin:$PATH" LD_LIBRARY_PATH=$vusb
cd "$work/files" || exit 1
# Files of a kind the command does not take share their first letter with those it does.
touch top.bit tune.txt image.bin index.txt

failures=0
passes=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect() {
    if [[ $2 == "$3" ]]; then
        passes=$((passes + 1))
    else
        fail "$1: got '$2', expected '$3'"
    fi
}

# The list shows a control character as \xNN, and so does the completion.
hostile=('$(touch${IFS}pwned)' '`touch${IFS}pwned2`' 'a;touch pwned3' $'K\x01')

case $shell in
    zsh)
        # Each case is a line typed with Tab at its end; the reply is inserted, and the line is
        # then run as printf's arguments (Ctrl-A, "printf '[%s]\n' ", Enter), so that what the
        # shell reads back from the inserted text is shown word by word. Keys typed ahead wait
        # for the completion before them.
        lines=("vellumin-cli blank" "vellumin-cli --emulate --emulate-fault=wp"
            "vellumin-cli erase --verb" "vellumin-cli program t" "vellumin-cli --format=bin verify i")
        wanted=("[blank-check]" "[--emulate-fault=wp-pin-low]" "[--verbose]" "[top.bit]"
            "[image.bin]")
        input="export VELLUMIN_VUSB_FLASH=${work@Q}/usb.bin
bindkey -e; fpath=(${work@Q}/functions \$fpath); autoload -Uz compinit; compinit -u
"
        for i in "${!lines[@]}"; do
            input+="${lines[i]}"$'\t\001'"printf '[%s]\n' "$'\r'
        done
        for serial in "${hostile[@]}"; do
            input+="export VELLUMIN_VUSB_SERIAL=${serial@Q}"$'\n'
            input+="vellumin-cli --serial="$'\t\001'"printf '[%s]\n' "$'\r'
            wanted+=("[--serial=${serial//$'\x01'/\\x01}]")
        done
        input+=$'exit\n'
        output=$(printf '%s' "$input" |
            TERM=dumb timeout 60 script -qfec "zsh -f -i" /dev/null | tr -d '\r')
        for want in "${wanted[@]}"; do
            if grep -qxF -- "$want" <<<"$output"; then
                passes=$((passes + 1))
            else
                fail "zsh never printed '$want'"
            fi
        done
        ((failures == 0)) || printf '%s\n' "$output" | cat -v
        ;;
    fish)
        # What Tab offers for the line $1, the candidates alone, sorted, space-separated.
        offered() {
            fish --no-config -c "source ${completion@Q}; complete -C ${1@Q}" |
                cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'
        }
        expect "commands" "$(offered "vellumin-cli blank")" "blank-check"
        expect "faults" "$(offered "vellumin-cli --emulate --emulate-fault=wp")" \
            "--emulate-fault=wp-pin-low"
        expect "options of a command" "$(offered "vellumin-cli erase --verb")" "--verbose"
        expect "image files" "$(offered "vellumin-cli program t")" "top.bit"
        expect "files of --format" "$(offered "vellumin-cli --format=bin verify i")" "image.bin"
        VELLUMIN_VUSB_FLASH=$work/a.bin:$work/b.bin:$work/c.bin:$work/d.bin
        VELLUMIN_VUSB_SERIAL=$(IFS=:; echo "${hostile[*]}")
        export VELLUMIN_VUSB_FLASH VELLUMIN_VUSB_SERIAL
        expected=()
        for serial in "${hostile[@]}"; do
            expected+=("--serial=${serial//$'\x01'/\\x01}")
        done
        expect "serials" "$(offered "vellumin-cli --serial=")" \
            "$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ' | sed 's/ $//')"
        ;;
    *)
        fail "no such shell: $shell"
        ;;
esac

found=$(find "$work" -name 'pwned*')
[[ -z $found ]] || fail "completing ran a serial: $found"
echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
