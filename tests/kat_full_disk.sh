#!/bin/sh
# Usage: kat_full_disk.sh DRIVER device|tmpfs
#
# Runs the known-answer program DRIVER (PQCgenKAT_sign) where its files
# cannot be written whole, and checks that it fails loudly: exit status 251
# (its status -5) and a message naming the file.
#   device  one of the two files is a link to /dev/full, which takes the open
#           and fails every write; with the response file there, the request
#           file must still come out whole.
#   tmpfs   the program runs on a small tmpfs mounted in a private mount
#           namespace (unshare), full at three points: within the request
#           file (8 KiB), at its last bytes, which are written when the file
#           is closed, and within the response file. Exits 77 (skipped) when
#           this system does not allow the mount.
set -eu
driver=$1
mode=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_failure WHAT STATUS OUTPUT FILE: the run failed with 251 and said so.
expect_failure() {
    if [ "$2" -ne 251 ]; then
        fail "$1: exit status $2, expected 251; output: $3"
    elif ! printf '%s\n' "$3" | grep -q "^ERROR: unable to write <$4>: No space left on device$"; then
        fail "$1: no message naming $4; output: $3"
    else
        echo "$1: $3"
    fi
}

# The request file of a run whose response file is /dev/full; this is also
# the reference for its size.
mkdir "$tmp/ref"
ln -s /dev/full "$tmp/ref/PQCsignKAT_64.rsp"
status=0
out=$(cd "$tmp/ref" && "$driver") || status=$?

case $mode in
device)
    expect_failure "response file on /dev/full" "$status" "$out" PQCsignKAT_64.rsp
    lines=$(wc -l <"$tmp/ref/PQCsignKAT_64.req")
    [ "$lines" -eq 900 ] || fail "request file has $lines lines, expected 900"
    tail -n 1 "$tmp/ref/PQCsignKAT_64.req" | grep -q '^$' || fail "request file does not end with its empty line"

    mkdir "$tmp/req"
    ln -s /dev/full "$tmp/req/PQCsignKAT_64.req"
    status=0
    out=$(cd "$tmp/req" && "$driver") || status=$?
    expect_failure "request file on /dev/full" "$status" "$out" PQCsignKAT_64.req
    ;;
tmpfs)
    [ "$status" -eq 251 ] || { echo "FAIL: reference run: exit status $status: $out"; exit 1; }
    req_size=$(wc -c <"$tmp/ref/PQCsignKAT_64.req")
    page=4096
    # The request file needs this many pages; one fewer fills up at its last,
    # partial page, which the program writes when it closes the file.
    req_pages=$(((req_size + page - 1) / page))
    [ $((req_size % page)) -ne 0 ] || fail "request file size $req_size is a whole number of pages"

    if [ "$(id -u)" -eq 0 ]; then
        unshare="unshare --mount"
    else
        unshare="unshare --map-root-user --mount"
    fi
    mkdir "$tmp/mnt"
    # shellcheck disable=SC2016 # expanded by the inner shell
    if ! $unshare sh -c 'mount -t tmpfs -o size=8k tmpfs "$1"' sh "$tmp/mnt" 2>"$tmp/mount.err"; then
        echo "cannot mount a tmpfs in a private mount namespace here: skipped ($(cat "$tmp/mount.err"))"
        exit 77
    fi

    # run_on_tmpfs BYTES: runs the program on a fresh tmpfs of that size.
    run_on_tmpfs() {
        status=0
        # shellcheck disable=SC2016
        out=$($unshare sh -c 'mount -t tmpfs -o "size=$1" tmpfs "$2" && cd "$2" && exec "$3"' \
            sh "$1" "$tmp/mnt" "$driver") || status=$?
    }
    run_on_tmpfs 8192
    expect_failure "8 KiB tmpfs" "$status" "$out" PQCsignKAT_64.req
    run_on_tmpfs $(((req_pages - 1) * page))
    expect_failure "tmpfs one page short of the request file" "$status" "$out" PQCsignKAT_64.req
    run_on_tmpfs $(((req_pages + 16) * page))
    expect_failure "tmpfs with room for the request file only" "$status" "$out" PQCsignKAT_64.rsp
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "the program failed loudly in every case"
