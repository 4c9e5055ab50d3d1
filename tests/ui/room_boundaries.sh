#!/bin/sh
# The window program's rooms talk to each other only through the shell: no room includes another
# room's header, calls a function that another room's header declares or touches another room's
# state in App, and neither do the shared pieces below them. Prints each crossing and fails when
# there is one.
set -u
ui="$1/app/ui"
rooms="send chats search export library placement"
shared="common transcript dialogs settings style"
status=0

# The member of App that holds a room's state.
state_of() {
    case "$1" in
        export) echo exporting ;;
        *) echo "$1" ;;
    esac
}

# The functions a room's header declares for App, as one alternation: its entry points.
entry_points() {
    sed -n 's/^[A-Za-z_][A-Za-z0-9_:<>, ]*[ *&]\([a-z_][a-z0-9_]*\)(\(const \)\{0,1\}App&.*/\1/p' "$ui/$1/$1.h" |
        paste -sd '|' -
}

for room in $rooms; do
    # Every source of the other rooms and of the shared pieces.
    files=""
    for folder in $rooms $shared; do
        [ "$folder" = "$room" ] && continue
        files="$files $(ls "$ui/$folder"/*.cpp "$ui/$folder"/*.h 2> /dev/null)"
    done
    # shellcheck disable=SC2086
    found=$(grep -nE "#include \"app/ui/$room/|app_?(\.|->)$(state_of "$room")\.|(^|[^a-z0-9_.>])($(entry_points "$room"))\(" $files |
        grep -vE '^[^:]*:[0-9]+: *//')
    if [ -n "$found" ]; then
        echo "$found"
        echo "These reach into the room $room." >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "No room reaches into another."
exit $status
