#!/bin/sh
# Usage: kat_check.sh DRIVER TOOLS_DIR
# Writes the request and response files in a temporary directory and checks
# them with TOOLS_DIR/kat-check. Exits 77 (skipped) when the tool is absent.
set -eu
driver=$1
tools=$2
if [ ! -x "$tools/kat-check" ]; then
    echo "kat-check not found in $tools: known-answer check skipped"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$driver"
"$tools/kat-check" PQCsignKAT_64.rsp PQCsignKAT_64.req
