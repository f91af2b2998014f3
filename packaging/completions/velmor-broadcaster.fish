# fish completion for velmor-broadcaster: commands and options as its help lists them; the
# values of --sink-name are the sinks the sound server has now.

function __velmor_broadcaster_sinks
    pactl list sinks short 2>/dev/null | string split -f2 \t
end

set -l commands connect list-sinks help
complete -c velmor-broadcaster -f
complete -c velmor-broadcaster -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Stream to the mixer'
complete -c velmor-broadcaster -n "not __fish_seen_subcommand_from $commands" -a list-sinks -d 'List the sinks'
complete -c velmor-broadcaster -n "not __fish_seen_subcommand_from $commands" -a help -d 'Help of a command'
complete -c velmor-broadcaster -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print version'
complete -c velmor-broadcaster -s h -l help -d 'Print help'
complete -c velmor-broadcaster -n '__fish_seen_subcommand_from help' -a "connect list-sinks"

set -l connect '__fish_seen_subcommand_from connect'
complete -c velmor-broadcaster -n $connect -l channels -x -d 'Number of mono channels'
complete -c velmor-broadcaster -n $connect -l name -x -d 'Sender name'
complete -c velmor-broadcaster -n $connect -l sink-name -x -a '(__velmor_broadcaster_sinks)' -d 'Null-sink name'
complete -c velmor-broadcaster -n $connect -l no-sink -d 'Skip creating the null-sink'
complete -c velmor-broadcaster -n $connect -l dscp -x \
    -a 'EF AF41 AF42 AF43 AF31 AF32 AF33 AF21 AF22 AF23 AF11 AF12 AF13 CS0 CS1 CS2 CS3 CS4 CS5 CS6 CS7 VA LE' \
    -d 'QoS marking'
complete -c velmor-broadcaster -n $connect -l metrics -x -d 'Serve Prometheus metrics on [HOST:]PORT'
complete -c velmor-broadcaster -n $connect -l silence-warn -x -d 'Warn after SECONDS of silence'
complete -c velmor-broadcaster -n $connect -s v -l verbose -d 'Per-second counters'
