# bash completion for vellumin-cli: commands, options, fault and timing names, .bit and HEX files
# for program and verify, and the serials and bus paths that `vellumin-cli list` prints.

# Runs `vellumin-cli list` with the emulator options already on the line, so that completing
# --serial on an emulated line offers the emulated modules. Prints column $1 (1: serial,
# 2: bus path), without the "-" of a module that has no serial. The serial column is the
# program's shown form (any byte outside printable ASCII, a space included, as \xNN), one word.
_vellumin_cli_modules() {
    local column=$1 w args=() i
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            --emulate | --emulate-fault | --emulate-timing)
                if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
                    args+=("$w=${COMP_WORDS[i + 2]}")
                    ((i += 2))
                else
                    args+=("$w")
                fi
                ;;
        esac
    done
    "${COMP_WORDS[0]}" "${args[@]}" list 2>/dev/null |
        awk -v c="$column" '$c != "-" { print $c }'
}

# Sets COMPREPLY to the words read from standard input, one a line, that begin with $1, each
# quoted for the shell (printf %q). The words are data - a serial number is whatever a module's
# EEPROM says - so they are compared as plain text and never expanded (no compgen -W, no
# unquoted $(...)). A prefix typed already quoted ("\$\(") matches the quoted word.
_vellumin_cli_reply() {
    local cur=$1 word quoted
    COMPREPLY=()
    while IFS= read -r word; do
        [[ -n $word ]] || continue
        printf -v quoted '%q' "$word"
        if [[ $word == "$cur"* || $quoted == "$cur"* ]]; then
            COMPREPLY+=("$quoted")
        fi
    done
}

# Sets COMPREPLY to the files that begin with $1, one word each whatever the name holds; bash
# quotes them on insertion (-o filenames).
_vellumin_cli_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_vellumin_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--serial=K": bash gives "--serial" "=" "K".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local commands="program write verify erase erase-sector blank-check read protect unprotect info
        list"
    local options="--help --version --help-faults --quiet --verbose --emulate --emulate-fault
        --emulate-timing --serial --bus-path --all --report --fast --sck --json --verify --offset
        --length --format --watch --count --stamp --stamp-counter --emulate-plugged"
    local faults="no-device open-denied bitmode-fails divisor-fails write-fails read-fails
        short-read no-reply extra-bytes unplug stuck-busy write-protected wp-pin-low no-flash overclock"
    local timings="typical max instant"

    case $prev in
        --emulate-fault)
            _vellumin_cli_reply "$cur" < <(printf '%s\n' $faults)
            return
            ;;
        --emulate-timing)
            _vellumin_cli_reply "$cur" < <(printf '%s\n' $timings)
            return
            ;;
        --serial)
            _vellumin_cli_reply "$cur" < <(_vellumin_cli_modules 1)
            return
            ;;
        --bus-path)
            _vellumin_cli_reply "$cur" < <(_vellumin_cli_modules 2)
            return
            ;;
        --format)
            _vellumin_cli_reply "$cur" < <(printf '%s\n' bit hex bin)
            return
            ;;
        --report | --stamp-counter | --emulate-plugged)
            _vellumin_cli_files "$cur"
            return
            ;;
        --emulate)
            # Its value is optional: only "--emulate=FILE" takes a file here.
            if [[ $cur == "" && ${COMP_WORDS[COMP_CWORD]} == "=" ]] ||
                [[ ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
                _vellumin_cli_files "$cur"
                return
            fi
            ;;
        --sck | --offset | --length | --count | --stamp)
            return
            ;;
    esac
    local command="" w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        [[ $w == "--" ]] && break
        case " $commands " in
            *" $w "*)
                command=$w
                break
                ;;
        esac
    done

    if [[ $cur == -* ]]; then
        _vellumin_cli_reply "$cur" < <(printf '%s\n' $options)
        return
    fi
    case $command in
        "")
            _vellumin_cli_reply "$cur" < <(printf '%s\n' $commands)
            ;;
        program | verify)
            compopt -o filenames 2>/dev/null
            local f
            COMPREPLY=()
            while IFS= read -r f; do
                case ${f,,} in
                    *.bit | *.mcs | *.hex) COMPREPLY+=("$f") ;;
                esac
            done < <(compgen -f -- "$cur")
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
            ;;
        write | read)
            _vellumin_cli_files "$cur"
            ;;
    esac
}

complete -F _vellumin_cli vellumin-cli
