#!/bin/sh
# Builds the Python package with pip the way its users do, from a copy of the
# source tree: a wheel with `pip wheel --no-build-isolation`, installed into a
# fresh prefix, and a direct `pip install --no-build-isolation` into another.
# Each installed copy must import from its prefix alone and sign and verify,
# and its compiled module may need no library but OpenSSL's (not
# libkelvaris.so, which a wheel does not hold, nor oneTBB's).
#
# The wheel is built with KELVARIS_CMAKE_ARGS=-DKELVARIS_HARAKA=portable and
# the second install without it, in the same source tree, where pip's build
# folder keeps the first build's CMake cache: the wheel must hold only the
# bitsliced backend, the second install the hardware backends again (on
# x86-64; no AES instructions in the module means portable).
# Exits 77 (skipped) where pip, setuptools or wheel are missing.
# Usage: wheel_test.sh PYTHON PACKAGE_SOURCE_DIR
set -eu
python=$1
package_src=$(cd "$2" && pwd)
project_src=$(dirname "$package_src")

if ! "$python" -c 'import setuptools, wheel, pip' 2>/dev/null; then
    echo "skipped: $python lacks pip, setuptools or wheel" \
        "(Debian packages python3-pip, python3-setuptools, python3-wheel)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the sources without build trees or version control, so the build
# writes nothing into the working tree and starts from nothing.
mkdir "$work/src"
(cd "$project_src" && tar -cf - --exclude='./build*' --exclude='./.*' \
    --exclude='./python/build' --exclude='./python/*.egg-info' .) |
    (cd "$work/src" && tar -xf -)

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1 PIP_ROOT_USER_ACTION=ignore
export PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
unset PYTHONPATH

KELVARIS_CMAKE_ARGS=-DKELVARIS_HARAKA=portable \
    "$python" -m pip wheel -q --no-build-isolation --no-deps -w "$work/dist" "$work/src/python"
set -- "$work"/dist/kelvaris-*.whl
[ -f "$1" ] || { echo "FAIL: no wheel in $work/dist" >&2; exit 1; }
wheel=$1
echo "built $(basename "$wheel")"

"$python" - "$wheel" <<'EOF'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for needed in ("kelvaris/__init__.py", "kelvaris/_kelvaris.pyi", "kelvaris/bulk.py",
               "kelvaris/py.typed"):
    assert needed in names, f"{needed} missing from the wheel: {sorted(names)}"
modules = [n for n in names if n.startswith("kelvaris/_kelvaris.") and n.endswith(".so")]
assert len(modules) == 1, f"expected one compiled module in the wheel: {sorted(names)}"
EOF

mkdir "$work/unpacked"
"$python" -m zipfile -e "$wheel" "$work/unpacked"

# check_libraries MODULE: the module carries the library and the provider in
# itself, and leaves the parallel signer out: it must need neither
# libkelvaris.so nor oneTBB.
check_libraries() {
    if ! command -v readelf >/dev/null 2>&1; then
        echo "skipped the check of the module's libraries: no readelf (Debian package binutils)"
        return
    fi
    if readelf -d "$1" | grep NEEDED | grep -E -q 'libkelvaris|libtbb'; then
        echo "FAIL: the compiled module needs libkelvaris.so or oneTBB:" >&2
        readelf -d "$1" | grep NEEDED >&2
        exit 1
    fi
    echo "$(basename "$1") needs:" $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

# check_backend MODULE portable|hardware: whether the module holds the
# hardware AES backends (AES instructions) or only the bitsliced one.
check_backend() {
    if [ "$(uname -m)" != x86_64 ]; then
        echo "skipped the backend check of $1: the hardware backends are built on x86-64 only"
        return
    fi
    if ! command -v objdump >/dev/null 2>&1; then
        echo "skipped the backend check of $1: no objdump (Debian package binutils)"
        return
    fi
    aes=$(objdump -d --no-show-raw-insn "$1" | grep -c -E '\s(v?aesenc|v?aesenclast)\s' || true)
    case $2 in
    portable) [ "$aes" -eq 0 ] || { echo "FAIL: $1 was built portable but has $aes AES instructions" >&2; exit 1; } ;;
    hardware) [ "$aes" -gt 0 ] || { echo "FAIL: $1 has no AES instructions: the build kept an earlier -DKELVARIS_HARAKA=portable" >&2; exit 1; } ;;
    esac
    echo "$(basename "$1"): $2 backend ($aes AES instructions)"
}

set -- "$work"/unpacked/kelvaris/_kelvaris.*.so
check_libraries "$1"
check_backend "$1" portable

# check PREFIX: imports the package installed under PREFIX, from outside the
# source tree, and signs and verifies with it.
check() {
    site=$(find "$1" -type f -name '__init__.py' -path '*/kelvaris/*' | head -n 1)
    [ -n "$site" ] || { echo "FAIL: no kelvaris package under $1" >&2; exit 1; }
    site=$(dirname "$(dirname "$site")")
    (cd "$work" && PYTHONPATH=$site "$python" - "$site" <<'EOF'
import sys
import kelvaris
assert kelvaris.__file__.startswith(sys.argv[1]), kelvaris.__file__
key = kelvaris.PrivateKey.generate()
signature = key.sign(b"installed")
key.public_key().verify(signature, b"installed")
try:
    key.public_key().verify(signature, b"installeD")
    raise SystemExit("FAIL: a bad signature was accepted")
except kelvaris.InvalidSignature:
    pass
# Key files go through the provider compiled into the module.
pem = key.to_pem(b"installed password")
assert kelvaris.PrivateKey.from_pem(pem, b"installed password") == key
assert kelvaris.PublicKey.from_der(key.public_key().to_der()) == key.public_key()
print("signed, verified and wrote key files with", kelvaris.__file__)
EOF
    )
}

"$python" -m pip install -q --no-deps --prefix "$work/from-wheel" "$wheel"
check "$work/from-wheel"

# The same source tree again, without KELVARIS_CMAKE_ARGS: pip reuses the
# build folder of the wheel's build.
"$python" -m pip install -q --no-build-isolation --no-deps --prefix "$work/from-source" \
    "$work/src/python"
check "$work/from-source"
set -- $(find "$work/from-source" -name '_kelvaris.*.so')
[ $# -eq 1 ] || { echo "FAIL: expected one compiled module under $work/from-source: $*" >&2; exit 1; }
check_libraries "$1"
check_backend "$1" hardware
