# bash completion for vellumin-cli: its commands, options, fault, timing and format names, the
# files each command takes, and the serials and bus paths of the attached modules. Every list
# comes from the program itself (`vellumin-cli --complete-words=KIND`), none is kept here.

# The program's words of kind $1, one a line: their first column (see --complete-words).
_vellumin_cli_words() {
    "${COMP_WORDS[0]}" --complete-words="$1" 2>/dev/null | cut -f1
}

# The serials (or with $1 = bus-paths, the bus paths) of the modules that the program sees, with
# the emulator options already on the line, so that completing --serial on an emulated line
# offers the emulated modules. A serial is shown as `vellumin-cli list` shows it, one line each.
_vellumin_cli_modules() {
    local kind=$1 w args=() i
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
    "${COMP_WORDS[0]}" "${args[@]}" --complete-words="$kind" 2>/dev/null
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
# quotes them on insertion (-o filenames). With extensions after $1 (".bit .mcs"), only the files
# that end in one of them, in any case, and the folders.
_vellumin_cli_files() {
    local cur=$1 f e
    shift
    compopt -o filenames 2>/dev/null
    COMPREPLY=()
    if (($# == 0)); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    while IFS= read -r f; do
        for e in "$@"; do
            [[ ${f,,} == *"$e" ]] && COMPREPLY+=("$f")
        done
    done < <(compgen -f -- "$cur")
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
}

# Sets name and takes to the first two tab-separated columns of $1 (either may be empty).
_vellumin_cli_columns() {
    name=${1%%$'\t'*}
    takes=""
    if [[ $1 == *$'\t'* ]]; then
        takes=${1#*$'\t'}
        takes=${takes%%$'\t'*}
    fi
}

_vellumin_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" i w
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--serial=K": bash gives "--serial" "=" "K".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # The command on the line (the first word that names one) and what its argument takes.
    local command="" files="" line name takes names=() takings=() j
    while IFS= read -r line; do
        _vellumin_cli_columns "$line"
        names+=("$name")
        takings+=("$takes")
    done < <("${COMP_WORDS[0]}" --complete-words=commands 2>/dev/null)
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        [[ $w == "--" ]] && break
        for j in "${!names[@]}"; do
            if [[ $w == "${names[j]}" ]]; then
                command=$w
                files=${takings[j]}
            fi
        done
        [[ -n $command ]] && break
    done
    # The format that --format names on the line, if any.
    local format=""
    for ((i = 1; i < COMP_CWORD - 1; i++)); do
        if [[ ${COMP_WORDS[i]} == --format ]]; then
            format=${COMP_WORDS[i + 1]}
            [[ $format == "=" ]] && format=${COMP_WORDS[i + 2]}
        fi
    done
    local kind=options
    [[ -n $command ]] && kind=options:$command

    # The value of an option: what it takes, as the program names it.
    if [[ $prev == --* ]]; then
        local value=""
        while IFS= read -r line; do
            _vellumin_cli_columns "$line"
            [[ $name == "$prev" ]] && value=$takes
        done < <("${COMP_WORDS[0]}" --complete-words=options 2>/dev/null)
        case $value in
            FAULT)
                _vellumin_cli_reply "$cur" < <(_vellumin_cli_words faults)
                return
                ;;
            PROFILE)
                _vellumin_cli_reply "$cur" < <(_vellumin_cli_words timings)
                return
                ;;
            FORMAT)
                _vellumin_cli_reply "$cur" < <(_vellumin_cli_words formats)
                return
                ;;
            SERIAL)
                _vellumin_cli_reply "$cur" < <(_vellumin_cli_modules serials)
                return
                ;;
            PATH)
                _vellumin_cli_reply "$cur" < <(_vellumin_cli_modules bus-paths)
                return
                ;;
            \[=*)
                # A value that is optional: only "--emulate=FILE" takes a file here.
                if [[ ${COMP_WORDS[COMP_CWORD]} == "=" || ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
                    _vellumin_cli_files "$cur"
                    return
                fi
                ;;
            *FILE*)
                _vellumin_cli_files "$cur"
                return
                ;;
            ?*)
                # A number or an address.
                COMPREPLY=()
                return
                ;;
        esac
    fi

    if [[ $cur == -* ]]; then
        _vellumin_cli_reply "$cur" < <(_vellumin_cli_words "$kind")
        return
    fi
    if [[ -z $command ]]; then
        _vellumin_cli_reply "$cur" < <(_vellumin_cli_words commands)
        return
    fi
    # The files of the format that --format names; without it, a command that takes an image
    # offers the files of every format, one that takes any file every file.
    local extensions=() ext
    if [[ $files == image || ( $files == any && -n $format ) ]]; then
        while IFS= read -r line; do
            _vellumin_cli_columns "$line"
            [[ -z $format || ${format,,} == "$name" ]] || continue
            read -r -a ext <<<"$takes"
            extensions+=("${ext[@]}")
        done < <("${COMP_WORDS[0]}" --complete-words=formats 2>/dev/null)
    fi
    case $files in
        image | any) _vellumin_cli_files "$cur" "${extensions[@]}" ;;
        *) COMPREPLY=() ;;
    esac
}

complete -F _vellumin_cli vellumin-cli
