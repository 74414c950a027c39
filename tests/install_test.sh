#!/bin/sh
# Usage: install_test.sh CMAKE BUILD_DIR CLIENTS_DIR CC CXX
#
# Installs the library built in BUILD_DIR into a fresh temporary prefix and
# uses it as a client would:
#   - every installed header compiles on its own, in C (the .h files) and in
#     C++20, with one include path, and declares exported names;
#   - a C and a C++ client (CLIENTS_DIR/c, CLIENTS_DIR/cxx) are built with
#     find_package(kelvaris) alone, and again with pkg-config alone, and each
#     of the four programs runs, with no LD_LIBRARY_PATH, against the library
#     of that prefix;
#   - a C++ client built for C++17 fails with the header's one message.
# Exits 77 (skipped) when pkg-config is not installed.
set -eu
cmake=$1
build=$2
clients=$3
cc=$4
cxx=$5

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
    loaded=$(ldd "$1" | grep 'libkelvaris\.so' || true)
    case $loaded in
        *"$prefix"*) ;;
        *) fail "$1 did not load the installed library: $loaded" ;;
    esac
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

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "install test passed"
