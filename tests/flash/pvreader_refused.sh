#!/bin/sh
# pvreader and a reader that the system refuses to open:
#   pvreader_refused.sh PVREADER_SIM PVREADER
# "list" exits 1 with one line on standard error that names the device node,
# the OS error and the remedy, and prints nothing on standard output.
set -eu

fail() { echo "FAIL: $*" >&2; exit 1; }

sim=$1
pvreader=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pvreader-refused.XXXXXX")
trap 'rm -rf "$work"' EXIT

check() {
    errno=$1
    text=$2
    status=0
    "$sim" --refuse-open "$errno" -- "$pvreader" list >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 1 ] || fail "$errno: list exited $status: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$errno: standard output: $(cat "$work/out")"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "$errno: not one line: $(cat "$work/err")"
    grep -Eq '^pvreader: cannot open the reader /dev/bus/usb/[0-9]{3}/[0-9]{3} \(USB 0b7e:0047\): ' "$work/err" \
        || fail "$errno: no device named: $(cat "$work/err")"
    grep -qF "$text" "$work/err" || fail "$errno: no '$text' in: $(cat "$work/err")"
}

check EACCES 'Permission denied (EACCES); the udev rule 70-pv-series-readers.rules is missing or not applied'
check EBUSY 'Device or resource busy (EBUSY); another program holds the reader'
echo "pvreader refused open: ok"
