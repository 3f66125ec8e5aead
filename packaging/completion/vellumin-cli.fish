# fish completion for vellumin-cli: commands, options, fault and timing names, .bit files for
# program and verify, and the serials and bus paths that `vellumin-cli list` prints.

set -l commands program write verify erase erase-sector blank-check read protect unprotect info list

function __vellumin_cli_modules -a column
    set -l emu (commandline -opc | string match -- '--emulate*')
    vellumin-cli $emu list 2>/dev/null | awk -v c=$column '$c != "-" { print $c }'
end

complete -c vellumin-cli -f
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a program -d 'Program the flash from a .bit, HEX or raw file'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a write -d 'Write a file at --offset, keeping the rest'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Compare the flash with a .bit file'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a erase -d 'Erase the whole flash'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a erase-sector -d 'Erase the first sector'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a blank-check -d 'Check that every byte is 0xFF'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a read -d 'Save the whole flash (or a range) to a file'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a protect -d 'Protect the whole flash'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a unprotect -d 'Clear the write protection'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a info -d 'Show the JEDEC ID and status'
complete -c vellumin-cli -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the attached modules'

complete -c vellumin-cli -n "__fish_seen_subcommand_from program verify" -a '(__fish_complete_suffix .bit)'
complete -c vellumin-cli -n "__fish_seen_subcommand_from write read" -F

complete -c vellumin-cli -s h -l help -d 'Show the help'
complete -c vellumin-cli -s V -l version -d 'Show the version'
complete -c vellumin-cli -l help-faults -d 'List the faults of --emulate-fault'
complete -c vellumin-cli -s q -l quiet -d 'Print only what the command is for'
complete -c vellumin-cli -s v -l verbose -d 'Tell the module, the SCK and each step'
complete -c vellumin-cli -l emulate -F -d 'Use the emulated module'
complete -c vellumin-cli -l emulate-fault -x -d 'Inject a fault' -a 'no-device open-denied busy bitmode-fails divisor-fails write-fails read-fails short-read no-reply extra-bytes unplug stuck-busy never-finishes ignores-erase drops-byte write-protected wp-pin-low no-flash overclock'
complete -c vellumin-cli -l emulate-timing -x -d 'Busy times of the emulated flash' -a 'typical max instant'
complete -c vellumin-cli -l serial -x -d 'The module with this serial' -a '(__vellumin_cli_modules 1)'
complete -c vellumin-cli -l bus-path -x -d 'The module at this bus path' -a '(__vellumin_cli_modules 2)'
complete -c vellumin-cli -l all -d 'Every attached module'
complete -c vellumin-cli -l report -r -F -d 'Append a JSON line per module'
complete -c vellumin-cli -l fast -d 'Drive the flash at its own pace'
complete -c vellumin-cli -l sck -x -d 'SCK for --fast in Hz'
complete -c vellumin-cli -l json -d 'Print JSON (list, info)'
complete -c vellumin-cli -n "__fish_seen_subcommand_from program" -l verify -d 'Verify right after programming'
complete -c vellumin-cli -l offset -x -d 'Flash address (decimal or 0x-hex)'
complete -c vellumin-cli -l length -x -d 'Bytes from --offset'
complete -c vellumin-cli -l format -x -d "The file's format" -a 'bit hex bin'
complete -c vellumin-cli -l watch -d 'Program each board as it is plugged in'
complete -c vellumin-cli -l count -x -d 'With --watch: end after N boards'
complete -c vellumin-cli -l stamp -x -d 'Board stamp address'
complete -c vellumin-cli -l stamp-counter -r -F -d 'The board counter file'
complete -c vellumin-cli -l emulate-plugged -r -F -d 'The plug file of an emulated line'
