#!/bin/sh
# pvreader end to end against a simulated reader:
#   pvreader_e2e.sh PVREADER_SIM PVREADER
# puts a 50,000-byte file, lists the directory, gets the file back and
# compares it, removes it, and checks the failure messages and exit statuses.
# The same script runs inside pvreader-sim as "inner".
set -eu

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" = inner ]; then
    pvreader=$2
    work=$3
    cd "$work"

    out=$("$pvreader" list) || fail "list exited $?"
    echo "$out"
    echo "$out" | grep -q 'firmware: FW31484-01-02' || fail "list shows no firmware"
    echo "$out" | grep -q 'boot:     FW31479-01-03' || fail "list shows no boot string"
    echo "$out" | grep -q 'serial:   PV1234567' || fail "list shows no serial"

    out=$("$pvreader" put big.bin big.bin) || fail "put exited $?"
    echo "$out"
    [ "$out" = "big.bin -> 0:big.bin: 50000 bytes" ] || fail "put reported: $out"

    out=$("$pvreader" ls) || fail "ls exited $?"
    echo "$out"
    echo "$out" | grep -Eq '^big\.bin +50000 +[0-9]+$' || fail "ls does not show big.bin with 50000 bytes"
    echo "$out" | grep -Eq '^seed\.bin +6 +[0-9]+$' || fail "ls does not show seed.bin"

    "$pvreader" get big.bin back.bin || fail "get exited $?"
    cmp big.bin back.bin || fail "the file read back differs"

    "$pvreader" rm big.bin || fail "rm exited $?"
    out=$("$pvreader" ls) || fail "ls after rm exited $?"
    echo "$out"
    if echo "$out" | grep -q '^big\.bin'; then fail "big.bin still listed after rm"; fi

    status=0
    "$pvreader" get nothere x.bin 2>err.txt || status=$?
    [ "$status" = 1 ] || fail "get of a missing file exited $status"
    grep -q 'no such file on the reader (RDR_ERR_NOT_FOUND (0x20000016))' err.txt || fail "get of a missing file: $(cat err.txt)"
    [ ! -e x.bin ] || fail "a failed get left x.bin behind"

    status=0
    "$pvreader" rm nothere 2>err.txt || status=$?
    [ "$status" = 1 ] || fail "rm of a missing file exited $status"
    grep -q 'RDR_ERR_NOT_FOUND (0x20000016)' err.txt || fail "rm of a missing file: $(cat err.txt)"

    status=0
    "$pvreader" ls 5 2>err.txt || status=$?
    [ "$status" = 1 ] || fail "ls of a drive the reader lacks exited $status"
    grep -q 'cannot open the directory of drive 5: the reader has no such flash drive; its files are on drive 0 (pvreader ls) (RDR_ERR_FLASH_DEVICE (0x20007FCA))' err.txt ||
        fail "ls of a drive the reader lacks: $(cat err.txt)"

    status=0
    "$pvreader" get onlyone 2>/dev/null || status=$?
    [ "$status" = 2 ] || fail "a usage error exited $status"
    exit 0
fi

sim=$1
pvreader=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pvreader-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c 50000 /dev/urandom > "$work/big.bin"
printf 'hello\n' > "$work/seed.bin"

"$sim" --file "seed.bin=$work/seed.bin" --dump "$work/dump" -- sh "$0" inner "$pvreader" "$work" \
    || fail "the run under pvreader-sim failed"

# The reader's flash afterwards: seed.bin untouched, big.bin gone.
cmp "$work/seed.bin" "$work/dump/reader0/files/seed.bin" || fail "seed.bin changed on the flash"
[ ! -e "$work/dump/reader0/files/big.bin" ] || fail "big.bin is still on the flash"
if grep -q 'big\.bin' "$work/dump/reader0/directory.txt"; then fail "big.bin still in the directory"; fi
echo "pvreader end to end: ok"
