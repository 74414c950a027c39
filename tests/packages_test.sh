#!/bin/sh
# Usage: packages_test.sh SOURCE_DIR
#
# The Debian package check of scripts/kat and scripts/run-tests
# (scripts/lib/packages.sh), run against stand-ins for dpkg-query, apt-get
# and id, so that every path of a fresh machine is taken without touching
# this one's packages:
#   - as a user: the missing packages are named, apt-get is not run, exit 2;
#   - the kat job asks only for the packages tagged kat, the test job for all;
#   - as root: apt-get install -y of exactly the missing packages; when it
#     fails (empty package lists), apt-get update and a second try; a package
#     apt-get cannot install, or one still missing afterwards, exits 2;
#   - scripts/kat itself, as a user missing a kat package, stops before it
#     configures anything.
set -eu
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

stubs=$tmp/bin
mkdir "$stubs"
state=$tmp/state
export STATE="$state"
# dpkg-query -W -f=FORMAT PACKAGE: "installed" for a package listed in
# $STATE/installed, else dpkg-query's "no packages found" failure.
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for package; do :; done
grep -qx "$package" "$STATE/installed" 2>/dev/null || exit 1
printf installed
STUB
# apt-get: logs its arguments; "update" makes the lists current; "install"
# fails while $STATE/stale-lists exists, fails for a package listed in
# $STATE/unknown, "installs" the others unless $STATE/no-effect exists.
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$STATE/apt.log"
case $1 in
    update) rm -f "$STATE/stale-lists"; exit 0 ;;
    install) shift ;;
    *) exit 64 ;;
esac
[ ! -e "$STATE/stale-lists" ] || { echo "E: Unable to locate package" >&2; exit 100; }
for package; do
    [ "$package" = -y ] && continue
    if grep -qx "$package" "$STATE/unknown" 2>/dev/null; then
        echo "E: Unable to locate package $package" >&2
        exit 100
    fi
done
[ -e "$STATE/no-effect" ] && exit 0
for package; do [ "$package" = -y ] || echo "$package" >>"$STATE/installed"; done
STUB
cat >"$stubs/id" <<'STUB'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
STUB
chmod +x "$stubs"/*

list=$tmp/packages
cat >"$list" <<'LIST'
# a list like scripts/packages
present-tool     kat   already there
kelvaris-no-such-compiler  kat   missing, needed by the main job
kelvaris-no-such-checker   test  missing, needed by the tests only
LIST

# check NAME UID JOB: runs ensure_packages in a fresh state; sets $out and $status.
check() {
    name=$1
    rm -rf "$state"
    mkdir "$state"
    echo present-tool >"$state/installed"
    [ -z "${setup:-}" ] || eval "$setup"
    status=0
    out=$(cd "$tmp" && PATH="$stubs:$PATH" FAKE_UID=$2 sh -c \
        '. "$1"; ensure_packages probe "$2" "$3"; echo "returned"' sh \
        "$src/scripts/lib/packages.sh" "$list" "$3" 2>&1) || status=$?
    apt_log=$(cat "$state/apt.log" 2>/dev/null || true)
    echo "--- $name: exit $status"
    echo "$out" | sed 's/^/    /'
}
expect() {  # expect WHAT CONDITION...
    what=$1
    shift
    "$@" || fail "$name: $what"
}
has() { case $1 in *"$2"*) return 0 ;; esac; return 1; }
lacks() { ! has "$1" "$2"; }

setup=""
check "user, test job" 1000 test
expect "exits 2" [ "$status" -eq 2 ]
expect "names both missing packages" has "$out" \
    "missing Debian packages: kelvaris-no-such-compiler kelvaris-no-such-checker"
expect "gives the command" has "$out" "sudo apt-get install -y kelvaris-no-such-compiler"
expect "does not run apt-get" [ -z "$apt_log" ]

check "user, kat job" 1000 kat
expect "exits 2" [ "$status" -eq 2 ]
expect "names the kat package" has "$out" "missing Debian packages: kelvaris-no-such-compiler"
expect "leaves out the test-only package" lacks "$out" "kelvaris-no-such-checker"

setup='echo kelvaris-no-such-compiler >>"$state/installed"'
check "user, kat job, its packages all there" 1000 kat
expect "returns" [ "$status" -eq 0 ]
expect "returns" has "$out" "returned"

setup=""
check "root, kat job" 0 kat
expect "returns" has "$out" "returned"
expect "installs exactly the missing package" [ "$apt_log" = "install -y kelvaris-no-such-compiler" ]

setup='touch "$state/stale-lists"'
check "root, empty package lists" 0 test
expect "returns" has "$out" "returned"
expect "updates the lists and tries again" [ "$apt_log" = "install -y kelvaris-no-such-compiler kelvaris-no-such-checker
update
install -y kelvaris-no-such-compiler kelvaris-no-such-checker" ]

setup='echo kelvaris-no-such-checker >"$state/unknown"'
check "root, a package apt-get cannot find" 0 test
expect "exits 2" [ "$status" -eq 2 ]
expect "says which" has "$out" "apt-get could not install: kelvaris-no-such-compiler kelvaris-no-such-checker"

setup='touch "$state/no-effect"'
check "root, apt-get succeeds but the package is still missing" 0 kat
expect "exits 2" [ "$status" -eq 2 ]
expect "says so" has "$out" "still missing after apt-get install: kelvaris-no-such-compiler"

# scripts/kat itself, as a user on a machine without make: it names make and
# stops before it configures anything.
rm -rf "$state"
mkdir "$state"
sed -e 's/#.*//' "$src/scripts/packages" | awk 'NF && $1 != "make" {print $1}' >"$state/installed"
status=0
out=$(PATH="$stubs:$PATH" FAKE_UID=1000 "$src/scripts/kat" "$tmp/kat-build" 2>&1) || status=$?
name="scripts/kat as a user without make"
echo "--- $name: exit $status"
echo "$out" | sed 's/^/    /'
expect "exits 2" [ "$status" -eq 2 ]
expect "names make" has "$out" "kat: missing Debian packages: make"
expect "configures nothing" [ ! -e "$tmp/kat-build" ]

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "every case passed"
