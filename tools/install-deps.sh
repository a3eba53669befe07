#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# The lists live in tools/deps/*.txt (one package a line, '#' starts a comment), one list per area,
# so each subsystem adds what it needs without touching the others' lists.
# Does nothing when everything is present.
# Usage: tools/install-deps.sh [--report FILE]
# With --report, FILE is emptied first and, once an install has succeeded, holds the packages it
# installed, one a line: a caller that keeps a configured build folder (tools/run.sh) configures
# it again then, as CMake keeps a component it did not find as not found until it looks again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

report=
case "${1:-}" in
    --report)
        [ -n "${2:-}" ] || { echo "install-deps: --report needs a file" >&2; exit 2; }
        report=$2
        : >"$report"
        ;;
    '') ;;
    *) echo "install-deps: unknown argument \"$1\" (the only option is --report FILE)" >&2; exit 2 ;;
esac

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

# One query for every package (a query each took seconds in all); a package dpkg does not know is
# left out of its answer, so it counts as missing too.
declare -A installed=()
while read -r status pkg; do
    if [ "$status" = installed ]; then installed[$pkg]=1; fi
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi

# Server packages (nginx) must not start system services while they install: the tests start their
# own instances on loopback addresses.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    made_policy=1
fi
cleanup() { [ "$made_policy" = 1 ] && rm -f "$policy"; return 0; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# Two installs at once (parallel builds on one machine) wait for each other instead of failing on
# dpkg's lock.
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@"; }
if ! apt_get install -y --no-install-recommends "${missing[@]}"; then
    apt_get update
    apt_get install -y --no-install-recommends "${missing[@]}"
fi
if [ -n "$report" ]; then
    printf '%s\n' "${missing[@]}" >"$report"
fi
