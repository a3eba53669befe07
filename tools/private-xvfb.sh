# Sourced by tools/test.sh and tools/sanitize-tests.sh (not run): start_private_xvfb FIRST LAST
# starts an Xvfb on the first free display number from FIRST to LAST when no DISPLAY is set (and
# Xvfb is installed), exports DISPLAY, and stops that server when the script exits. The two
# scripts take different ranges, so a test run and a sanitizer run can go side by side.
xvfb_pid=
stop_private_xvfb() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; fi
    return 0
}

start_private_xvfb() {
    local n
    trap stop_private_xvfb EXIT
    [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null || return 0
    for n in $(seq "$1" "$2"); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        # -noreset: without it the server resets whenever its last client leaves, and closes a
        # connection that a test program opens at that moment; the program dies of SIGPIPE on
        # its first write to it.
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        return 0
    done
}
