# bash completion for vellumin-cli: commands, options, fault and timing names, .bit and HEX files
# for program and verify, and the serials and bus paths that `vellumin-cli list` prints.

# Runs `vellumin-cli list` with the emulator options already on the line, so that completing
# --serial on an emulated line offers the emulated modules. Prints column $1 (1: serial,
# 2: bus path), without the "-" of a module that has no serial.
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
    local faults="no-device open-denied busy bitmode-fails divisor-fails write-fails read-fails
        short-read no-reply extra-bytes unplug stuck-busy never-finishes ignores-erase drops-byte
        write-protected wp-pin-low no-flash overclock"
    local timings="typical max instant"

    case $prev in
        --emulate-fault)
            COMPREPLY=($(compgen -W "$faults" -- "$cur"))
            return
            ;;
        --emulate-timing)
            COMPREPLY=($(compgen -W "$timings" -- "$cur"))
            return
            ;;
        --serial)
            COMPREPLY=($(compgen -W "$(_vellumin_cli_modules 1)" -- "$cur"))
            return
            ;;
        --bus-path)
            COMPREPLY=($(compgen -W "$(_vellumin_cli_modules 2)" -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "bit hex bin" -- "$cur"))
            return
            ;;
        --report | --stamp-counter | --emulate-plugged)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --emulate)
            # Its value is optional: only "--emulate=FILE" takes a file here.
            if [[ $cur == "" && ${COMP_WORDS[COMP_CWORD]} == "=" ]] ||
                [[ ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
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
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        "")
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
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
            COMPREPLY+=($(compgen -d -- "$cur"))
            ;;
        write | read)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
    esac
}

complete -F _vellumin_cli vellumin-cli
