#!/bin/sh
# End-to-end test of the command-line tool in a fresh temporary directory:
# keygen, sign and verify, tampered inputs, wrong files, outputs that must not
# be replaced, failures while files move into place (injected with
# cli_fault_shim.c where a C compiler is at hand), failed writes to standard
# output and error, and usage errors.
# Usage: cli_test.sh PATH/TO/kelvaris
set -u
tool=$1
case $tool in /*) ;; *) tool=$(pwd)/$tool ;; esac
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Environment assignments for the tool (VAR=VALUE ..., no spaces), if any.
tool_env=

# expect CODE PATTERN COMMAND...: runs the tool with COMMAND, checks the exit
# status and that standard output or error contains PATTERN (a fixed string).
expect() {
    code=$1 pattern=$2
    shift 2
    env $tool_env "$tool" "$@" >out.txt 2>err.txt </dev/null
    got=$?
    if [ "$got" -ne "$code" ]; then
        fail "kelvaris $*: exit $got, expected $code; stderr: $(cat err.txt)"
    elif ! grep -qF -- "$pattern" out.txt err.txt; then
        fail "kelvaris $*: no '$pattern' in output: $(cat out.txt err.txt)"
    fi
}

# flip FILE OFFSET: inverts the lowest bit of the byte at OFFSET.
flip() {
    old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((old ^ 1)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

size() { wc -c <"$1" | tr -d ' '; }

# no_leftovers WHEN: no temporary or backup file may remain in the directory.
no_leftovers() {
    left=$(ls -A | grep -e '\.tmp-' -e '\.old-')
    [ -z "$left" ] || fail "$1: files left behind: $left"
}

# same FILE WHEN: FILE must still equal FILE.orig.
same() {
    cmp -s "$1" "$1.orig" || fail "$2: $1 changed"
}

# --- keygen, sign, verify -------------------------------------------------
expect 0 "alice.key" keygen -o alice
[ "$(size alice.pub)" = 32 ] || fail "alice.pub is $(size alice.pub) bytes"
[ "$(size alice.key)" = 64 ] || fail "alice.key is $(size alice.key) bytes"
[ "$(stat -c %a alice.key)" = 600 ] || fail "alice.key has mode $(stat -c %a alice.key)"
[ -z "$(ls -A | grep tmp)" ] || fail "temporary files left: $(ls -A)"

printf 'a message to sign\n' >msg.txt
expect 0 "msg.txt.sig" sign -k alice.key msg.txt
[ "$(size msg.txt.sig)" = 17088 ] || fail "msg.txt.sig is $(size msg.txt.sig) bytes"
expect 0 "Good signature" verify -p alice.pub msg.txt
expect 0 "Good signature" verify -p alice.pub msg.txt msg.txt.sig

# Output elsewhere, and standard input and output.
expect 0 "other.sig" sign -k alice.key -o other.sig msg.txt
expect 0 "Good signature" verify -p alice.pub msg.txt other.sig
"$tool" sign -k alice.key -o - - <msg.txt >piped.sig 2>err.txt ||
    fail "sign from a pipe: $(cat err.txt)"
[ "$(size piped.sig)" = 17088 ] || fail "piped.sig is $(size piped.sig) bytes"
cat msg.txt | "$tool" verify -p alice.pub - piped.sig >out.txt 2>&1 ||
    fail "verify from a pipe: $(cat out.txt)"
cat piped.sig | "$tool" verify -p alice.pub msg.txt - >out.txt 2>&1 ||
    fail "verify a signature from a pipe: $(cat out.txt)"

# An empty file signs like any other.
: >empty
expect 0 "empty.sig" sign -k alice.key empty
expect 0 "Good signature" verify -p alice.pub empty

# A signature is randomized: two signatures of one file differ, both good.
cmp -s msg.txt.sig other.sig && fail "two signatures of msg.txt are identical"

# --- bad signatures: exit 1 -----------------------------------------------
cp msg.txt.sig bad.sig
flip bad.sig 9000
expect 1 "BAD signature" verify -p alice.pub msg.txt bad.sig
cp msg.txt.sig bad.sig
flip bad.sig 0
expect 1 "BAD signature" verify -p alice.pub msg.txt bad.sig

cp msg.txt changed.txt
flip changed.txt 3
expect 1 "BAD signature" verify -p alice.pub changed.txt msg.txt.sig

cp alice.pub bad.pub
flip bad.pub 20
expect 1 "BAD signature" verify -p bad.pub msg.txt
cp alice.pub bad.pub
flip bad.pub 2
expect 1 "BAD signature" verify -p bad.pub msg.txt

expect 0 "bob.key" keygen -o bob
expect 1 "BAD signature" verify -p bob.pub msg.txt

# --- wrong files: exit 2 with the file named ------------------------------
head -c 31 alice.pub >short.pub
expect 2 "short.pub: not a KELVARIS public key file" verify -p short.pub msg.txt
expect 2 "this one has 64 (the size of a secret key file)" verify -p alice.key msg.txt
head -c 63 alice.key >short.key
expect 2 "short.key: not a KELVARIS secret key file" sign -k short.key -o x.sig msg.txt
expect 2 "alice.pub: not a KELVARIS secret key file" sign -k alice.pub -o x.sig msg.txt
expect 2 "this one has 17088 (the size of a signature file)" \
    sign -k msg.txt.sig -o x.sig msg.txt
# Right size, wrong content: the root no longer belongs to the seeds. The
# secret seed (bytes 0-15), the public seed (32-47) and the root (48-63) are
# covered; the message PRF key (16-31) is not part of the public key.
for offset in 0 15 32 47 48 63; do
    cp alice.key damaged.key
    flip damaged.key "$offset"
    expect 2 "damaged.key: not a KELVARIS secret key file" sign -k damaged.key -o x.sig msg.txt
done
[ -e x.sig ] && fail "x.sig written for a bad key"

head -c 17087 msg.txt.sig >short.sig
expect 2 "short.sig: not a KELVARIS signature file" verify -p alice.pub msg.txt short.sig
cat msg.txt.sig msg.txt >long.sig
expect 2 "long.sig: not a KELVARIS signature file" verify -p alice.pub msg.txt long.sig
expect 2 "this one has 32 (the size of a public key file)" \
    verify -p alice.pub msg.txt alice.pub

expect 2 "missing.pub: cannot open: No such file" verify -p missing.pub msg.txt
expect 2 "missing.txt: cannot open: No such file" verify -p alice.pub missing.txt other.sig
cp msg.txt unsigned.txt
expect 2 "unsigned.txt.sig: cannot open: No such file" verify -p alice.pub unsigned.txt
expect 2 "missing.key: cannot open: No such file" sign -k missing.key msg.txt
expect 2 "missing.txt: cannot open: No such file" sign -k alice.key missing.txt
[ -e missing.txt.sig ] && fail "missing.txt.sig written"
mkdir adir
expect 2 "adir: is a directory" sign -k alice.key -o x.sig adir

# --- existing files --------------------------------------------------------
cp alice.key alice.key.orig
expect 2 "alice.key: already exists; use --force" keygen -o alice
cmp -s alice.key alice.key.orig || fail "alice.key changed without --force"
# Either file blocks: no new secret key appears next to an old public key.
cp alice.pub carol.pub
expect 2 "carol.pub: already exists" keygen -o carol
[ -e carol.key ] && fail "carol.key written although carol.pub exists"
expect 0 "alice.key" keygen --force -o alice
cmp -s alice.key alice.key.orig && fail "--force did not make a new key"
[ "$(stat -c %a alice.key)" = 600 ] || fail "replaced alice.key has mode $(stat -c %a alice.key)"
expect 1 "BAD signature" verify -p alice.pub msg.txt

cp msg.txt.sig msg.txt.sig.orig
expect 2 "msg.txt.sig: already exists; use --force" sign -k alice.key msg.txt
cmp -s msg.txt.sig msg.txt.sig.orig || fail "msg.txt.sig changed without --force"
expect 0 "msg.txt.sig" sign --force -k alice.key msg.txt
expect 0 "Good signature" verify -p alice.pub msg.txt

expect 2 "no-such-dir/dave.key: cannot create: No such file" keygen -o no-such-dir/dave
[ -e no-such-dir ] && fail "no-such-dir created"
[ -z "$(ls -A | grep tmp)" ] || fail "temporary files left: $(ls -A)"

# --- files that are read to their end, whatever size they report -----------
# Files under /proc report size 0, those under /sys 4096 (and cannot be
# mapped); either way the signature covers what reading the file gives.
for f in /proc/version /sys/devices/system/cpu/online; do
    if ! cat "$f" >copy.txt 2>/dev/null || [ ! -s copy.txt ]; then
        echo "SKIP: $f cannot be read here"
        continue
    fi
    expect 0 "Wrote signature proc.sig" sign --force -k alice.key -o proc.sig "$f"
    expect 0 "Good signature" verify -p alice.pub copy.txt proc.sig
    expect 0 "Good signature" verify -p alice.pub "$f" proc.sig
done
# Every reader of /proc/self/status sees its own process, so no copy matches;
# the signature must at least not be one of the empty message.
expect 0 "Wrote signature status.sig" sign -k alice.key -o status.sig /proc/self/status
expect 1 "BAD signature" verify -p alice.pub empty status.sig

# --- outputs that are not regular files are never replaced -----------------
# make_target KIND PATH, is_kind KIND PATH, described KIND
make_target() {
    case $1 in
    symlink) ln -s msg.txt "$2" ;;
    dangling-symlink) ln -s no-such-file "$2" ;;
    device) mknod "$2" c 1 3 2>/dev/null ;; # the null device
    fifo) mkfifo "$2" ;;
    directory) mkdir "$2" ;;
    esac
}
is_kind() {
    case $1 in
    symlink | dangling-symlink) [ -L "$2" ] ;;
    device) [ -c "$2" ] && [ ! -L "$2" ] ;;
    fifo) [ -p "$2" ] && [ ! -L "$2" ] ;;
    directory) [ -d "$2" ] && [ ! -L "$2" ] ;;
    esac
}
described() {
    case $1 in
    symlink | dangling-symlink) echo "is a symbolic link" ;;
    device) echo "is a character device" ;;
    fifo) echo "is a FIFO" ;;
    directory) echo "is a directory" ;;
    esac
}
cp msg.txt msg.txt.orig
for kind in symlink dangling-symlink device fifo directory; do
    what="$(described $kind), not a regular file"
    t=target-$kind
    if ! make_target $kind $t; then
        echo "SKIP: cannot make a $kind here (mknod needs root)"
        continue
    fi
    for force in "" --force; do
        expect 2 "$t: $what" sign $force -k alice.key -o $t msg.txt
        is_kind $kind $t || fail "sign $force replaced the $kind $t"
    done
    same msg.txt "sign -o a $kind"
    rm -rf $t

    # As either file of a key pair: the other file of the old pair stays.
    for ext in pub key; do
        other=key
        [ $ext = key ] && other=pub
        rm -rf pair.*
        "$tool" keygen -q -o pair || fail "keygen -o pair"
        cp pair.$other pair.$other.orig
        rm pair.$ext
        make_target $kind pair.$ext
        for force in "" --force; do
            expect 2 "pair.$ext: $what" keygen $force -o pair
            is_kind $kind pair.$ext || fail "keygen $force replaced the $kind pair.$ext"
            same pair.$other "keygen $force with pair.$ext a $kind"
        done
    done
    no_leftovers "outputs onto a $kind"
done
rm -rf pair.*
expect 2 "out.sig/: names a directory" sign -k alice.key -o out.sig/ msg.txt

# --- keygen -o DIR ------------------------------------------------------------
expect 2 "adir/: names a directory; give the keys a name in it, as in -o adir/NAME" \
    keygen -o adir/
expect 2 "adir: is a directory; give the keys a name in it, as in -o adir/NAME" keygen -o adir
expect 2 "adir/: names a directory" keygen --force -o adir/
expect 2 "no-such-dir/: names a directory" keygen -o no-such-dir/
[ -z "$(ls -A adir)" ] || fail "keygen -o adir wrote into it: $(ls -A adir)"
expect 0 "adir/erin.key" keygen -o adir/erin
[ -e no-such-dir ] && fail "no-such-dir created"

# --- keygen --force replaces both key files or neither ----------------------
# new_pair: a fresh key pair "pair", with copies pair.key.orig, pair.pub.orig.
new_pair() {
    rm -rf pair.* .pair.*
    "$tool" keygen -q -o pair || fail "keygen -o pair"
    cp pair.key pair.key.orig
    cp pair.pub pair.pub.orig
}
# matching_pair WHEN: pair.key signs and pair.pub verifies.
matching_pair() {
    "$tool" sign -q --force -k pair.key -o pair.sig msg.txt &&
        "$tool" verify -q -p pair.pub msg.txt pair.sig ||
        fail "$1: pair.key and pair.pub do not belong together"
}

new_pair
rm pair.pub
mkdir pair.pub
expect 2 "pair.pub: is a directory" keygen --force -o pair
same pair.key "keygen --force with pair.pub a directory"
no_leftovers "keygen --force with pair.pub a directory"
rmdir pair.pub

# Failures after the checks, once the first file may be in place: the fault
# shim makes single calls fail.
shim=$work/fault_shim.so
for cc in ${CC:-} cc gcc clang; do
    "$cc" -shared -fPIC -o "$shim" "$here/cli_fault_shim.c" -ldl 2>/dev/null && break
done
if [ ! -e "$shim" ]; then
    echo "SKIP: no C compiler for the fault shim; failures while installing not tested"
else
    preload="LD_PRELOAD=$shim"
    # CASE|FAULTS|FORCE|EXIT|MESSAGE
    while IFS='|' read -r case faults force code message; do
        new_pair
        tool_env="$preload $faults"
        expect "$code" "$message" keygen $force -o pair
        tool_env=
        case $case in
        rollback*)
            same pair.key "$case"
            same pair.pub "$case"
            ;;
        replaced*)
            cmp -s pair.key pair.key.orig && fail "$case: pair.key not replaced"
            matching_pair "$case"
            ;;
        esac
        no_leftovers "$case"
    done <<'ROWS'
rollback: .pub not renamed|KELVARIS_FAULT_RENAME_TO=pair.pub|--force|2|pair.pub: cannot write: Input/output error
rollback: no hard links, .pub not renamed|KELVARIS_FAULT_NO_LINKS=1 KELVARIS_FAULT_RENAME_TO=pair.pub|--force|2|pair.pub: cannot write: Input/output error
rollback: backup not synced|KELVARIS_FAULT_DIR_FSYNC=1|--force|2|cannot sync the directory: Input/output error
rollback: no hard links, no --force|KELVARIS_FAULT_NO_LINKS=1||2|pair.key: already exists
replaced: no hard links|KELVARIS_FAULT_NO_LINKS=1|--force|0|Wrote public key pair.pub
replaced: removal of the backup not synced|KELVARIS_FAULT_DIR_FSYNC=3|--force|0|Wrote public key pair.pub
ROWS

    # A new pair whose .pub cannot be linked: the new .key goes too.
    rm -f fresh.* fresh2.*
    tool_env="$preload KELVARIS_FAULT_LINK_TO=fresh.pub"
    expect 2 "fresh.pub: cannot write: Input/output error" keygen -o fresh
    [ -e fresh.key ] && fail "fresh.key left without its public key"
    [ -e fresh.pub ] && fail "fresh.pub written"
    tool_env="$preload KELVARIS_FAULT_NO_LINKS=1"
    expect 0 "Wrote public key fresh2.pub" keygen -o fresh2
    tool_env=
    no_leftovers "keygen -o fresh"

    # All files moved, but the directory cannot be synced: the new pair stays,
    # and so does the old key, named in the message.
    new_pair
    tool_env="$preload KELVARIS_FAULT_DIR_FSYNC=2"
    expect 2 "pair.key and pair.pub are in place but may not be on disk; the previous pair.key is kept as .pair.key.old-" \
        keygen --force -o pair
    tool_env=
    matching_pair "final sync failed"
    set -- .pair.key.old-*
    cmp -s "$1" pair.key.orig || fail "final sync failed: $1 is not the old pair.key"
    rm -f .pair.key.old-*

    tool_env="$preload KELVARIS_FAULT_DIR_FSYNC=1"
    expect 2 "pair.sig is in place but may not be on disk" sign --force -k alice.key -o pair.sig msg.txt
    tool_env=
    expect 0 "Good signature" verify -p alice.pub msg.txt pair.sig
fi
rm -rf pair.* fresh*.*

# --- failed writes to standard output and error: exit 2 --------------------
if [ -w /dev/full ]; then
    # expect_full CODE COMMAND...: standard output is a full device.
    expect_full() {
        code=$1
        shift
        "$tool" "$@" >/dev/full 2>err.txt </dev/null
        got=$?
        if [ "$got" -ne "$code" ]; then
            fail "kelvaris $* >/dev/full: exit $got, expected $code; stderr: $(cat err.txt)"
        elif [ "$code" -eq 2 ] &&
            ! grep -qF "kelvaris: standard output: cannot write: No space left on device" err.txt; then
            fail "kelvaris $* >/dev/full: no message: $(cat err.txt)"
        fi
    }
    expect_full 2 verify -p alice.pub msg.txt
    expect_full 2 verify -p alice.pub changed.txt msg.txt.sig
    expect_full 2 sign -k alice.key -o - msg.txt
    expect_full 2 sign --force -k alice.key -o full.sig msg.txt
    expect_full 2 keygen -o full
    expect_full 2 --help
    expect_full 2 help
    expect_full 2 help verify
    expect_full 2 sign --help
    expect_full 2 --version
    # Quiet runs write nothing there.
    expect_full 0 verify -q -p alice.pub msg.txt
    expect_full 0 sign -q --force -k alice.key -o full.sig msg.txt
    expect_full 0 keygen -q --force -o full

    # A warning that cannot be written.
    cp alice.key open.key
    chmod 644 open.key
    "$tool" sign -q --force -k open.key -o full.sig msg.txt 2>/dev/full
    [ $? -eq 2 ] || fail "sign with a warning to a full standard error: exit not 2"
else
    echo "SKIP: no /dev/full"
fi
"$tool" verify -p alice.pub msg.txt >&- 2>err.txt
[ $? -eq 2 ] || fail "verify with standard output closed: exit not 2"
"$tool" verify -q -p alice.pub msg.txt >&- 2>err.txt ||
    fail "verify -q with standard output closed: $(cat err.txt)"

# --- -q and --version ----------------------------------------------------------
# expect_silent COMMAND...: exit 0 and not a byte on standard output or error.
expect_silent() {
    "$tool" "$@" >out.txt 2>err.txt </dev/null ||
        fail "kelvaris $*: exit $?; stderr: $(cat err.txt)"
    if [ -s out.txt ] || [ -s err.txt ]; then
        fail "kelvaris $*: not silent: $(cat out.txt err.txt)"
    fi
}
expect_silent keygen -q -o quiet
expect_silent sign --quiet -k quiet.key -o quiet.sig msg.txt
expect_silent verify -q -p quiet.pub msg.txt quiet.sig
expect 1 "BAD signature" verify -q -p alice.pub msg.txt quiet.sig
expect 2 "quiet.key: already exists" keygen -q -o quiet
expect 2 "missing.key: cannot open" sign -q -k missing.key msg.txt
chmod 644 quiet.key
expect 0 "warning: quiet.key can be read by other users" \
    sign -q --force -k quiet.key -o quiet.sig msg.txt

version=$(sed -n 's/^project(kelvaris VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $here/../CMakeLists.txt"
expect 0 "kelvaris $version" --version
[ "$(cat out.txt)" = "kelvaris $version" ] || fail "--version printed: $(cat out.txt)"
expect 2 "--version takes no arguments" --version sign

# --- usage errors and help -------------------------------------------------
expect 2 "missing -o NAME" keygen
expect 2 "missing -k NAME.key" sign msg.txt
expect 2 "missing FILE to sign" sign -k alice.key
expect 2 "missing -p NAME.pub" verify msg.txt
expect 2 "give -o SIG when signing standard input" sign -k alice.key -
expect 2 "only one input" verify -p - - msg.txt.sig
expect 2 "unknown option '--bogus'" sign --bogus -k alice.key msg.txt
expect 2 "unknown command 'frobnicate'" frobnicate
expect 2 "Usage: kelvaris" 
expect 0 "Usage: kelvaris COMMAND" --help
expect 0 "17088 bytes" help
for cmd in keygen sign verify; do
    expect 0 "Usage: kelvaris $cmd" "$cmd" --help
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
