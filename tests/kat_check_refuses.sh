#!/bin/sh
# Usage: kat_check_refuses.sh KAT_CHECK DRIVER DIGESTS TOOLS_DIR req|rsp
# Shows that the known-answer check fails on files that differ: it runs
# KAT_CHECK (kat_check.sh) with a stand-in driver that runs DRIVER and then
# changes one byte of the request or the response file. Passes when the
# check exits 1 and the comparison of the whole files names that file.
set -eu
check=$1 driver=$2 digests=$3 tools=$4 which=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/faulty-driver" <<WRAPPER
#!/bin/sh
set -eu
"$driver"
# A hex digit in the first record becomes a letter no file holds there.
printf z | dd of=PQCsignKAT_64.$which bs=1 seek=200 conv=notrunc 2>/dev/null
WRAPPER
chmod +x "$dir/faulty-driver"
status=0
"$check" "$dir/faulty-driver" "$digests" "$tools" >"$dir/out" 2>&1 || status=$?
cat "$dir/out"
if [ "$status" -ne 1 ]; then
    echo "FAIL: the check exited $status on a changed $which file, not 1"
    exit 1
fi
if ! grep -q "^PQCsignKAT_64.$which: FAILED" "$dir/out"; then
    echo "FAIL: the whole-file comparison did not name PQCsignKAT_64.$which"
    exit 1
fi
echo "the changed $which file was refused"
