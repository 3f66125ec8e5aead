# fish completion for vellumin-cli: its commands, options, fault, timing and format names, the
# files each command takes, and the serials and bus paths of the attached modules. Every list
# comes from the program itself (`vellumin-cli --complete-words=KIND`), none is kept here.

# The program's words of kind $argv[1], one line each: WORD<TAB>...<TAB>HELP. They are the same
# for the whole session, so each kind is asked once (every option's condition asks them).
function __vellumin_cli_words -a kind
    set -l cache __vellumin_cli_words_(string replace -a -r -- '[^a-z]' _ $kind)
    if not set -q $cache
        command -q vellumin-cli; or return
        set -g $cache (command vellumin-cli --complete-words=$kind 2>/dev/null)
    end
    test (count $$cache) -gt 0; and printf '%s\n' $$cache
end

# The command on the line, if any.
function __vellumin_cli_command
    set -l commands (__vellumin_cli_words commands | string split -f1 \t)
    for word in (commandline -opc)[2..-1]
        test "$word" = --; and return 1
        if contains -- $word $commands
            echo $word
            return 0
        end
    end
    return 1
end

# The serials (or bus paths) of the modules that the program sees, with the emulator options of
# the line, so that an emulated line offers its modules.
function __vellumin_cli_modules -a kind
    set -l emu (commandline -opc | string match -- '--emulate*')
    command -q vellumin-cli; or return
    command vellumin-cli $emu --complete-words=$kind 2>/dev/null
end

# The files that the command's argument takes: of the format that --format names, or of every
# format for a command that takes an image; every file for one that takes any file.
function __vellumin_cli_files
    set -l command (__vellumin_cli_command); or return
    set -l takes (__vellumin_cli_words commands | string match -- "$command	*" | string split -f2 \t)
    test -n "$takes"; or return
    set -l format (commandline -opc | string replace -rf -- '^--format=(.*)' '$1')
    set -l extensions
    if test "$takes" = image; or test -n "$format"
        for line in (__vellumin_cli_words formats)
            set -l row (string split \t -- $line)
            if test -z "$format"; or test (string lower -- $format[-1]) = $row[1]
                set -a extensions (string split ' ' -- $row[2])
            end
        end
    end
    if test (count $extensions) -eq 0
        __fish_complete_path (commandline -ct)
        return
    end
    for file in (__fish_complete_path (commandline -ct) | string split -f1 \t)
        if string match -qr -- '/$' $file
            echo $file
        else if contains -- (string lower -- (string match -r -- '\.[^./]*$' $file)) $extensions
            echo $file
        end
    end
end

# Whether the option with the long name $argv[1] applies here: before a command, any option;
# after one, those that its help shows.
function __vellumin_cli_applies -a option
    set -l kind options
    set -l command (__vellumin_cli_command); and set kind options:$command
    __vellumin_cli_words $kind | string match -q -- "--$option	*"
end

complete -c vellumin-cli -f
for line in (__vellumin_cli_words commands)
    set -l row (string split \t -- $line)
    complete -c vellumin-cli -n "not __vellumin_cli_command" -a $row[1] -d $row[-1]
end
complete -c vellumin-cli -n __vellumin_cli_command -a '(__vellumin_cli_files)'

for line in (__vellumin_cli_words options)
    set -l row (string split \t -- $line)
    set -l name (string replace -- -- '' $row[1])
    set -l takes $row[2]
    set -l when "__vellumin_cli_applies $name"
    switch "$takes"
        case ''
            complete -c vellumin-cli -n $when -l $name -d $row[-1]
        case FAULT
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1] -a '(__vellumin_cli_words faults)'
        case PROFILE
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1] -a '(__vellumin_cli_words timings)'
        case FORMAT
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1] -a '(__vellumin_cli_words formats | string split -f1 \t)'
        case SERIAL
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1] -a '(__vellumin_cli_modules serials)'
        case PATH
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1] -a '(__vellumin_cli_modules bus-paths)'
        case '*FILE*'
            complete -c vellumin-cli -n $when -l $name -r -F -d $row[-1]
        case '*'
            complete -c vellumin-cli -n $when -l $name -x -d $row[-1]
    end
end
