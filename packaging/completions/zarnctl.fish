# fish completion for zarnctl. Global options come before the command, as zarnctl only
# accepts them there.

set -l commands import sync servers select connect disconnect status diagnostics watch wait exclude excluded help

complete -c zarnctl -f
complete -c zarnctl -s h -l help -d 'Print help'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -l state-dir -x -a '(__fish_complete_directories)' -d 'State directory'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -l socket -r -F -d 'Socket of zarnd'

complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a import -d 'Import a tt:// access link'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Fetch and merge the server catalog'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a servers -d 'List the stored servers'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a select -d 'Make server INDEX the active one'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Bring the tunnel up'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a disconnect -d 'Bring the tunnel down'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a status -d 'The live connection status'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a diagnostics -d 'Paths, presence checks and process state'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Print the status now and at every change'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a wait -d 'Wait until the connection is in STATE'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a exclude -d 'Run CMD outside the VPN, or move process PID there'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a excluded -d 'List the apps outside the VPN now running'
complete -c zarnctl -n "not __fish_seen_subcommand_from $commands" -a help -d 'The list of commands'

complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l mode -x -a 'fastest stable secure manual' -d 'How the server is chosen'
complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l anti-dpi -d 'Ask for anti-DPI'
complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l smart-routing -d 'Ask for smart routing (always on)'
complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l protocol -x -a 'http2 quic' -d "Transport instead of the server's own"
complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l kill-switch -d 'Block traffic outside the tunnel until disconnect'
complete -c zarnctl -n "__fish_seen_subcommand_from connect" -l reconnect -d 'Start the tunnel client again when it ends by itself'

complete -c zarnctl -n "__fish_seen_subcommand_from watch" -l json-lines -d 'One compact JSON line per change'
complete -c zarnctl -n "__fish_seen_subcommand_from wait" -l timeout -x -d 'Give up after this long (exit status 1)'
complete -c zarnctl -n "__fish_seen_subcommand_from wait" -a 'connected disconnected connecting' -d 'State'

# After "--", the words are a command line of their own.
complete -c zarnctl -n "__fish_seen_subcommand_from exclude; and not contains -- -- (commandline -opc)" -l pid -x -d 'Move this running process instead'
complete -c zarnctl -n "__fish_seen_subcommand_from exclude; and contains -- -- (commandline -opc)" -x -a '(__fish_complete_subcommand --fcs-skip=2 --state-dir --socket)'
