#!/bin/sh
# Usage: deb_test.sh CMAKE CPACK SOURCE_DIR WORK_DIR CC CXX
#
# Builds the .deb a packager would (a build configured for the prefix /usr,
# `cpack -G DEB`) in WORK_DIR, then checks it:
#   - its contents: the libraries, headers, CMake and pkg-config files, the
#     tool in /usr/bin, the provider module in OpenSSL's own module folder
#     (`openssl version -m`), the known-answer generator off the PATH, the
#     manual page kelvaris(1); and its Depends;
#   - unpacked by dpkg into a throw-away root (its own dpkg database; the
#     maintainer scripts, which only run ldconfig, are not run) and extracted
#     with dpkg-deb -x: the tool from that root makes keys, signs and
#     verifies, loading only that root's libraries; the openssl command loads
#     the root's provider module and verifies the tool's signature; the
#     documentation's key-file example builds against the root's headers
#     and pkg-config files and signs with the tool's key.
# Exits 77 (skipped) where dpkg-deb or dpkg-shlibdeps (Debian package
# dpkg-dev) is missing.
set -eu
cmake=$1
cpack=$2
source=$3
work=$4
cc=$5
cxx=$6

for tool in dpkg-deb dpkg-shlibdeps dpkg; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: no $tool (Debian packages dpkg, dpkg-dev): the .deb is not built"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

build=$work/build
mkdir -p "$work"
echo "--- building the package in $build"
if ! { "$cmake" -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DKELVARIS_BUILD_TESTS=OFF -DKELVARIS_BUILD_BENCH=OFF -DKELVARIS_BUILD_PYTHON=OFF &&
        "$cmake" --build "$build" -j "${KELVARIS_JOBS:-4}" &&
        rm -f "$build"/*.deb &&
        (cd "$build" && "$cpack" -G DEB); } >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "FAIL: the package does not build"
    exit 1
fi
set -- "$build"/kelvaris_*.deb
deb=$1
[ -f "$deb" ] || { echo "FAIL: cpack made no .deb"; exit 1; }
echo "package: $deb"

echo "--- contents"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents.txt"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch
modulesdir=$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"$/\1/p')
[ -n "$modulesdir" ] || fail "openssl version -m names no MODULESDIR"
echo "libdir $libdir; OpenSSL's module folder $modulesdir"
for path in /usr/bin/kelvaris \
    "$libdir/libkelvaris.so.0" "$libdir/libkelvaris.so" "$libdir/libkelvaris-files.so.0" \
    "$libdir/libkelvaris-files.so" /usr/include/kelvaris/api.h /usr/include/kelvaris/kelvaris.hpp \
    /usr/include/kelvaris/files.hpp "$libdir/cmake/kelvaris/kelvarisConfig.cmake" \
    "$libdir/pkgconfig/kelvaris.pc" "$libdir/pkgconfig/kelvaris-cxx.pc" \
    "$libdir/pkgconfig/kelvaris-files.pc" "$modulesdir/kelvaris.so" \
    /usr/libexec/kelvaris/PQCgenKAT_sign; do
    grep -qxF "$path" "$work/contents.txt" || fail "the package has no $path"
done
grep -q '^/usr/bin/PQCgenKAT_sign$' "$work/contents.txt" && fail "PQCgenKAT_sign is in /usr/bin"
grep -v -e '^/usr/' -e '^/$' "$work/contents.txt" | grep . && fail "files outside /usr"
grep -qxF /usr/share/man/man1/kelvaris.1 "$work/contents.txt" ||
    fail "the package has no manual page /usr/share/man/man1/kelvaris.1"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in libssl3 libstdc++6 libc6; do
    case $depends in *"$dep"*) ;; *) fail "Depends lacks $dep" ;; esac
done
# Nothing the library no longer links may be asked for.
case $depends in *libtbb*) fail "Depends names oneTBB, which nothing links" ;; esac

echo "--- unpacked by dpkg into a throw-away root"
root=$work/dpkg-root
rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# --force-depends: the empty root has none of the dependencies installed.
if dpkg --root="$root" --force-depends --force-not-root --unpack "$deb" >"$work/dpkg.log" 2>&1; then
    dpkg --root="$root" -s kelvaris | grep -q '^Status: install ok unpacked' ||
        fail "dpkg does not list kelvaris as unpacked: $(dpkg --root="$root" -s kelvaris 2>&1)"
    dpkg --root="$root" -L kelvaris | grep -qxF /usr/bin/kelvaris || fail "dpkg -L lacks /usr/bin/kelvaris"
else
    cat "$work/dpkg.log"
    fail "dpkg --unpack into $root failed"
fi
extracted=$work/extracted
rm -rf "$extracted"
dpkg-deb -x "$deb" "$extracted"

for r in "$root" "$extracted"; do
    echo "--- the tool from $r"
    tool=$r/usr/bin/kelvaris
    t=$work/run
    rm -rf "$t"
    mkdir -p "$t"
    out=$("$tool" --version 2>&1) || fail "$tool --version: $out"
    echo "$out"
    man -l "$r/usr/share/man/man1/kelvaris.1" 2>/dev/null | grep -q "kelvaris" ||
        [ -z "$(command -v man)" ] || fail "man cannot show the package's kelvaris(1)"
    loaded=$(ldd "$tool" | grep libkelvaris || true)
    echo "$loaded" | grep -v "$r" | grep . && fail "$tool loads a library from outside $r"
    [ "$(echo "$loaded" | grep -c "$r")" -eq 2 ] || fail "$tool does not load both libraries from $r: $loaded"
    printf 'a packaged message\n' >"$t/msg.txt"
    "$tool" keygen -q --no-passphrase -o "$t/k" || fail "keygen from $r"
    "$tool" sign -q -k "$t/k.key" "$t/msg.txt" || fail "sign from $r"
    out=$("$tool" verify -p "$t/k.pub" "$t/msg.txt" 2>&1) || fail "verify from $r: $out"
    echo "$out"
    printf 'changed\n' >>"$t/msg.txt"
    "$tool" verify -q -p "$t/k.pub" "$t/msg.txt" >/dev/null 2>&1 && fail "verify from $r accepts a changed file"
    head -n 1 "$t/msg.txt" >"$t/msg2.txt" && mv "$t/msg2.txt" "$t/msg.txt"

    # The root's provider module, through OpenSSL's module folder of that
    # root: a raw signature by openssl, which the tool checks with --legacy.
    printf '' >"$t/empty.cnf"
    if out=$(OPENSSL_CONF=$t/empty.cnf OPENSSL_MODULES=$r$modulesdir openssl pkeyutl -sign -rawin \
        -provider kelvaris -provider default -inkey "$t/k.key" -in "$t/msg.txt" \
        -out "$t/msg.raw" 2>&1) &&
        out=$("$tool" verify --legacy -p "$t/k.pub" -x "$t/msg.raw" "$t/msg.txt" 2>&1); then
        echo "openssl with $r$modulesdir/kelvaris.so: $out"
    else
        fail "openssl with the module of $r: $out"
    fi
done

# The known-answer generator, off the PATH, finds the root's library.
kat=$extracted/usr/libexec/kelvaris/PQCgenKAT_sign
loaded=$(ldd "$kat" | grep libkelvaris || true)
case $loaded in
    *"$extracted"*) echo "PQCgenKAT_sign: $loaded" ;;
    *) fail "$kat does not load the library of its root: $loaded" ;;
esac

echo "--- the key-file example against the package's headers and pkg-config files"
t=$work/run
pcdir=$extracted$libdir/pkgconfig
# shellcheck disable=SC2046 # the flags are words
if "$cxx" -o "$t/example" \
    "$source/docs/examples/sign_with_key_file.cpp" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs kelvaris-files) \
    >"$t/example.log" 2>&1; then
    if out=$(LD_LIBRARY_PATH=$extracted$libdir "$t/example" "$t/k.key" "$t/msg.txt" "$t/msg.asc" 2>&1); then
        echo "$out"
        "$extracted/usr/bin/kelvaris" verify -q -p "$t/k.pub" -x "$t/msg.asc" "$t/msg.txt" ||
            fail "the example's signature does not verify"
    else
        fail "the example built against the package: $out"
    fi
else
    cat "$t/example.log"
    fail "the example does not build against the package"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "deb test passed"
