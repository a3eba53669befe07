#!/bin/sh
# Installs a downloaded Tessarine archive in place of the running application.
#
#   updater.sh <pid> <archive.zip> <path/to/Tessarine.app>
#
# Waits until process <pid> (the broadcaster) has ended, checks the archive, unpacks it into a new
# folder beside the application and puts the application it holds in place: under the same name by
# two renames (the old bundle comes back if the second fails), under a new name by one rename and
# then the removal of the old bundle. Nothing is removed before the new bundle is in place.
#
# Exit status: 0 installed; 1 not installed (the process stayed, the archive is bad, the swap
# failed); 2 bad arguments. Only 0 means anything changed.
#
# TESSARINE_UPDATER_WAIT: seconds to wait for the process (default 30).

LC_ALL=C
export LC_ALL
umask 022

say() {
    printf 'updater.sh: %s\n' "$*"
}

usage() {
    say "$*"
    say "usage: updater.sh <pid> <archive.zip> <path/to/Application.app>"
    exit 2
}

[ $# -eq 3 ] || usage "three arguments expected, $# given"
pid=$1
archive=$2
app=$3

case $pid in
'' | *[!0-9]*) usage "not a process id: $pid" ;;
esac
[ "$pid" -gt 0 ] 2>/dev/null || usage "not a process id: $pid"
[ -f "$archive" ] && [ -r "$archive" ] || usage "no readable archive at $archive"

# Trailing slashes name the same folder; the bundle is renamed, so the name must be the folder's.
while :; do
    case $app in
    */) app=${app%/} ;;
    *) break ;;
    esac
done
case $app in
*.app) ;;
*) usage "not an application bundle: $app" ;;
esac
[ -d "$app" ] && [ ! -L "$app" ] || usage "not a folder: $app"
[ -f "$app/Contents/Info.plist" ] || usage "no Contents/Info.plist in $app"

case $app in
*/*) parent=${app%/*} ;;
*) parent=. ;;
esac
[ -n "$parent" ] || parent=/
old_name=${app##*/}

wait_seconds=${TESSARINE_UPDATER_WAIT:-30}
case $wait_seconds in
'' | *[!0-9]*) wait_seconds=30 ;;
esac

# Gone, or a zombie: it has ended and only waits for its parent to collect the status.
process_ended() {
    [ -e "/proc/$1" ] || return 0
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    state=${stat##*) }
    state=${state%% *}
    [ "$state" = Z ]
}

ticks=$((wait_seconds * 10))
while ! process_ended "$pid"; do
    if [ "$ticks" -le 0 ]; then
        say "process $pid is still running after ${wait_seconds} s; nothing was changed"
        exit 1
    fi
    sleep 0.1
    ticks=$((ticks - 1))
done

# Refuse entries that would land outside the new folder or point elsewhere, before anything is
# written: absolute names, "..", backslashes (read as separators by some unpackers), symlinks.
names=$(unzip -Z1 "$archive" 2>&1) || {
    say "not a readable zip archive: $archive"
    exit 1
}
old_ifs=$IFS
IFS='
'
set -f # names are data: no pattern expansion
for name in $names; do
    case $name in
    /*) say "refused: absolute entry $name"; exit 1 ;;
    *\\*) say "refused: entry with a backslash $name"; exit 1 ;;
    esac
    case "/$name/" in
    */../*) say "refused: entry climbing out $name"; exit 1 ;;
    esac
done
IFS=$old_ifs
set +f
# The long listing starts each entry with its mode; "l" is a symbolic link.
if unzip -Z "$archive" 2>/dev/null | grep -q '^l'; then
    say "refused: the archive holds symbolic links"
    exit 1
fi

staging=$(mktemp -d "$parent/.tessarine-update.XXXXXX") || {
    say "cannot make a folder in $parent"
    exit 1
}
backup=
cleanup() {
    rm -rf "$staging"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

if ! unzip -q -o "$archive" -d "$staging" </dev/null; then
    say "the archive could not be unpacked; nothing was changed"
    exit 1
fi

found=0
new_name=
for entry in "$staging"/*.app; do
    [ -d "$entry" ] && [ ! -L "$entry" ] || continue
    found=$((found + 1))
    new_name=${entry##*/}
done
if [ "$found" -ne 1 ]; then
    say "the archive must hold one application bundle at its top, it holds $found"
    exit 1
fi
new=$staging/$new_name
if [ ! -f "$new/Contents/Info.plist" ] || [ -L "$new/Contents/Info.plist" ]; then
    say "$new_name has no Contents/Info.plist"
    exit 1
fi
executables=0
for file in "$new/Contents/MacOS"/*; do
    [ -f "$file" ] && [ ! -L "$file" ] && [ -x "$file" ] && executables=$((executables + 1))
done
if [ "$executables" -ne 1 ]; then
    say "$new_name must hold one executable in Contents/MacOS, it holds $executables"
    exit 1
fi

target=$parent/$new_name
if [ "$new_name" = "$old_name" ]; then
    backup=$(mktemp -d "$parent/.tessarine-previous.XXXXXX") || {
        say "cannot make a folder in $parent"
        exit 1
    }
    rmdir "$backup"
    if ! mv -T "$app" "$backup"; then
        say "cannot move $app aside; nothing was changed"
        exit 1
    fi
    if ! mv -T "$new" "$target"; then
        mv -T "$backup" "$app" || say "could not put $app back; it is at $backup"
        say "cannot put the new $new_name in place; the old one is back"
        exit 1
    fi
    rm -rf "$backup"
else
    if [ -e "$target" ] || [ -L "$target" ]; then
        say "$target already exists; nothing was changed"
        exit 1
    fi
    if ! mv -T "$new" "$target"; then
        say "cannot put $new_name in place; nothing was changed"
        exit 1
    fi
    if ! rm -rf "$app"; then
        say "$new_name is in place but the old $old_name could not be removed completely"
        exit 1
    fi
fi
say "installed $target"
exit 0
