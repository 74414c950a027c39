#!/bin/sh
# Usage: kat_check.sh DRIVER DIGESTS TOOLS_DIR
# Writes the request and response files in a temporary directory and checks
# them in two ways:
#  - always: the SHA-256 of each whole file against DIGESTS (tests/kat.sha256,
#    answers computed independently of this code): byte for byte, but it
#    cannot say where a file differs;
#  - when TOOLS_DIR/kat-check is present (beside the repository): that tool
#    compares the same two files byte for byte too, and per record and per
#    region of each signature, so a failure names the first step that
#    differs. Without it this part is skipped, and the script says so.
# Exits 0 when every comparison that ran matched, 1 otherwise.
set -eu
driver=$1
digests=$2
tools=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$digests" "$dir/expected.sha256"
cd "$dir"
"$driver"
status=0
echo "whole files against $digests:"
sha256sum -c expected.sha256 || status=1
if [ -x "$tools/kat-check" ]; then
    echo "per record, with $tools/kat-check:"
    "$tools/kat-check" PQCsignKAT_64.rsp PQCsignKAT_64.req || status=1
else
    echo "kat-check not found in $tools: the per-record comparison is skipped" \
        "(the whole files were compared above)"
fi
exit $status
