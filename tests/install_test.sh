#!/bin/sh
# Usage: install_test.sh CMAKE BUILD_DIR CLIENTS_DIR CC CXX EXAMPLES_DIR
#
# Installs the library built in BUILD_DIR into a fresh temporary prefix and
# uses it as a client would:
#   - every installed header compiles on its own, in C (the .h files) and in
#     C++20, with one include path, and declares exported names;
#   - a C and a C++ client (CLIENTS_DIR/c, CLIENTS_DIR/cxx) are built with
#     find_package(kelvaris) alone, and again with pkg-config alone, and each
#     of the four programs runs, with no LD_LIBRARY_PATH, against the library
#     of that prefix;
#   - a C++ client built for C++17 fails with the header's one message;
#   - the key-file example of the documentation (EXAMPLES_DIR,
#     sign_with_key_file.cpp) is built with find_package(kelvaris) and with
#     pkg-config kelvaris-files, signs with keys that the installed
#     `kelvaris keygen` wrote (encrypted, plain, raw), and the installed
#     `kelvaris verify` accepts its signatures.
# Exits 77 (skipped) when pkg-config is not installed.
set -eu
cmake=$1
build=$2
clients=$3
cc=$4
cxx=$5
examples=$6

if ! command -v pkg-config >/dev/null 2>&1; then
    echo "pkg-config not found: install test skipped"
    exit 77
fi

# Nothing from the caller's environment may help the clients find the library.
unset LD_LIBRARY_PATH LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH \
    PKG_CONFIG_PATH CMAKE_PREFIX_PATH CFLAGS CXXFLAGS LDFLAGS 2>/dev/null || true

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log"
lib=$(find "$prefix" -name 'libkelvaris.so.0' | head -n 1)
[ -n "$lib" ] || { echo "FAIL: libkelvaris.so.0 not installed"; cat "$tmp/install.log"; exit 1; }
libdir=$(dirname "$lib")

# Runs the program $1 and checks it loaded the library of the prefix.
runs_against_prefix() {
    if ! out=$("$1" 2>&1); then
        fail "$1 failed: $out"
        return
    fi
    echo "$out"
    loads_from_prefix "$1"
}

# Checks that the program $1 loads every KELVARIS library from the prefix.
loads_from_prefix() {
    loaded=$(ldd "$1" | grep 'libkelvaris' || true)
    [ -n "$loaded" ] || fail "$1 loads no KELVARIS library"
    echo "$loaded" | while read -r line; do
        case $line in
            *"$prefix"*) ;;
            *) echo "FAIL: $1 did not load the installed library: $line" ;;
        esac
    done | grep . && failures=$((failures + 1))
    return 0
}

echo "--- installed headers"
[ "$(ls "$prefix/include")" = kelvaris ] || fail "include/ holds more than kelvaris/: $(ls "$prefix/include")"
for header in "$prefix"/include/kelvaris/*; do
    name=kelvaris/$(basename "$header")
    echo "$name"
    grep -q '^[^#]*KELVARIS_EXPORT' "$header" || fail "$name declares no exported name"
    case $name in
        *.h) printf '#include <%s>\n' "$name" |
            "$cc" -x c -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" - ||
            fail "$name does not compile on its own in C" ;;
    esac
    printf '#include <%s>\n' "$name" |
        "$cxx" -x c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" - ||
        fail "$name does not compile on its own in C++20"
done

echo "--- find_package(kelvaris)"
for lang in c cxx; do
    if "$cmake" -S "$clients/$lang" -B "$tmp/cmake-$lang" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/cmake-$lang.log" 2>&1 &&
        "$cmake" --build "$tmp/cmake-$lang" >>"$tmp/cmake-$lang.log" 2>&1; then
        runs_against_prefix "$tmp/cmake-$lang/client"
    else
        cat "$tmp/cmake-$lang.log"
        fail "the $lang client does not build with find_package"
    fi
done

echo "--- pkg-config kelvaris"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs kelvaris)
cxx_flags=$(pkg-config --cflags --libs kelvaris-cxx)
echo "flags: $flags; for C++: $cxx_flags"
# One include path: the library's header names do not reach clients bare.
# shellcheck disable=SC2086
if printf '#include <api.h>\n' | "$cc" -x c -fsyntax-only $flags - 2>/dev/null; then
    fail "<api.h> is on the include path of pkg-config's flags"
fi
# shellcheck disable=SC2086 # the flags are words
if "$cc" -o "$tmp/pc-c" "$clients/c/client.c" $flags; then
    runs_against_prefix "$tmp/pc-c"
else
    fail "the C client does not build with pkg-config"
fi
# A C++ client of kelvaris.hpp asks for kelvaris-cxx, which adds the
# language standard the header needs; no other flag.
# shellcheck disable=SC2086
if "$cxx" -o "$tmp/pc-cxx" "$clients/cxx/client.cpp" $cxx_flags; then
    runs_against_prefix "$tmp/pc-cxx"
else
    fail "the C++ client does not build with pkg-config kelvaris-cxx"
fi

echo "--- a C++ client below C++20"
# shellcheck disable=SC2086
if "$cxx" -std=c++17 -o "$tmp/old-cxx" "$clients/cxx/client.cpp" $flags >"$tmp/old.log" 2>&1; then
    fail "the C++ client built as C++17"
elif ! grep -q 'kelvaris.hpp needs C++20' "$tmp/old.log"; then
    cat "$tmp/old.log"
    fail "building for C++17 did not say that C++20 is needed"
else
    echo "refused with: $(grep -m 1 'needs C++20' "$tmp/old.log")"
fi

echo "--- the key-file example ($examples)"
tool=$prefix/bin/kelvaris
work=$tmp/example
mkdir -p "$work"
printf 'example passphrase\n' >"$work/pass.txt"
printf 'a file to sign\n' >"$work/msg.txt"
"$tool" keygen -q --passphrase-file "$work/pass.txt" -o "$work/enc" || fail "kelvaris keygen (encrypted)"
"$tool" keygen -q --no-passphrase -o "$work/plain" || fail "kelvaris keygen --no-passphrase"
"$tool" keygen -q --raw -o "$work/raw" || fail "kelvaris keygen --raw"
builds=""
if "$cmake" -S "$examples" -B "$tmp/cmake-example" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/cmake-example.log" 2>&1 &&
    "$cmake" --build "$tmp/cmake-example" >>"$tmp/cmake-example.log" 2>&1; then
    builds="$tmp/cmake-example/sign_with_key_file"
else
    cat "$tmp/cmake-example.log"
    fail "the example does not build with find_package"
fi
files_flags=$(pkg-config --cflags --libs kelvaris-files)
echo "flags for kelvaris-files: $files_flags"
# shellcheck disable=SC2086 # the flags are words
if "$cxx" -o "$tmp/pc-example" "$examples/sign_with_key_file.cpp" $files_flags; then
    builds="$builds $tmp/pc-example"
else
    fail "the example does not build with pkg-config kelvaris-files"
fi
for example in $builds; do
    loads_from_prefix "$example"
    for key in enc plain raw; do
        rm -f "$work/msg.txt.asc"
        if ! out=$("$example" "$work/$key.key" "$work/msg.txt" "$work/msg.txt.asc" "$work/pass.txt" 2>&1); then
            fail "$example with $key.key: $out"
            continue
        fi
        fp=$("$tool" fingerprint "$work/$key.pub")
        [ "$out" = "Signed $work/msg.txt with $fp" ] || fail "$example with $key.key printed: $out"
        verdict=$("$tool" verify -p "$work/$key.pub" -x "$work/msg.txt.asc" "$work/msg.txt" 2>&1) ||
            fail "kelvaris verify of the example's signature with $key.key: $verdict"
        echo "$example, $key.key: $verdict"
    done
    printf 'not the passphrase\n' >"$work/wrong.txt"
    if out=$("$example" "$work/enc.key" "$work/msg.txt" "$work/wrong.asc" "$work/wrong.txt" 2>&1); then
        fail "$example signed with a wrong passphrase"
    elif [ "$out" != "$work/enc.key: wrong passphrase or damaged key" ]; then
        fail "$example with a wrong passphrase said: $out"
    fi
    if out=$("$example" "$work/enc.key" "$work/msg.txt" "$work/none.asc" 2>&1); then
        fail "$example signed with an encrypted key and no passphrase"
    elif [ "$out" != "$work/enc.key: an encrypted key: a passphrase is needed" ]; then
        fail "$example without a passphrase said: $out"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "install test passed"
