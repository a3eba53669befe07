#!/usr/bin/env bash
# Builds the broadcaster, installs it into the build folder and runs it against local stand-ins on
# loopback, from the defaults in tools/run.d/:
#   - the fake streaming service over HTTPS with its own test CA (REST API, web login, event log,
#     content host offering no update, the crash kit's services) and its RTMP ingest, which
#     answers the record commands: channels "Live" and "Recordings", both of which broadcast and
#     record; what is published on "Live" the fake relays to nginx;
#   - nginx with its RTMP module: where players watch "Live", relaying whatever the fake hands it
#     under one fixed name that ffplay opens;
#   - a private PulseAudio whose default source is a tone;
#   - the user's X display, or an Xvfb of the script's own when there is none.
# The program runs as the script's child in a process group of its own, with its own HOME and XDG
# folders under the build; the test account's token is stored before its first start, so it signs
# in at once. Its whole output goes to run/logs/tessarine.log; the terminal shows the script's lines,
# the program's warnings and errors, and the fake's relay to nginx losing it, falling behind or
# getting it back. Ctrl-C or SIGTERM to the script ends the program as SIGTERM
# does; then every stand-in stops. One run per run folder: a second start of a folder in use stops
# at once, before it builds or touches anything.
# Whatever the environment refuses (a display that does not answer, an --ingest that is no RTMP
# URL, a run folder that cannot be written, a port taken, a stand-in that is missing or ends while
# starting) is said in one "run.sh:" sentence with what to do, before anything is started where it
# can be; a step that fails otherwise is named by the net below (the ERR trap).
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
    cat <<'EOF'
usage: tools/run.sh [options] [-- program arguments]
An option's value follows it as the next argument or after "=" (--ingest=URL).
  --no-build           run the build as it is (no dependency check, no build)
  --display DISPLAY    the X display to show the program on (default: $DISPLAY, else a private Xvfb);
                       one that does not answer is refused before anything starts
  --pulse-server S     the sound server the program uses (default: a private PulseAudio with a tone)
  --ingest URL         the RTMP URL of channel "Live": rtmp:// with a host and an application,
                       published to directly (default: the fake's ingest, which answers the
                       record commands and hands the broadcast on to the script's own nginx)
  --fresh              forget the program's stored state (sign-in, preferences) before starting
  --signed-out         start at the web login (the stored account is forgotten, as by a logout)
  --build-dir DIR      the build folder (default: $BUILD_DIR, else build); configured only when it
                       is not yet, or again when packages were just installed (the build re-runs
                       CMake by itself when a CMake file changed)
  -h, --help           this text
Addresses, ports and the account are in tools/run.d/defaults.sh; RUN_* variables override them.
EOF
}

say() { printf 'run.sh: %s\n' "$*"; }
fail() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }
# The reason at the end of a tool's first error line ("mkdir: cannot create directory 'x': Not a
# directory" gives "Not a directory").
reason() {
    local text=${1%%$'\n'*}
    printf '%s' "${text##*: }"
}
# How the script's lines quote what the caller gave (one_line) and an --ingest URL (shown_url):
# tools/run.d/url_text.sh, which the script's test reads too.
# shellcheck source=run.d/url_text.sh
source tools/run.d/url_text.sh

# The net under the checks below: a command that fails where no check speaks is named in one
# sentence (its own message, if any, above it), never as bash's "line N:". Only the script itself
# speaks: a subshell that fails just ends, and the command that ran it is named.
logs=
on_error() {
    local status=$1 command=$2
    [ "$BASHPID" = "$$" ] || exit "$status"
    trap - ERR
    printf 'run.sh: the step "%s" failed with status %s: see the lines above%s, and tools/run.d/README.md for what each step needs\n' \
        "$command" "$status" "${logs:+ and the logs in $logs}" >&2
    exit "$status"
}
trap 'on_error $? "$BASH_COMMAND"' ERR

build=${BUILD_DIR:-build}
do_build=1
display=${DISPLAY:-}
display_by_option=0
pulse_server=
ingest=
fresh=0
signed_out=0
program_args=()
value_of() {
    [ $# -ge 2 ] && [ -n "$2" ] || { printf 'run.sh: %s needs a value (see --help)\n' "$1" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
    # --option=value, as most command-line programs take it, is --option value.
    if [[ $1 == --?*=* ]]; then
        case "${1%%=*}" in
            --display|--pulse-server|--ingest|--build-dir)
                option=${1%%=*} value=${1#*=}
                shift
                set -- "$option" "$value" "$@" ;;
            --no-build|--fresh|--signed-out|--help)
                printf 'run.sh: %s takes no value (see --help)\n' "${1%%=*}" >&2
                exit 2 ;;
        esac
    fi
    case "$1" in
        --no-build) do_build=0 ;;
        --display) value_of "$@"; display=$2; display_by_option=1; shift ;;
        --pulse-server) value_of "$@"; pulse_server=$2; shift ;;
        --ingest) value_of "$@"; ingest=$2; shift ;;
        --fresh) fresh=1 ;;
        --signed-out) signed_out=1 ;;
        --build-dir) value_of "$@"; build=$2; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; program_args=("$@"); break ;;
        # One sentence, as the other refusals: the whole usage would push the mistake off the
        # screen. Quoted without what follows its "=": a mistyped --ingest=URL may carry a password.
        *) printf 'run.sh: unknown option "%s": ./tools/run.sh --help lists the options (the program'"'"'s own arguments go after --)\n' \
               "$(one_line "${1%%=*}")" >&2
           exit 2 ;;
    esac
    shift
done

# shellcheck source=run.d/defaults.sh
source tools/run.d/defaults.sh

# Debian's Python (a dependency) rather than a version manager's shim first in PATH, which starts a
# shell and the manager at every call: half a second each, several seconds on a busy machine.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# ---- "Live"'s ingest from the caller, taken by the program's own rule (BCParseRtmpUrl in
# HVFramework/HVBroadcaster/Classes/Broadcast/; the table tests/data/ingest_urls.tsv holds the
# cases both are tested on): "rtmp://" host [":" port] "/" application, no control character
# anywhere. The host is an IPv6 address in brackets, an IPv4 address when it is only digits and
# dots (no name is: no top-level domain is all digits), else a name of letters, digits, ".", "-"
# and "_" that the resolver judges (names from /etc/hosts or a private DNS may hold "_"); the port
# is a number from 1 to 65535; the application is whatever follows the host's "/", not empty. The
# program speaks no RTMP over TLS: an rtmps:// URL is refused with that reason. One more condition
# is the run's own: the URL goes into the fake service's script, JSON, so it is UTF-8 text. Refused
# before anything is built or started.
ingest_problem() {
    local LC_ALL=C
    local url=$1 rest authority host port="" application
    [[ $url != *[[:cntrl:]]* ]] || { echo "it holds a control character"; return; }
    case "$url" in
        rtmp://*) ;;
        rtmps://*) echo "the program speaks plain RTMP only, not RTMP over TLS"; return ;;
        *) echo "not an rtmp:// URL"; return ;;
    esac
    printf '%s' "$url" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
        { echo "it is not UTF-8 text, which the service's channel list (JSON) cannot carry"; return; }
    rest=${url#rtmp://}
    authority=${rest%%/*}
    [ -n "$authority" ] || { echo "it has no host"; return; }
    application=${rest#"$authority"}
    application=${application#/}
    [ -n "$application" ] || { echo "it has no application after its host"; return; }
    case "$authority" in
        *@*) echo "it names a user, which an RTMP ingest URL does not"; return ;;
    esac
    # A "/" or "?" typed in a password ends the authority early, and what follows would be read
    # as the host or port and quoted in the reason; a URL with a user part by the wider rule above
    # is refused as naming a user, never by a piece of its password.
    local problem
    problem=$(ingest_host_problem "$authority")
    if [ -n "$problem" ]; then
        [ "$(without_user_part "$url")" = "$url" ] || problem="it names a user, which an RTMP ingest URL does not"
        echo "$problem"
    fi
}
# What it quotes of the host or port has its query's values masked: a "?" typed before the
# application ("rtmp://host?password=x/live") ends up there.
ingest_host_problem() {
    local LC_ALL=C
    local authority=$1 host port=""
    if [[ $authority == \[* ]]; then
        [[ $authority == *]* ]] || { echo "its [IPv6] host is not closed"; return; }
        host=${authority%%]*}
        host=${host#[}
        port=${authority#*]}
        [ -z "$port" ] || [[ $port == :* ]] || { echo "it has more after its [IPv6] host than a port"; return; }
        [ -n "$host" ] && "$python" -c 'import socket, sys; socket.inet_pton(socket.AF_INET6, sys.argv[1])' "$host" 2>/dev/null ||
            { echo "[$(query_masked "$host")] is not an IPv6 address"; return; }
    else
        host=${authority%%:*}
        port=${authority#"$host"}
        [[ ${port#:} != *:* ]] || { echo "its host has more than one \":\", as an IPv6 address without its [brackets]"; return; }
        [ -n "$host" ] || { echo "it has no host"; return; }
        [[ $host =~ ^[A-Za-z0-9._-]+$ ]] || { echo "$(query_masked "$host") is not a host name or an address"; return; }
        if [[ $host =~ ^[0-9.]+$ ]] && ! [[ $host =~ ^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$ ]]; then
            echo "$(query_masked "$host") is not an IPv4 address"
            return
        fi
    fi
    if [ -n "$port" ]; then
        port=${port#:}
        [[ $port =~ ^[0-9]{1,5}$ ]] && [ "$((10#$port))" -ge 1 ] && [ "$((10#$port))" -le 65535 ] ||
            { echo "its port $(query_masked "${port:-(empty)}") is not one from 1 to 65535"; return; }
    fi
}
if [ -n "$ingest" ]; then
    why=$(ingest_problem "$ingest")
    shown=$(shown_url "$ingest"; printf x)
    [ -z "$why" ] || fail "--ingest \"$(one_line "${shown%x}")\" is refused ($why): give an rtmp:// URL with a host and an application, e.g. rtmp://127.0.0.1:1935/live"
fi

# ---- The caller's display answers, or nothing is built or started: a program that cannot open its
# display ends at once, after every stand-in has started for nothing. x11-utils (tools/deps) has
# xdpyinfo; without it, xset or Xlib itself.
display_answers() {
    if command -v xdpyinfo >/dev/null; then
        timeout 10 xdpyinfo -display "$1" >/dev/null 2>&1
    elif command -v xset >/dev/null; then
        timeout 10 xset -display "$1" q >/dev/null 2>&1
    else
        timeout 10 "$python" -c 'import ctypes, ctypes.util, sys
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
sys.exit(0 if x11.XOpenDisplay(sys.argv[1].encode()) else 1)' "$1" >/dev/null 2>&1
    fi
}
if [ -n "$display" ] && ! display_answers "$display"; then
    if [ "$display_by_option" = 1 ]; then
        fail "cannot open the X display $display given by --display: give one that answers, or leave --display out (and DISPLAY unset) for an Xvfb of the script's own"
    fi
    fail "cannot open the X display $display named by \$DISPLAY: give one that answers with --display, or unset DISPLAY for an Xvfb of the script's own"
fi

# Each ADDRESS PORT VARIABLES triple can be listened on, else the first that cannot is said (one
# Python for all: each start of one costs a few tenths of a second on a busy machine).
require_free() {
    local why
    why=$("$python" -c 'import errno, socket, sys
for address, text, variables in zip(*[iter(sys.argv[1:])] * 3):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        port = int(text)
        if not 1 <= port <= 65535:
            raise ValueError
        s.bind((address, port))
    except ValueError:
        sys.exit(f"cannot listen on {address}:{text} (the port is not a number from 1 to 65535): set {variables}")
    except OSError as error:
        why = "taken, by another run?" if error.errno == errno.EADDRINUSE else error.strerror or str(error)
        sys.exit(f"cannot listen on {address}:{text} ({why}): set {variables}")
    s.close()' "$@" 2>&1) || fail "$why (see tools/run.d/defaults.sh)"
}

# ---- One run per run folder, checked before anything is built, removed or started: a second start
# of a folder in use would delete the running program's logs, copy the bundle again under it and
# take its sound server's socket away. Every process started here inherits the lock, so the folder
# stays taken while anything of its run is left.
build=$(realpath -ms "$build")
run=$(realpath -ms "${RUN_DIR:-$build/run}")
run_folder_hint="set RUN_DIR (or --build-dir) to a folder that can be written"
why=$(mkdir -p "$run" 2>&1) || fail "cannot make the run folder $run ($(reason "$why")): $run_folder_hint"
why=$({ : >>"$run/run.lock"; } 2>&1) || fail "cannot write the run folder's lock $run/run.lock ($(reason "$why")): $run_folder_hint"
exec {run_lock}>>"$run/run.lock"
beside_hint="a run beside it needs its own RUN_DIR, RUN_FAKE_ADDRESS and RUN_NGINX_ADDRESS (see tools/run.d/defaults.sh)"
if ! flock -n "$run_lock"; then
    # The holder's process id, and once it ends, "ending" and the time (seconds since the epoch)
    # by which everything it started has ended (mark_ending below).
    read -r holder state until_time _ <"$run/run.lock" 2>/dev/null || true
    [[ ${holder:-} =~ ^[0-9]+$ ]] || holder=
    if [ "${state:-}" = ending ] && [[ ${until_time:-} =~ ^[0-9]+$ ]]; then
        left=$((until_time - $(date +%s)))
        if [ "$left" -gt 0 ]; then
            fail "the last run of $run is still ending${holder:+ (pid $holder)}: its program and stand-ins are stopped within $left s at most; start again then ($beside_hint)"
        fi
        fail "the last run of $run is still ending${holder:+ (pid $holder)}, past the bound it gave itself: a process it started still holds $run/run.lock (fuser -v $run/run.lock names it); $beside_hint"
    fi
    fail "$run is taken (another run${holder:+, pid $holder}): $beside_hint"
fi
echo "$$" >"$run/run.lock"
# Another run's stand-ins on these addresses: said now, not after a build.
addresses=()
if [ -z "$ingest" ]; then
    addresses+=("$RUN_NGINX_ADDRESS" "$RUN_NGINX_PORT" "RUN_NGINX_ADDRESS or RUN_NGINX_PORT")
fi
addresses+=("$RUN_FAKE_ADDRESS" "$RUN_FAKE_HTTPS_PORT" "RUN_FAKE_ADDRESS or RUN_FAKE_HTTPS_PORT")
addresses+=("$RUN_FAKE_ADDRESS" "$RUN_FAKE_RTMP_PORT" "RUN_FAKE_ADDRESS or RUN_FAKE_RTMP_PORT")
require_free "${addresses[@]}"

# ---- Build: the packages (one query when all are there), a configure only of a folder not
# configured yet or when packages were just installed (the build re-runs CMake by itself when a
# CMake file changed, and keeps the options tools/test.sh configured it with; but a component CMake
# did not find stays off until it looks again), then the build, which does nothing when nothing
# changed.
if [ "$do_build" = 1 ]; then
    why=$(mkdir -p "$build" 2>&1) || fail "cannot make the build folder $build ($(reason "$why")): give one that can be written with --build-dir"
    [ -w "$build" ] || fail "cannot write in the build folder $build: give one that can be written with --build-dir, or run its build as it is with --no-build"
    installed_report=$run/installed-packages
    bash tools/install-deps.sh --report "$installed_report" ||
        fail "the packages the build and the run need could not be installed (see above): run tools/install-deps.sh as root, or install them by hand"
    installed=$(tr '\n' ' ' <"$installed_report")
    rm -f "$installed_report"
    if [ ! -e "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build" -G Ninja >/dev/null ||
            fail "the configure of $build failed (see above): fix what CMake says and start again"
    elif [ -n "$installed" ] || { [ ! -e "$build/build.ninja" ] && [ ! -e "$build/Makefile" ]; }; then
        # Packages just installed (what CMake did not find before, it looks for again), or a
        # configure that stopped half-way: done again with the generator and options it has.
        [ -z "$installed" ] || say "configuring $build again: packages were installed (${installed% })"
        cmake -S . -B "$build" >/dev/null ||
            fail "the configure of $build failed (see above): fix what CMake says, or remove $build/CMakeCache.txt to configure anew"
    fi
    cmake --build "$build" -j "$(nproc)" ||
        fail "the build failed (see above): fix what it says, or run the build as it is with --no-build"
fi
for needed in "$build/Tessarine.app/Contents/MacOS/Tessarine" "$build/tools/run-setup/tessarine-run-setup"; do
    [ -x "$needed" ] || fail "$needed is missing: build first (without --no-build)"
done
# What is started below: said at once when missing, not as "command not found" in a log.
needed_commands=(setsid flock)
[ -n "$display" ] || needed_commands+=(Xvfb)
[ -n "$pulse_server" ] || needed_commands+=(pulseaudio pactl)
[ -n "$ingest" ] || needed_commands+=(nginx)
for command in "${needed_commands[@]}"; do
    command -v "$command" >/dev/null ||
        fail "$command is missing, and the run needs it: run tools/install-deps.sh as root (the packages are in tools/deps/)"
done
if [ -z "$ingest" ] && [ ! -e /usr/lib/nginx/modules/ngx_rtmp_module.so ]; then
    fail "nginx's RTMP module (/usr/lib/nginx/modules/ngx_rtmp_module.so) is missing: run tools/install-deps.sh as root, or give an RTMP server of your own with --ingest"
fi

logs=$run/logs
rm -rf "$logs"
mkdir -p "$logs"

# ---- Stopping: every process started here is remembered and stopped at exit, the program first
# (SIGTERM; it ends within its ending's deadline, 15 s, so SIGKILL comes only after
# program_stop_seconds), then the stand-ins together (SIGKILL after standin_stop_seconds).
pids=()
program_pid=
walk_pid=
program_stop_seconds=16
standin_stop_seconds=5
# Ends the processes given: SIGTERM, and SIGKILL to those left after $1 seconds.
stop_pids() {
    local seconds=$1 pid left
    shift
    for pid in "$@"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq $((seconds * 10))); do
        left=0
        for pid in "$@"; do
            ! kill -0 "$pid" 2>/dev/null || left=1
        done
        [ "$left" = 1 ] || return 0
        sleep 0.1
    done
    for pid in "$@"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
# The run is ending: its lock says so, with the time by which everything it started has ended, so
# that a start of the same folder meanwhile says that rather than "taken".
mark_ending() {
    echo "$$ ending $(($(date +%s) + $1 + 1))" >"$run/run.lock" 2>/dev/null || true
}
cleanup() {
    trap - INT TERM
    local bound=$standin_stop_seconds
    [ -z "$program_pid" ] || bound=$((bound + program_stop_seconds))
    mark_ending "$bound"
    # The walk first (it clicks into the program), with whatever it runs at the moment.
    if [ -n "$walk_pid" ]; then
        kill -TERM -- "-$walk_pid" 2>/dev/null || true
    fi
    [ -z "$program_pid" ] || stop_pids "$program_stop_seconds" "$program_pid"
    [ ${#pids[@]} = 0 ] || stop_pids "$standin_stop_seconds" "${pids[@]}"
    wait 2>/dev/null || true
}
trap cleanup EXIT
# Before the program runs, an interrupt just ends the script (the exit trap cleans up).
trap 'exit 130' INT
trap 'exit 143' TERM

# A stand-in in a session of its own, so that Ctrl-C reaches only this script, which stops the
# program first and the stand-ins after it.
start_standin() {
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 </dev/null &
    pids+=("$!")
    standin_logs+=("$log")
    standin=$((${#pids[@]} - 1))
}
standin_logs=()
# The same for a stand-in with lines for a person: those that begin "fake service: " (the fake's
# relay to nginx losing it, falling behind, getting it back: one line each time) are shown on the
# terminal too, as "run.sh: fake service: ...". The copy ignores Ctrl-C and SIGTERM sent to this
# whole process group, and ends with the stand-in's output.
start_standin_saying() {
    local log=$1
    shift
    setsid "$@" </dev/null > >(
        trap '' INT TERM
        tee "$log" | sed -nu 's/^fake service: /run.sh: fake service: /p' || true
    ) 2>&1 &
    pids+=("$!")
    standin_logs+=("$log")
    standin=$((${#pids[@]} - 1))
}

# Waits until the stand-in of that number (start_standin's $standin) is ready, the command
# succeeding; one that ends or does not get ready is said with the last line of its log.
wait_for() {
    local what=$1 pid=${pids[$2]} log=${standin_logs[$2]} last
    shift 2
    for ((tries = 0; tries < 600; tries++)); do
        "$@" && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            last=$(grep -v '^[[:space:]]*$' "$log" 2>/dev/null | tail -n 1 | cut -c 1-300 || true)
            [ -z "$last" ] || last=" (the last line of its log: $last)"
            fail "$what ended while starting$last: see $log, and tools/install-deps.sh for what it needs"
        fi
        sleep 0.1
    done
    fail "$what did not get ready in 60 s: see $log (a loaded machine, or a stand-in waiting on something)"
}

picture_shown() {
    xwininfo -display "$display" -name "run.sh: the picture to broadcast" 2>/dev/null | grep -q "Map State: IsViewable"
}
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# ---- Install: the bundle copied under the run folder, so that an update replaces that copy.
app=$run/Applications/Tessarine.app
why=$({ rm -rf "$app" && mkdir -p "$run/Applications" && cp -a "$build/Tessarine.app" "$app"; } 2>&1) ||
    fail "cannot install the bundle into $app ($(reason "$why")): make room there, or set RUN_DIR to another folder"
# The program's identifier and versions, and the updater's identifier (empty without an updater),
# in one Python.
updater_plist=$app/Contents/Resources/TessarineUpdater.app/Contents/Info.plist
bundle_info=$("$python" -c 'import os, plistlib, sys
info = plistlib.load(open(sys.argv[1], "rb"))
print(info["CFBundleIdentifier"], info["CFBundleShortVersionString"], info["CFBundleVersion"])
print(plistlib.load(open(sys.argv[2], "rb"))["CFBundleIdentifier"] if os.path.exists(sys.argv[2]) else "")' \
    "$app/Contents/Info.plist" "$updater_plist" 2>/dev/null) ||
    fail "the bundle's Info.plist ($app/Contents/Info.plist) cannot be read: build again (without --no-build)"
read -r bundle_id short_version bundle_version updater_id <<<"${bundle_info//$'\n'/ }"
# The update descriptor offers the installed version: no update.
app_version="$short_version ($bundle_version)"

# ---- The program's own folders.
home=$run/home
[ "$fresh" = 1 ] && rm -rf "$home"
first_start=0
[ -d "$home" ] || first_start=1
mkdir -p "$home" "$home/.config" "$home/.local/share" "$home/.cache" "$home/tmp" "$run/runtime"
chmod 700 "$run/runtime"

# ---- X display.
user_xauthority=${XAUTHORITY:-${HOME:-}/.Xauthority}
own_display=0
if [ -z "$display" ]; then
    own_display=1
    rm -f "$run/xvfb.display"
    start_standin "$logs/xvfb.log" sh -c 'exec Xvfb -displayfd 3 -screen 0 "$1" -noreset -nolisten tcp 3>"$2"' \
        xvfb "$RUN_XVFB_SCREEN" "$run/xvfb.display"
    wait_for Xvfb "$standin" test -s "$run/xvfb.display"
    display=:$(tr -dc 0-9 <"$run/xvfb.display")
    # Something to broadcast: a bare Xvfb is black, and a black stream or preview shows nothing of
    # whether the capture works. A window over the whole screen, beneath the program's (it is
    # mapped first), plays a test pattern with a clock, so each picture also says when it was taken.
    if command -v ffplay >/dev/null && command -v xwininfo >/dev/null; then
        screen_size=${RUN_XVFB_SCREEN%x*}
        start_standin "$logs/picture.log" env DISPLAY="$display" SDL_AUDIODRIVER=dummy \
            ffplay -hide_banner -loglevel error -an -noborder -left 0 -top 0 -x "${screen_size%x*}" -y "${screen_size#*x}" \
            -window_title "run.sh: the picture to broadcast" -f lavfi \
            "testsrc2=size=$screen_size:rate=2,drawtext=font=DejaVu Sans:fontsize=160:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=30:x=(w-text_w)/2:y=(h-text_h)/2:text='%{localtime\\:%H\\\\\\:%M\\\\\\:%S}'"
        # Up before the program's window, which must come above it, or clicks would land on it.
        wait_for "the picture" "$standin" picture_shown
    else
        say "no ffplay or xwininfo (tools/install-deps.sh installs them): the display stays black"
    fi
fi

# ---- Sound server.
# The microphone's tone is played into a sink of its own and offered as a source over that
# sink's monitor (monitors are not microphones), which delivers at the pace its readers ask for.
# module-sine-source would be simpler, but its latency is fixed at 2 s: it hands over its sound in
# 2-second lumps, which a broadcast's 1 s time buffer drops as stale, leaving it mostly silent.
if [ -z "$pulse_server" ]; then
    pulse=$run/pulse
    rm -rf "$pulse"
    mkdir -p "$pulse/runtime" "$pulse/state"
    chmod 700 "$pulse/runtime"
    cat >"$pulse/startup.pa" <<EOF
load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1
load-module module-null-sink sink_name=run_null
load-module module-null-sink sink_name=run_tone_feed rate=44100
load-module module-sine sink=run_tone_feed frequency=$RUN_TONE_HZ
load-module module-remap-source master=run_tone_feed.monitor source_name=run_tone source_properties='device.description="Tone at $RUN_TONE_HZ Hz"'
set-default-source run_tone
set-default-sink run_null
EOF
    start_standin "$logs/pulseaudio.log" env HOME="$pulse" XDG_RUNTIME_DIR="$pulse/runtime" \
        PULSE_RUNTIME_PATH="$pulse/runtime" PULSE_STATE_PATH="$pulse/state" XDG_CONFIG_HOME="$pulse/state" DISPLAY= \
        pulseaudio -n --system=false --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        --log-target=stderr -F "$pulse/startup.pa"
    pulse_server=unix:$pulse/native
    pulse_standin=$standin
fi

# ---- nginx: where players watch "Live", unless the caller brings an ingest of its own. "Live"'s
# ingest is the fake's RTMP side, which answers the service's commands (the recorder's among them,
# which nginx lacks) and relays what is published there to nginx's live application under the name
# published: "Live" broadcasts and records, as the service's channels do. The sound server, nginx
# and the fake start together, and the script then waits for each.
play_url=
live_url=$ingest
relay_script=
if [ -z "$ingest" ]; then
    nginx_prefix=$run/nginx
    rm -rf "$nginx_prefix"
    mkdir -p "$nginx_prefix/logs"
    {
        [ "$(id -u)" = 0 ] && echo "user root;"
        sed -e "s|@PREFIX@|$nginx_prefix|g" -e "s|@ADDRESS@|$RUN_NGINX_ADDRESS|g" -e "s|@PORT@|$RUN_NGINX_PORT|g" \
            -e "s|@LIVE_APPLICATION@|$RUN_LIVE_APPLICATION|g" -e "s|@PLAY_APPLICATION@|$RUN_PLAY_APPLICATION|g" \
            -e "s|@PLAY_NAME@|$RUN_PLAY_NAME|g" tools/run.d/nginx.conf.in
    } >"$nginx_prefix/nginx.conf"
    start_standin "$logs/nginx.log" nginx -p "$nginx_prefix" -e "$nginx_prefix/error.log" -c "$nginx_prefix/nginx.conf"
    nginx_standin=$standin
    nginx_live_url=rtmp://$RUN_NGINX_ADDRESS:$RUN_NGINX_PORT/$RUN_LIVE_APPLICATION
    live_url=rtmp://$RUN_FAKE_ADDRESS:$RUN_FAKE_RTMP_PORT/$RUN_LIVE_APPLICATION
    relay_script=$("$python" -c 'import json, sys; print(json.dumps({"rtmp": {"relay": {sys.argv[1]: sys.argv[2]}}}))' \
        "$RUN_LIVE_APPLICATION" "$nginx_live_url")
    play_url=rtmp://$RUN_NGINX_ADDRESS:$RUN_NGINX_PORT/$RUN_PLAY_APPLICATION/$RUN_PLAY_NAME
fi

# ---- The fake service.
fake=$run/fake
rm -rf "$fake"
mkdir -p "$fake"
fake_host=$RUN_FAKE_ADDRESS:$RUN_FAKE_HTTPS_PORT
# The caller's URL goes into a JSON string ("\\" and "\"" escaped; it holds no control character)
# through sed's replacement, which would read "&" (a query) as the match and "|" as its own end.
live_url_json=${live_url//\\/\\\\}
live_url_json=${live_url_json//\"/\\\"}
live_url_sed=$(printf '%s' "$live_url_json" | sed 's/[&|\\]/\\&/g')
recordings_url=rtmp://$RUN_FAKE_ADDRESS:$RUN_FAKE_RTMP_PORT/recordings
sed -e "s|@ACCOUNT@|$RUN_ACCOUNT|g" -e "s|@PASSWORD@|$RUN_PASSWORD|g" -e "s|@TOKEN@|$RUN_TOKEN|g" \
    -e "s|@STREAMING_KEY@|$RUN_STREAMING_KEY|g" -e "s|@LIVE_URL@|$live_url_sed|g" -e "s|@RECORDINGS_URL@|$recordings_url|g" \
    -e "s|@FAKE_HOST@|$fake_host|g" -e "s|@APP_VERSION@|$app_version|g" tools/run.d/service.json >"$fake/script.json"
start_standin_saying "$logs/fake-service.log" "$python" tools/fake-service/fake_service.py --log "$fake/events.jsonl" \
    --https "$fake_host" --rtmp "$RUN_FAKE_ADDRESS:$RUN_FAKE_RTMP_PORT" --control "$RUN_FAKE_ADDRESS:0" \
    --script "$fake/script.json" ${relay_script:+--script-json "$relay_script"} --run-dir "$fake" --ready-file "$fake/ready.json" \
    --max-seconds "$RUN_FAKE_MAX_SECONDS"
fake_standin=$standin
[ -z "${pulse_standin:-}" ] || wait_for PulseAudio "$pulse_standin" pactl -s "$pulse_server" info >/dev/null 2>&1
[ -z "${nginx_standin:-}" ] || wait_for nginx "$nginx_standin" listening "$RUN_NGINX_ADDRESS" "$RUN_NGINX_PORT"
wait_for "the fake service" "$fake_standin" test -s "$fake/ready.json"
ca_file=$fake/tls/ca.pem
[ -s "$ca_file" ] || ca_file=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["https"]["ca"])' "$fake/ready.json")
# The sign-in page's engine trusts the stand-in's authority as a browser trusts one its user
# installed, from the NSS database under the program's HOME (made anew: the fake's CA is new at
# each start). Otherwise every page load logs two certificate errors before the program checks
# the chain against the same CA and accepts it.
# certutil runs beside the settings' set-up below.
nss_database=$home/.pki/nssdb
rm -rf "$nss_database"
certutil_pid=
if command -v certutil >/dev/null; then
    { mkdir -p "$nss_database" && certutil -N --empty-password -d "sql:$nss_database" &&
        certutil -A -n "Tessarine run.sh stand-in CA" -t C,, -i "$ca_file" -d "sql:$nss_database"; } >"$logs/certutil.log" 2>&1 </dev/null &
    certutil_pid=$!
fi

# ---- The program's environment and configuration.
export HOME=$home
export XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$run/runtime TMPDIR=$home/tmp
export DISPLAY=$display QT_QPA_PLATFORM=xcb PULSE_SERVER=$pulse_server
# Xlib and xcb look in $HOME/.Xauthority, which is the program's own HOME now.
if [ "$own_display" = 0 ] && [ -e "$user_xauthority" ]; then
    export XAUTHORITY=$user_xauthority
else
    unset XAUTHORITY
fi
# The UI driver's socket (when the build has the driver): a folder only the user may enter.
driver_socket=$run/driver/ui.sock
mkdir -p "$run/driver"
chmod 700 "$run/driver"
# A socket left by an earlier run would answer nobody.
rm -f "$driver_socket"
export TESSARINE_UI_DRIVER=$driver_socket
driver_client="python3 $root/tools/ui-driver/ui_driver_client.py $driver_socket"
# The crash and analytics kits' services are the fake's too, its CA pinned in the installed bundle.
cp "$ca_file" "$app/Contents/Resources/TrellisPinnedCertificates.pem"
export SettingsEndpoint=https://$fake_host ConfigureEndpoint=https://$fake_host FaultlineReportsEndpoint=https://$fake_host

setup=$build/tools/run-setup/tessarine-run-setup
service_defaults=()
for key in ServiceAPIHost ServiceWebHost ServiceEventLogHost ServiceContentHost ServiceSupportHost; do
    service_defaults+=(--default "$key=$fake_host")
done
service_defaults+=(--default "ServiceCAFile=$ca_file")
account=()
[ "$first_start" = 1 ] && account=(--user "$RUN_ACCOUNT" --token "$RUN_TOKEN")
[ "$signed_out" = 1 ] && account=(--forget-account)
"$setup" --bundle-identifier "$bundle_id" "${service_defaults[@]}" "${account[@]}" ||
    fail "tessarine-run-setup could not store the program's settings (see above): build again, or start with --fresh"
# The updater (started when an update is offered) reads the same hosts from its own defaults.
if [ -n "$updater_id" ]; then
    "$setup" --bundle-identifier "$updater_id" "${service_defaults[@]}" ||
        fail "tessarine-run-setup could not store the updater's settings (see above): build again, or start with --fresh"
fi
if [ -n "$certutil_pid" ] && ! wait "$certutil_pid" 2>/dev/null; then
    say "certutil could not add the stand-in's CA to $nss_database ($(reason "$(cat "$logs/certutil.log")")): the sign-in page logs certificate errors, which are harmless here"
fi

# ---- The program.
program_log=$logs/tessarine.log
echo
say "the program's whole log: $program_log (here only its warnings and errors)"
say "account: $RUN_ACCOUNT (password $RUN_PASSWORD on the web login after a logout)"
if [ -n "$play_url" ]; then
    say "channels: \"Live\" at $live_url (handed on to nginx, where players watch it) and \"Recordings\" at $recordings_url: both broadcast and record"
else
    say "channels: \"Live\" at $(shown_url "$ingest") (yours: it records where it answers the service's record commands), \"Recordings\" at $recordings_url (broadcasts and records)"
fi
if [ -n "$play_url" ] && [ "$own_display" = 0 ]; then
    say "watch \"Live\": ffplay $play_url"
elif [ -n "$play_url" ]; then
    say "no display was given: the program runs on the Xvfb $display, where its window cannot be seen"
    say "so the script walks the road itself: \"Start a broadcast\", \"Live\", the default title, Start"
    say "(a picture of each step in $run/walk)"
    say "a frame of \"Live\" while broadcasting: ffmpeg -i $play_url -frames:v 1 live.png"
fi
if [ "$own_display" = 1 ]; then
    say "the program's window as a picture: $driver_client screenshot -o window.png"
fi
say "what the window shows: $driver_client windows"
if [ -x "$build/tools/ui-driver/tessarine-x11-input" ]; then
    say "a click where it shows a widget: DISPLAY=$display $build/tools/ui-driver/tessarine-x11-input click \$($driver_client center NAME)"
fi
say "every stand-in's log: $logs (the service's events: $fake/events.jsonl)"
say "Ctrl-C ends the program and every stand-in"
echo

# The program's whole output goes to its log; the terminal shows its warnings and errors only (the
# framework's "[!]", "[E]", "[C]" lines, Qt's warnings tagged the same way, the web engine's
# errors, and the program's own one-line refusals before it has a log, such as a display lost
# since the check above: "Tessarine: ..."), so the hints above stay in sight: a broadcast alone logs a few lines a second. The
# copy ignores Ctrl-C and SIGTERM sent to this whole process group, and ends with the program's
# output: the program's last lines are kept, and it never writes into a closed pipe.
qt_tags='%{if-warning}[!] %{endif}%{if-critical}[E] %{endif}%{if-fatal}[C] %{endif}%{if-category}%{category}: %{endif}%{message}'
QT_MESSAGE_PATTERN=$qt_tags setsid "$app/Contents/MacOS/Tessarine" "${program_args[@]}" </dev/null > >(
    trap '' INT TERM
    tee "$program_log" | grep --line-buffered -E '^\[[!EC]\] |:(ERROR|FATAL):|^Tessarine: ' || true
) 2>&1 &
program_pid=$!

# Without a display nobody can click: the script walks to a broadcast on "Live" itself, in a
# session of its own that stops with the stand-ins.
x11_input=$build/tools/ui-driver/tessarine-x11-input
if [ "$own_display" = 1 ] && [ -n "$play_url" ] && [ "$signed_out" = 0 ] && [ -x "$x11_input" ]; then
    rm -rf "$run/walk"
    setsid bash tools/run.d/walk.sh "$driver_socket" "$x11_input" "$display" "$play_url" "$run/walk" </dev/null &
    walk_pid=$!
fi
# From now on an interrupt or SIGTERM ends the program the way SIGTERM does, and the script waits
# for it.
trap 'mark_ending $((program_stop_seconds + standin_stop_seconds)); kill -TERM "$program_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
    # (bash's own job report, "line N: PID Aborted ...", is not for the terminal: said below)
    wait "$program_pid" 2>/dev/null && status=0 || status=$?
    kill -0 "$program_pid" 2>/dev/null || break
done
program_pid=
if [ "$status" -gt 128 ] && signal=$(kill -l "$((status - 128))" 2>/dev/null); then
    say "the program ended by SIG$signal (status $status): its last lines are in $program_log"
else
    say "the program ended with status $status"
fi
exit "$status"
