#!/bin/sh
# Usage: deb_test.sh package SOURCE_DIR WORK_DIR
#        deb_test.sh install SOURCE_DIR WORK_DIR
#
# package: builds the Debian packages twice from the same tree with
#   scripts/deb, in two folders of different paths, and checks
#   - that the two builds gave the same bytes, package by package;
#   - that lintian reports no error and no warning (overrides, each with its
#     reason, live in debian/*.lintian-overrides);
#   - what each package holds: the shared libraries and nothing else in
#     libkelvaris0 and libkelvaris-files0, the development files in
#     libkelvaris-dev, the tool with its compressed manual page and the
#     known-answer generator (off the PATH) in kelvaris, the module in
#     OpenSSL's own module folder in openssl-provider-kelvaris; stripped
#     binaries, debug symbols in the -dbgsym packages; shlibs and symbols
#     control files; no maintainer scripts (ldconfig runs by trigger).
#   The packages stay in WORK_DIR/a for the install test.
# install: makes a fresh Debian root with debootstrap (kept in
#   WORK_DIR/root-cache between runs of one build folder), installs the
#   packages of WORK_DIR/a there with `apt install ./...deb` as the
#   documentation says, so apt fetches their dependencies, and there runs
#   the tool (keys, signing, verification), the openssl command with the
#   provider from OpenSSL's module folder, and a program built against the
#   -dev package with pkg-config.
# Exits 77 (skipped), naming what is missing, where a tool is missing or
# (install) the test does not run as root.
set -eu
mode=$1
source=$(cd "$2" && pwd)
work=$3
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failures"
        exit 1
    fi
    echo "deb $mode test passed"
    exit 0
}
need() {
    for tool; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIP: no $tool: the Debian package $mode test does not run"
            exit 77
        fi
    done
}

version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$source/debian/changelog")
arch=$(dpkg --print-architecture 2>/dev/null || echo unknown)
packages="libkelvaris0 libkelvaris-files0 libkelvaris-dev kelvaris openssl-provider-kelvaris"

if [ "$mode" = package ]; then
    need dpkg-buildpackage dh lintian dpkg-deb
    # Two builds, in folders whose paths differ in length, so that a path
    # that leaks into the bytes shows.
    for build in a b/second-build; do
        echo "--- building the packages in $work/$build"
        if ! KELVARIS_JOBS=${KELVARIS_JOBS:-4} "$source/scripts/deb" "$work/$build" >"$work/deb-$(basename "$build").log" 2>&1; then
            cat "$work/deb-$(basename "$build").log"
            fail "scripts/deb $work/$build"
            finish
        fi
    done
    echo "--- the two builds, byte for byte"
    for p in $packages; do
        for suffix in "" -dbgsym; do
            f=${p}${suffix}_${version}_${arch}.deb
            [ -f "$work/a/$f" ] || { [ "$p" = libkelvaris-dev ] && [ -n "$suffix" ]; } ||
                fail "no $f was built"
            [ -f "$work/a/$f" ] || continue
            if cmp -s "$work/a/$f" "$work/b/second-build/$f"; then
                echo "identical: $f ($(sha256sum <"$work/a/$f" | cut -c1-16)...)"
            else
                fail "$f differs between the two builds"
            fi
        done
    done

    echo "--- lintian"
    if lintian --fail-on error,warning --info "$work"/a/kelvaris_"${version}"_"${arch}".changes \
        >"$work/lintian.txt" 2>&1; then
        cat "$work/lintian.txt"
        echo "lintian: no error, no warning"
    else
        cat "$work/lintian.txt"
        fail "lintian reports errors or warnings (or did not run)"
    fi

    echo "--- contents"
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    libdir=/usr/lib/$multiarch
    contents() {
        dpkg-deb -c "$work/a/$1_${version}_${arch}.deb" | awk '{ print $6 }' | sed 's|^\./|/|'
    }
    # expect PACKAGE PATH...: each PATH is in PACKAGE.
    expect() {
        p=$1
        shift
        list=$(contents "$p")
        for path; do
            printf '%s\n' "$list" | grep -qxF "$path" || fail "$p has no $path"
        done
    }
    expect libkelvaris0 "$libdir/libkelvaris.so.0" "$libdir/libkelvaris.so.$version" \
        /usr/share/doc/libkelvaris0/copyright /usr/share/doc/libkelvaris0/changelog.gz
    expect libkelvaris-files0 "$libdir/libkelvaris-files.so.0" "$libdir/libkelvaris-files.so.$version"
    expect libkelvaris-dev "$libdir/libkelvaris.so" "$libdir/libkelvaris-files.so" \
        /usr/include/kelvaris/api.h /usr/include/kelvaris/kelvaris.hpp /usr/include/kelvaris/files.hpp /usr/include/kelvaris/keyring.hpp \
        "$libdir/cmake/kelvaris/kelvarisConfig.cmake" "$libdir/pkgconfig/kelvaris.pc" \
        "$libdir/pkgconfig/kelvaris-cxx.pc" "$libdir/pkgconfig/kelvaris-files.pc"
    expect kelvaris /usr/bin/kelvaris /usr/bin/kelvaris-git /usr/libexec/kelvaris/PQCgenKAT_sign \
        /usr/share/man/man1/kelvaris.1.gz
    modulesdir=$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"$/\1/p')
    [ -n "$modulesdir" ] || fail "openssl version -m names no MODULESDIR"
    expect openssl-provider-kelvaris "$modulesdir/kelvaris.so"
    # Each file in one package only; the shared objects not in -dev.
    for p in $packages; do contents "$p" | grep -v '/$'; done | sort | uniq -d | grep . &&
        fail "files in more than one package"
    contents libkelvaris-dev | grep -q '\.so\.' && fail "libkelvaris-dev holds a versioned shared object"
    contents libkelvaris0 | grep -E '/(bin|include)/' && fail "libkelvaris0 holds programs or headers"

    echo "--- control files"
    ctl=$work/control
    for p in libkelvaris0 libkelvaris-files0; do
        rm -rf "$ctl"
        dpkg-deb -e "$work/a/${p}_${version}_${arch}.deb" "$ctl"
        grep -q "^libkelvaris" "$ctl/shlibs" 2>/dev/null || fail "$p has no shlibs file"
        [ -s "$ctl/symbols" ] || fail "$p has no symbols file"
        grep -q ldconfig "$ctl/triggers" 2>/dev/null || fail "$p has no ldconfig trigger"
        for script in preinst postinst prerm postrm; do
            [ ! -e "$ctl/$script" ] || fail "$p has a maintainer script $script"
        done
    done
    echo "Depends of kelvaris: $(dpkg-deb -f "$work/a/kelvaris_${version}_${arch}.deb" Depends)"
    dpkg-deb -f "$work/a/kelvaris_${version}_${arch}.deb" Depends | grep -q "libkelvaris0 (>= $version)" ||
        fail "kelvaris does not depend on libkelvaris0"
    dpkg-deb -f "$work/a/libkelvaris0_${version}_${arch}.deb" Depends | grep -q libtbb &&
        fail "libkelvaris0 depends on oneTBB, which nothing links"

    echo "--- stripped, with the debug symbols beside"
    x=$work/extracted
    rm -rf "$x"
    for p in $packages; do dpkg-deb -x "$work/a/${p}_${version}_${arch}.deb" "$x"; done
    for d in "$work"/a/*-dbgsym_"${version}"_"${arch}".deb; do dpkg-deb -c "$d"; done >"$work/dbgsym.txt"
    for f in "$x/usr/bin/kelvaris" "$x$libdir/libkelvaris.so.$version" \
        "$x$libdir/libkelvaris-files.so.$version" "$x$modulesdir/kelvaris.so" \
        "$x/usr/libexec/kelvaris/PQCgenKAT_sign"; do
        if readelf -S "$f" | grep -q '\.debug_info\|\.symtab'; then
            fail "$f is not stripped"
        fi
        id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
        dbg=/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
        grep -qF ".$dbg" "$work/dbgsym.txt" || fail "no -dbgsym package holds the debug symbols of $f ($dbg)"
    done
    finish
fi

[ "$mode" = install ] || { echo "usage: deb_test.sh package|install SOURCE_DIR WORK_DIR" >&2; exit 2; }
need debootstrap chroot
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: not root: debootstrap and chroot need root; the packages are not installed into a fresh root"
    exit 77
fi
for p in $packages; do
    [ -f "$work/a/${p}_${version}_${arch}.deb" ] || { echo "FAIL: no $work/a/${p}_${version}_${arch}.deb (the package test makes it)"; exit 1; }
done

# A minimal Debian of the host's release, made once per build folder: a
# fresh copy of it for each run, so nothing of an earlier run stays.
codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
mirror=${KELVARIS_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=$work/root-cache
if [ ! -f "$cache/.complete" ]; then
    echo "--- debootstrap $codename from $mirror into $cache"
    rm -rf "$cache"
    ok=false
    for attempt in 1 2; do
        if debootstrap --variant=minbase --include=openssl,g++,pkgconf "$codename" "$cache" "$mirror" \
            >"$work/debootstrap.log" 2>&1; then
            ok=true
            break
        fi
        echo "debootstrap attempt $attempt failed: $(tail -n 2 "$work/debootstrap.log")"
        rm -rf "$cache"
    done
    $ok || { tail -n 20 "$work/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
    touch "$cache/.complete"
fi
root=$work/root
rm -rf "$root"
cp -a "$cache" "$root"
mkdir -p "$root/tmp/debs"
for p in $packages; do cp "$work/a/${p}_${version}_${arch}.deb" "$root/tmp/debs/"; done
cp "$source/docs/examples/sign_with_key_file.cpp" "$root/tmp/"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 /bin/sh -c "$1"
}

echo "--- apt install ./...deb in the fresh root"
# The command the documentation gives; apt fetches the dependencies.
if ! in_root 'cd /tmp/debs && apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        ./kelvaris_*.deb ./libkelvaris0_*.deb ./libkelvaris-files0_*.deb ./openssl-provider-kelvaris_*.deb \
        ./libkelvaris-dev_*.deb' >"$work/apt.log" 2>&1; then
    tail -n 30 "$work/apt.log"
    echo "FAIL: apt install in the fresh root"
    exit 1
fi
grep -E '^(Setting up|Unpacking) ' "$work/apt.log" | sed -n 's/^Setting up //p' | tr '\n' ' '
echo
for p in $packages; do
    in_root "dpkg-query -W -f='\${db:Status-Status}' $p" | grep -qx installed || fail "$p is not installed"
done

echo "--- the tool"
out=$(in_root 'kelvaris --version' 2>&1) || fail "kelvaris --version: $out"
echo "$out"
in_root 'man -w kelvaris >/dev/null 2>&1 || test -f /usr/share/man/man1/kelvaris.1.gz' || fail "no manual page"
if out=$(in_root 'cd /tmp && printf "a packaged message\n" > msg.txt &&
        kelvaris keygen -q --no-passphrase -o k && kelvaris sign -q -k k.key msg.txt &&
        kelvaris verify -p k.pub msg.txt' 2>&1); then
    echo "$out"
else
    fail "keygen, sign, verify in the root: $out"
fi
in_root 'cd /tmp && printf "changed\n" >> msg.txt && ! kelvaris verify -q -p k.pub msg.txt 2>/dev/null' ||
    fail "the tool accepts a changed file"
in_root 'cd /tmp && printf "a packaged message\n" > msg.txt'

echo "--- the provider, from OpenSSL's module folder"
if out=$(in_root 'cd /tmp && P="-provider default -provider kelvaris" &&
        openssl pkeyutl $P -sign -rawin -inkey k.key -in msg.txt -out msg.raw &&
        openssl pkeyutl $P -verify -rawin -pubin -inkey k.pub -in msg.txt -sigfile msg.raw &&
        kelvaris verify --legacy -p k.pub -x msg.raw msg.txt' 2>&1); then
    echo "$out"
else
    fail "openssl with the provider: $out"
fi

echo "--- a program built against libkelvaris-dev"
if out=$(in_root 'cd /tmp && g++ -o example sign_with_key_file.cpp $(pkg-config --cflags --libs kelvaris-files) &&
        ./example k.key msg.txt msg.asc && kelvaris verify -p k.pub -x msg.asc msg.txt' 2>&1); then
    echo "$out"
else
    fail "the key-file example against the -dev package: $out"
fi
rm -rf "$root"
finish
