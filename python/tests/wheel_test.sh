#!/bin/sh
# Builds the Python package with pip the way its users do, from a copy of the
# source tree: a wheel with `pip wheel --no-build-isolation`, installed into a
# fresh prefix, and a direct `pip install --no-build-isolation` into another.
# Each installed copy must import from its prefix alone and sign and verify.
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

# The module carries the library and the provider in itself: it must not
# need libkelvaris.so (which a wheel does not hold).
if command -v readelf >/dev/null 2>&1; then
    mkdir "$work/unpacked"
    "$python" -m zipfile -e "$wheel" "$work/unpacked"
    if readelf -d "$work"/unpacked/kelvaris/_kelvaris.*.so | grep NEEDED | grep -q libkelvaris; then
        echo "FAIL: the compiled module needs libkelvaris.so:" >&2
        readelf -d "$work"/unpacked/kelvaris/_kelvaris.*.so | grep NEEDED >&2
        exit 1
    fi
fi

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

"$python" -m pip install -q --no-build-isolation --no-deps --prefix "$work/from-source" \
    "$work/src/python"
check "$work/from-source"
