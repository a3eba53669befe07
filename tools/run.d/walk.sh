#!/usr/bin/env bash
# The road a user walks to broadcast, walked by ./tools/run.sh when the program's window cannot be
# seen: the start screen's "Start a broadcast", the title screen with "Live" and its default title,
# Done, then Start on the main screen; it ends once the broadcast plays at PLAY_URL. It clicks with
# real X events where the UI driver says each button stands, and keeps a picture of each step and
# a frame of what plays at the end.
#
#   walk.sh DRIVER_SOCKET X11_INPUT DISPLAY PLAY_URL PICTURES_FOLDER
#
# It reports each step as it reaches it. Exit status 0 when the broadcast plays, 1 when a step did
# not come within its minute.
set -uo pipefail
socket=$1 x11_input=$2 display=$3 play_url=$4 pictures=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's Python rather than a version manager's shim, which costs half a second a call.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
client=("$python" "$here/../ui-driver/ui_driver_client.py" "$socket")
mkdir -p "$pictures"

say() { printf 'run.sh: walk: %s\n' "$*"; }
fail() {
    printf 'run.sh: the walk stopped: %s (the pictures so far are in %s)\n' "$*" "$pictures" >&2
    exit 1
}

widget_text() {
    "${client[@]}" widget "$1" 2>/dev/null |
        "$python" -c 'import json, sys; w = json.load(sys.stdin).get("widget") or {}; print(w.get("text") or "")'
}

shows_text() { [ "$(widget_text "$1")" = "$2" ]; }

# Runs the command until it succeeds, a minute at most by the clock, however slowly each try is
# answered.
within_a_minute() {
    local deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

step=0
picture() {
    step=$((step + 1))
    "${client[@]}" screenshot -o "$pictures/$step-$1.png" >/dev/null 2>&1 || true
}

click() {
    "${client[@]}" wait "$1" --timeout 60 >/dev/null || fail "no \"$1\" on the screen within 60 s"
    local at
    at=$("${client[@]}" center "$1") || fail "\"$1\" has no place on the screen"
    # shellcheck disable=SC2086
    DISPLAY=$display "$x11_input" click $at || fail "no click reached the display $display"
}

# The driver's socket appears once the program's event loop runs.
within_a_minute test -S "$socket" || fail "the program's UI driver did not start within 60 s"

"${client[@]}" wait startABroadcastButton --timeout 60 >/dev/null || fail "the start screen did not come"
picture start-screen
say "the start screen: \"Start a broadcast\""
click startABroadcastButton
"${client[@]}" wait titleField --timeout 60 >/dev/null || fail "the title screen did not come"
within_a_minute shows_text channelPopUpButton Live || fail "the title screen's channel is \"$(widget_text channelPopUpButton)\", not \"Live\""
title=$(widget_text titleField)
[ -n "$title" ] || fail "the title screen has no default title"
picture title-screen
say "the title screen: \"Live\", \"$title\", Done"
click doneButton
within_a_minute shows_text mainLabel "Ready to broadcast" || fail "the main screen is not ready to broadcast: \"$(widget_text mainLabel)\""
picture ready
say "the main screen: Start"
click broadcastRecordButton

# Broadcasting once nginx plays it.
plays() {
    timeout 10 ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv=p=0 "$play_url" 2>/dev/null |
        grep -qx h264
}
if ! within_a_minute plays; then
    picture not-broadcasting
    fail "nothing played at $play_url within a minute of Start"
fi
picture broadcasting
# What the broadcast shows, as a viewer of "Live" sees it, kept before the walk says it is done.
step=$((step + 1))
frame=$pictures/$step-live.png
timeout 20 ffmpeg -v error -y -rw_timeout 5000000 -i "$play_url" -frames:v 1 "$frame" </dev/null >/dev/null 2>&1 || frame=
say "broadcasting \"$title\" on \"Live\": it plays at $play_url"
if [ -n "$frame" ]; then
    say "a frame of \"Live\": $frame"
else
    say "no frame of \"Live\" could be read (ffmpeg -i $play_url -frames:v 1 live.png)"
fi
