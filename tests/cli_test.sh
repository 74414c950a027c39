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
# alice's keys are raw files (--raw), whose bytes the tests below change one
# at a time; PEM files, passphrases and fingerprints follow later.
expect 0 "alice.key (not encrypted)" keygen --raw -o alice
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

expect 0 "bob.key" keygen --raw -o bob
expect 1 "BAD signature" verify -p bob.pub msg.txt

# --- wrong files: exit 2 with the file named ------------------------------
head -c 31 alice.pub >short.pub
expect 2 "short.pub: not a KELVARIS public key file" verify -p short.pub msg.txt
expect 2 "this one has 64 bytes (the size of a raw secret key)" verify -p alice.key msg.txt
head -c 63 alice.key >short.key
expect 2 "short.key: not a KELVARIS secret key file" sign -k short.key -o x.sig msg.txt
expect 2 "alice.pub: not a KELVARIS secret key file" sign -k alice.pub -o x.sig msg.txt
expect 2 "this one has 17088 bytes (the size of a raw signature)" \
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
expect 2 "this one has 32 bytes (the size of a raw public key)" \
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
expect 2 "alice.key: already exists; use --force" keygen --raw -o alice
cmp -s alice.key alice.key.orig || fail "alice.key changed without --force"
# Either file blocks: no new secret key appears next to an old public key.
cp alice.pub carol.pub
expect 2 "carol.pub: already exists" keygen --no-passphrase -o carol
[ -e carol.key ] && fail "carol.key written although carol.pub exists"
expect 0 "alice.key" keygen --raw --force -o alice
cmp -s alice.key alice.key.orig && fail "--force did not make a new key"
[ "$(stat -c %a alice.key)" = 600 ] || fail "replaced alice.key has mode $(stat -c %a alice.key)"
expect 1 "BAD signature" verify -p alice.pub msg.txt

cp msg.txt.sig msg.txt.sig.orig
expect 2 "msg.txt.sig: already exists; use --force" sign -k alice.key msg.txt
cmp -s msg.txt.sig msg.txt.sig.orig || fail "msg.txt.sig changed without --force"
expect 0 "msg.txt.sig" sign --force -k alice.key msg.txt
expect 0 "Good signature" verify -p alice.pub msg.txt

expect 2 "no-such-dir/dave.key: cannot create: No such file" keygen --no-passphrase -o no-such-dir/dave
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
        "$tool" keygen --no-passphrase -q -o pair || fail "keygen -o pair"
        cp pair.$other pair.$other.orig
        rm pair.$ext
        make_target $kind pair.$ext
        for force in "" --force; do
            expect 2 "pair.$ext: $what" keygen --no-passphrase $force -o pair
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
    keygen --no-passphrase -o adir/
expect 2 "adir: is a directory; give the keys a name in it, as in -o adir/NAME" keygen --no-passphrase -o adir
expect 2 "adir/: names a directory" keygen --no-passphrase --force -o adir/
expect 2 "no-such-dir/: names a directory" keygen --no-passphrase -o no-such-dir/
[ -z "$(ls -A adir)" ] || fail "keygen -o adir wrote into it: $(ls -A adir)"
expect 0 "adir/erin.key" keygen --no-passphrase -o adir/erin
[ -e no-such-dir ] && fail "no-such-dir created"

# --- keygen --force replaces both key files or neither ----------------------
# new_pair: a fresh key pair "pair", with copies pair.key.orig, pair.pub.orig.
new_pair() {
    rm -rf pair.* .pair.*
    "$tool" keygen --no-passphrase -q -o pair || fail "keygen -o pair"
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
expect 2 "pair.pub: is a directory" keygen --no-passphrase --force -o pair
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
        expect "$code" "$message" keygen --no-passphrase $force -o pair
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
rollback: no unnamed files, .pub not renamed|KELVARIS_FAULT_NO_TMPFILE=1 KELVARIS_FAULT_RENAME_TO=pair.pub|--force|2|pair.pub: cannot write: Input/output error
replaced: no unnamed files|KELVARIS_FAULT_NO_TMPFILE=1|--force|0|Wrote public key pair.pub
ROWS

    # A new pair whose .pub cannot be linked: the new .key goes too.
    rm -f fresh.* fresh2.*
    tool_env="$preload KELVARIS_FAULT_LINK_TO=fresh.pub"
    expect 2 "fresh.pub: cannot write: Input/output error" keygen --no-passphrase -o fresh
    [ -e fresh.key ] && fail "fresh.key left without its public key"
    [ -e fresh.pub ] && fail "fresh.pub written"
    tool_env="$preload KELVARIS_FAULT_NO_LINKS=1"
    expect 0 "Wrote public key fresh2.pub" keygen --no-passphrase -o fresh2
    tool_env=
    no_leftovers "keygen -o fresh"

    # All files moved, but the directory cannot be synced: the new pair stays,
    # and so does the old key, named in the message.
    new_pair
    tool_env="$preload KELVARIS_FAULT_DIR_FSYNC=2"
    expect 2 "pair.key and pair.pub are in place but may not be on disk; the previous pair.key is kept as .pair.key.old-" \
        keygen --no-passphrase --force -o pair
    tool_env=
    matching_pair "final sync failed"
    set -- .pair.key.old-*
    cmp -s "$1" pair.key.orig || fail "final sync failed: $1 is not the old pair.key"
    rm -f .pair.key.old-*

    tool_env="$preload KELVARIS_FAULT_DIR_FSYNC=1"
    expect 2 "pair.sig is in place but may not be on disk" sign --force -k alice.key -o pair.sig msg.txt
    tool_env=
    expect 0 "Good signature" verify -p alice.pub msg.txt pair.sig

    # SIGTERM right after each step that creates, links or renames a file:
    # the signal is held back while a name is created and registered for
    # removal, and while the files move, so the run ends (exit 143) leaving
    # the old files or the new ones, and no temporary file, empty or not.
    # (mkstemp is what earlier versions called; this one does not.)
    # CALL[:N]|MORE FAULTS|COMMAND
    while IFS='|' read -r call faults cmd; do
        new_pair
        "$tool" sign -q -k pair.key -o pair.sig msg.txt || fail "sign -o pair.sig"
        cp pair.sig pair.sig.orig
        case $cmd in
        keygen) set -- keygen --no-passphrase --force -o pair ;;
        keygen-new) rm -f pair.key pair.pub && set -- keygen --no-passphrase -o pair ;;
        sign) set -- sign --force -k pair.key -o pair.sig msg.txt ;;
        esac
        what="SIGTERM after $call in $cmd${faults:+ ($faults)}"
        # shellcheck disable=SC2086 # one word per variable
        env $preload $faults KELVARIS_FAULT_SIGTERM_AFTER=$call "$tool" "$@" >out.txt 2>err.txt </dev/null
        got=$?
        if ! grep -q "fault: SIGTERM" err.txt; then
            echo "SKIP: $what: this build makes no such call"
            [ $got -eq 0 ] || fail "$what: exit $got: $(cat err.txt)"
            no_leftovers "$what"
            continue
        fi
        [ $got -eq 143 ] || fail "$what: exit $got, not 143 (ended by SIGTERM): $(cat err.txt)"
        case $cmd in
        keygen)
            if ! cmp -s pair.key pair.key.orig || ! cmp -s pair.pub pair.pub.orig; then
                cmp -s pair.key pair.key.orig && fail "$what: a new pair.pub beside the old pair.key"
                cmp -s pair.pub pair.pub.orig && fail "$what: a new pair.key beside the old pair.pub"
                matching_pair "$what"
            fi
            ;;
        keygen-new)
            if [ -e pair.key ] || [ -e pair.pub ]; then
                matching_pair "$what"
            fi
            ;;
        sign)
            cmp -s pair.sig pair.sig.orig || "$tool" verify -q -p pair.pub msg.txt pair.sig ||
                fail "$what: pair.sig is neither the old signature nor a new one"
            ;;
        esac
        no_leftovers "$what"
    done <<'ROWS'
mkstemp:1||keygen
mkstemp:3||keygen
create:1||keygen
create:2||keygen
link:1||keygen
link:2||keygen
link:3||keygen
rename:1||keygen
rename:2||keygen
create:1|KELVARIS_FAULT_NO_TMPFILE=1|keygen
create:2|KELVARIS_FAULT_NO_TMPFILE=1|keygen
link:1|KELVARIS_FAULT_NO_TMPFILE=1|keygen
rename:1|KELVARIS_FAULT_NO_TMPFILE=1|keygen
create:1||keygen-new
link:1||keygen-new
link:2||keygen-new
create:1|KELVARIS_FAULT_NO_TMPFILE=1|keygen-new
link:1|KELVARIS_FAULT_NO_TMPFILE=1|keygen-new
mkstemp:1||sign
create:1||sign
link:1||sign
rename:1||sign
create:1|KELVARIS_FAULT_NO_TMPFILE=1|sign
rename:1|KELVARIS_FAULT_NO_TMPFILE=1|sign
ROWS

    # A file that changes while it is signed (grows, is written to in place,
    # is replaced under its name) gets no signature: exit 2, nothing written,
    # not to a file and not to standard output. HOW|MESSAGE
    while IFS='|' read -r how message; do
        for out in file stdout; do
            printf 'a file to sign, which something else changes meanwhile\n' >changing.txt
            rm -f changing.txt.sig changing.txt.replacement
            what="a file that changes while it is signed ($how, to $out)"
            if [ $out = file ]; then
                set -- sign -k alice.key changing.txt
            else
                set -- sign -k alice.key -o - changing.txt
            fi
            env $preload "KELVARIS_FAULT_CHANGE=$how:$work/changing.txt" "$tool" "$@" >out.txt 2>err.txt </dev/null
            got=$?
            grep -qF "fault: change $work/changing.txt" err.txt || fail "$what: the file was not changed: $(cat err.txt)"
            [ $got -eq 2 ] || fail "$what: exit $got, expected 2"
            grep -qF "kelvaris: changing.txt: changed while it was being read ($message); no signature written" err.txt ||
                fail "$what: $(cat err.txt)"
            [ -e changing.txt.sig ] && fail "$what: changing.txt.sig written"
            [ -s out.txt ] && [ $out = stdout ] && fail "$what: a signature written to standard output"
        done
    done <<'ROWS'
grow|its size changed from 55 to 99 bytes
rewrite|it was written to
replace|another file was put under its name
ROWS
    no_leftovers "files that change while they are signed"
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
    expect_full 2 keygen --no-passphrase -o full
    expect_full 2 --help
    expect_full 2 help
    expect_full 2 help verify
    expect_full 2 sign --help
    expect_full 2 --version
    # Quiet runs write nothing there.
    expect_full 0 verify -q -p alice.pub msg.txt
    expect_full 0 sign -q --force -k alice.key -o full.sig msg.txt
    expect_full 0 keygen --no-passphrase -q --force -o full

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
expect_silent keygen --no-passphrase -q -o quiet
expect_silent sign --quiet -k quiet.key -o quiet.sig msg.txt
expect_silent verify -q -p quiet.pub msg.txt quiet.sig
expect 1 "BAD signature" verify -q -p alice.pub msg.txt quiet.sig
expect 2 "quiet.key: already exists" keygen --no-passphrase -q -o quiet
expect 2 "missing.key: cannot open" sign -q -k missing.key msg.txt
chmod 644 quiet.key
expect 0 "warning: quiet.key can be read by other users" \
    sign -q --force -k quiet.key -o quiet.sig msg.txt

version=$(sed -n 's/^project(kelvaris VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $here/../CMakeLists.txt"
expect 0 "kelvaris $version" --version
[ "$(cat out.txt)" = "kelvaris $version" ] || fail "--version printed: $(cat out.txt)"
expect 2 "--version takes no arguments" --version sign

# --- PEM key files, passphrases and fingerprints ---------------------------
# The pseudo-terminal driver and the PEM damager are Python scripts.
python=$(command -v python3) || fail "no python3: the terminal and damaged-PEM tests cannot run"
pty() { "$python" "$here/cli_pty.py" "$@"; }
pem() { "$python" "$here/cli_pem.py" "$@"; }
first_line() { head -n 1 "$1"; }

printf 'correct horse battery staple\n' >pass.txt
printf 'not the passphrase\n' >wrong.txt

# An encrypted key pair, through --passphrase-file.
expect 0 "Key fingerprint: SHA256:" keygen --passphrase-file pass.txt -o carl
grep -q "(not encrypted)" out.txt && fail "keygen calls an encrypted key unencrypted"
fp=$(sed -n 's/^Key fingerprint: //p' out.txt)
[ "$(first_line carl.pub)" = "-----BEGIN PUBLIC KEY-----" ] || fail "carl.pub: $(first_line carl.pub)"
[ "$(first_line carl.key)" = "-----BEGIN ENCRYPTED PRIVATE KEY-----" ] ||
    fail "carl.key: $(first_line carl.key)"
[ "$(stat -c %a carl.key)" = 600 ] || fail "carl.key has mode $(stat -c %a carl.key)"
grep -q 'correct horse' carl.key && fail "carl.key holds the passphrase"
expect 0 "Wrote signature carl.sig" sign -k carl.key --passphrase-file pass.txt -o carl.sig msg.txt
[ "$(size carl.sig)" = 17088 ] || fail "carl.sig is $(size carl.sig) bytes"
expect 0 "Good signature by $fp on msg.txt (public key carl.pub)" verify -p carl.pub msg.txt carl.sig
expect 1 "BAD signature" verify -p carl.pub changed.txt carl.sig

# Fingerprints: keygen's is that of the .pub, of the .key, of the public key
# that pubkey writes (PEM or raw), and the one verify names.
expect 0 "$fp" fingerprint carl.pub
[ "$(cat out.txt)" = "$fp" ] || fail "fingerprint carl.pub: $(cat out.txt), keygen said $fp"
expect 0 "$fp" fingerprint --passphrase-file pass.txt carl.key
[ "$(cat out.txt)" = "$fp" ] || fail "fingerprint carl.key: $(cat out.txt), keygen said $fp"
expect 0 "-----BEGIN PUBLIC KEY-----" pubkey -k carl.key --passphrase-file pass.txt
cmp -s out.txt carl.pub || fail "pubkey -k carl.key differs from carl.pub"
expect 0 "Key fingerprint: $fp" pubkey --raw -k carl.key --passphrase-file pass.txt -o carl-raw.pub
[ "$(size carl-raw.pub)" = 32 ] || fail "pubkey --raw wrote $(size carl-raw.pub) bytes"
expect 0 "$fp" fingerprint carl-raw.pub
expect 0 "Good signature by $fp" verify -p carl-raw.pub msg.txt carl.sig
expect 2 "carl-raw.pub: already exists; use --force" pubkey -k carl.key -o carl-raw.pub
expect 2 "carl.pub: a public key, not a secret key" pubkey -k carl.pub
expect 2 "carl.key: a secret key, not a public key; 'kelvaris pubkey -k carl.key' writes its public key" \
    verify -p carl.key msg.txt carl.sig
# Raw keys have fingerprints too, the same for both files.
afp=$("$tool" fingerprint alice.pub) || fail "fingerprint alice.pub"
[ "$("$tool" fingerprint alice.key)" = "$afp" ] || fail "alice.key and alice.pub differ in fingerprint"
[ "$afp" != "$fp" ] || fail "alice and carl have one fingerprint"
expect 0 "Good signature by $afp on msg.txt" verify -p alice.pub msg.txt

# An unencrypted PEM key, on purpose.
expect 0 "(not encrypted)" keygen --no-passphrase -o dora
[ "$(first_line dora.key)" = "-----BEGIN PRIVATE KEY-----" ] || fail "dora.key: $(first_line dora.key)"
[ "$(stat -c %a dora.key)" = 600 ] || fail "dora.key has mode $(stat -c %a dora.key)"
expect 0 "Wrote signature dora.sig" sign -k dora.key -o dora.sig msg.txt
expect 0 "Good signature" verify -p dora.pub msg.txt dora.sig

# Armored signatures, read back like raw ones; a raw key signs them too.
expect 0 "Wrote signature carl.asc" sign --armor -k carl.key --passphrase-file pass.txt -o carl.asc msg.txt
[ "$(first_line carl.asc)" = "-----BEGIN KELVARIS SIGNATURE-----" ] || fail "carl.asc: $(first_line carl.asc)"
[ "$(tail -n 1 carl.asc)" = "-----END KELVARIS SIGNATURE-----" ] || fail "carl.asc ends: $(tail -n 1 carl.asc)"
expect 0 "Good signature by $fp" verify -p carl.pub msg.txt carl.asc
expect 1 "BAD signature" verify -p carl.pub changed.txt carl.asc
expect 0 "Wrote signature alice.asc" sign -a -k alice.key -o alice.asc msg.txt
"$tool" verify -q -p alice.pub msg.txt - <alice.asc || fail "armored signature from a pipe"
# The armor's payload is the raw signature.
sed '1d;$d' carl.asc | base64 -d >carl-asc.raw 2>/dev/null
expect 0 "Good signature by $fp" verify -p carl.pub msg.txt carl-asc.raw
# Damaged text: bad base64, a wrong length, a wrong label.
sed '3s/^..../!!!!/' carl.asc >bad.asc
expect 2 "bad.asc: not a KELVARIS signature file: its PEM text is damaged" verify -p carl.pub msg.txt bad.asc
sed '3d' carl.asc >short.asc
expect 2 "short.asc: not a KELVARIS signature file: its text holds 17040 bytes" verify -p carl.pub msg.txt short.asc
sed '1s/KELVARIS SIGNATURE/SIGNATURE/;$s/KELVARIS SIGNATURE/SIGNATURE/' carl.asc >label.asc
expect 2 "label.asc: not a KELVARIS signature file: its PEM block is \"SIGNATURE\"" \
    verify -p carl.pub msg.txt label.asc
expect 2 "carl.pub: a public key, not a signature" verify -p carl.pub msg.txt carl.pub

# PEM files of the wrong kind or damaged, each named with its reason.
head -c 60 carl.pub >cut.pub
expect 2 "cut.pub: not a KELVARIS public key file: its PEM text is damaged" verify -p cut.pub msg.txt carl.sig
printf 'hello\n' >text.key
expect 2 "text.key: not a KELVARIS secret key file: a secret key file is PEM text or 64 raw bytes, this one has 6 bytes" \
    sign -k text.key -o x.sig msg.txt
expect 2 "empty: not a KELVARIS public key file: a public key file is PEM text or 32 raw bytes, this one has 0 bytes (the file is empty)" \
    verify -p empty msg.txt carl.sig

# --- passphrase files -------------------------------------------------------
# The first line, without its newline; no newline at all is fine too.
printf 'one line' >p-bare.txt
printf 'one line\nand another\n' >p-two.txt
printf 'one line \n' >p-space.txt
expect 0 "eve.key" keygen --passphrase-file p-bare.txt -o eve
expect 0 "Wrote signature" sign -f -k eve.key --passphrase-file p-two.txt -o eve.sig msg.txt
expect 0 "Good signature" verify -p eve.pub msg.txt eve.sig
"$tool" sign -q -f -k eve.key --passphrase-file - -o eve.sig msg.txt <p-bare.txt ||
    fail "--passphrase-file - (standard input)"
expect 2 "only one input" sign -k - --passphrase-file - -o eve.sig msg.txt

# Wrong passphrases: exit 2, the file named, nothing written. (eve.key
# encrypted again with scrypt's p = 1, the cost of a key of earlier
# versions, as the loop decrypts a dozen times.)
rm -f w.sig
: >p-empty.txt
pem rekey eve.key p-bare.txt 1 eve1.key || fail "cli_pem.py rekey eve.key"
expect 0 "Wrote signature" sign -f -k eve1.key --passphrase-file p-bare.txt -o eve1.sig msg.txt
expect 0 "Good signature" verify -p eve.pub msg.txt eve1.sig
for p in wrong.txt p-space.txt p-empty.txt pass.txt; do
    expect 2 "eve1.key: wrong passphrase or damaged key" sign -k eve1.key --passphrase-file $p -o w.sig msg.txt
    expect 2 "eve1.key: wrong passphrase or damaged key" fingerprint --passphrase-file $p eve1.key
    expect 2 "eve1.key: wrong passphrase or damaged key" pubkey --passphrase-file $p -k eve1.key -o w.pub
done
[ -e w.sig ] || [ -e w.pub ] && fail "written with a wrong passphrase"
expect 2 "p-empty.txt: the passphrase (its first line) is empty; or --no-passphrase" \
    keygen --passphrase-file p-empty.txt -o nokey
expect 2 "missing.txt: cannot open" keygen --passphrase-file missing.txt -o nokey
expect 2 "--no-passphrase and --passphrase-file exclude each other" \
    keygen --no-passphrase --passphrase-file pass.txt -o nokey
expect 2 "raw key files (--raw) cannot have a passphrase" keygen --raw --passphrase-file pass.txt -o nokey
[ -e nokey.key ] || [ -e nokey.pub ] && fail "nokey written"
# Existing outputs are refused before any passphrase is asked for.
expect 2 "eve.sig: already exists" sign -k eve.key -o eve.sig msg.txt
expect 2 "eve.key: already exists" keygen -o eve

# --- no terminal: a clear error, never a wait -------------------------------
if command -v setsid >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1; then
    # notty CODE PATTERN COMMAND...: the tool in a new session, without a
    # controlling terminal, standard input from /dev/null.
    notty() {
        code=$1 pattern=$2
        shift 2
        timeout 60 setsid -w "$tool" "$@" >out.txt 2>err.txt </dev/null
        got=$?
        [ "$got" -eq "$code" ] || fail "kelvaris $* without a terminal: exit $got, expected $code: $(cat err.txt)"
        [ -z "$pattern" ] || grep -qF -- "$pattern" err.txt ||
            fail "kelvaris $* without a terminal: no '$pattern' in: $(cat err.txt)"
    }
    notty 2 "nokey.key: no terminal to ask for the passphrase at; give --passphrase-file FILE, or --no-passphrase for a key without one" \
        keygen -o nokey
    [ -e nokey.key ] || [ -e nokey.pub ] && fail "nokey written without a passphrase"
    notty 2 "carl.key: no terminal to ask for the passphrase at; the key is encrypted: give --passphrase-file FILE" \
        sign -k carl.key -o w.sig msg.txt
    notty 2 "carl.key: no terminal" fingerprint carl.key
    # Keys without a passphrase need no terminal.
    notty 0 "" sign -q -k dora.key -o notty.sig msg.txt
else
    fail "no setsid or timeout: the tests without a terminal cannot run"
fi

# --- passphrases typed at a terminal ----------------------------------------
# Typed twice at keygen; not echoed; then typed once at sign, whose message
# comes from a pipe (the terminal, not standard input, is asked).
pty --transcript tty.txt 'expect:Passphrase for the new key tty.key: ' 'send:typed secret\n' \
    'expect:The same passphrase again: ' 'send:typed secret\n' -- "$tool" keygen -o tty >pty.txt ||
    fail "keygen at a terminal: exit $?: $(cat tty.txt)"
grep -q "echo on" pty.txt || fail "keygen left the terminal's echo off"
grep -q "typed secret" tty.txt && fail "the passphrase was echoed: $(cat tty.txt)"
grep -q "Key fingerprint: SHA256:" tty.txt || fail "keygen at a terminal: $(cat tty.txt)"
[ "$(first_line tty.key)" = "-----BEGIN ENCRYPTED PRIVATE KEY-----" ] || fail "tty.key: $(first_line tty.key)"
printf 'typed secret\n' >tty-pass.txt
expect 0 "Wrote signature" sign -k tty.key --passphrase-file tty-pass.txt -o tty-file.sig msg.txt
pty --stdin msg.txt --stdout tty.sig --transcript tty.txt 'expect:Passphrase for tty.key: ' \
    'send:typed secret\n' -- "$tool" sign -k tty.key -o - - >pty.txt ||
    fail "sign at a terminal: exit $?: $(cat tty.txt)"
expect 0 "Good signature" verify -p tty.pub msg.txt tty.sig
# A wrong passphrase typed; two that differ at keygen; an empty one.
pty --transcript tty.txt 'expect:Passphrase for tty.key: ' 'send:mistyped\n' -- \
    "$tool" sign -k tty.key -o tty-bad.sig msg.txt >pty.txt
[ $? -eq 2 ] || fail "sign with a wrong typed passphrase: not exit 2"
grep -q "tty.key: wrong passphrase or damaged key" tty.txt || fail "wrong typed passphrase: $(cat tty.txt)"
pty --transcript tty.txt 'expect:new key tty2.key: ' 'send:first\n' 'expect:again: ' 'send:second\n' -- \
    "$tool" keygen -o tty2 >pty.txt
[ $? -eq 2 ] || fail "keygen with two different passphrases: not exit 2"
grep -q "the two passphrases differ: no key written" tty.txt || fail "differing passphrases: $(cat tty.txt)"
pty --transcript tty.txt 'expect:new key tty2.key: ' 'send:\n' -- "$tool" keygen -o tty2 >pty.txt
[ $? -eq 2 ] || fail "keygen with an empty passphrase: not exit 2"
grep -q "empty passphrase: no key written" tty.txt || fail "empty typed passphrase: $(cat tty.txt)"
[ -e tty2.key ] || [ -e tty2.pub ] && fail "tty2 written"
# Interrupted at the prompt: the terminal gets its echo back.
pty --transcript tty.txt 'expect:Passphrase for tty.key: ' 'send:half\003' -- \
    "$tool" sign -k tty.key -o tty-int.sig msg.txt >pty.txt
[ $? -eq 130 ] || fail "Ctrl-C at the prompt: not killed by SIGINT"
grep -q "echo on" pty.txt || fail "Ctrl-C at the prompt left the terminal's echo off"
[ -e tty-int.sig ] && fail "tty-int.sig written"
no_leftovers "passphrases at a terminal"

# --- damaged secret key files -----------------------------------------------
# Unencrypted PKCS#8: the key's 64 bytes end the DER. Damage to the secret
# seed, the public seed or the root is found; damage to the structure before
# the key either is refused or leaves the key as it was.
der=$(pem length dora.key)
key_at=$((der - 64))
offset=0
while [ $offset -lt "$der" ]; do
    pem flip dora.key $offset damaged.key
    k=$((offset - key_at))
    "$tool" sign -q -k damaged.key -o damaged.sig msg.txt 2>err.txt
    got=$?
    if [ $k -lt 0 ]; then
        if [ $got -eq 0 ]; then
            "$tool" verify -q -p dora.pub msg.txt damaged.sig || fail "DER byte $offset: a damaged key signs"
        fi
    elif [ $k -lt 16 ] || [ $k -ge 32 ]; then
        [ $got -eq 2 ] && grep -q "damaged.key: damaged secret key" err.txt ||
            fail "damage to byte $k of the unencrypted key: exit $got: $(cat err.txt)"
    fi
    rm -f damaged.sig
    offset=$((offset + 1))
done

# --- with the openssl command and the provider module -----------------------
# The module is found beside the tool's build (or install), or named by
# KELVARIS_TEST_MODULE_DIR. A tool built with a sanitizer has an
# instrumented module, which the openssl command loads only with the
# sanitizer's runtime preloaded (KELVARIS_TEST_PRELOAD).
tooldir=$(dirname "$tool")
module_dir=${KELVARIS_TEST_MODULE_DIR:-}
for d in "$tooldir/../provider" "$tooldir"/../lib*/ossl-modules; do
    [ -z "$module_dir" ] && [ -e "$d/kelvaris.so" ] && module_dir=$(cd "$d" && pwd)
done
ossl() {
    sub=$1
    shift
    env OPENSSL_MODULES="$module_dir" ${KELVARIS_TEST_PRELOAD:+LD_PRELOAD=$KELVARIS_TEST_PRELOAD} \
        openssl "$sub" -provider kelvaris -provider default "$@"
}
if grep -qa -e __asan_init -e __tsan_init "$tool" && [ -z "${KELVARIS_TEST_PRELOAD:-}" ]; then
    echo "SKIP: openssl interoperation: the tool and module are built with a sanitizer (set KELVARIS_TEST_PRELOAD)"
elif ! command -v openssl >/dev/null 2>&1; then
    fail "no openssl command: the interoperation tests cannot run (Debian package openssl)"
elif [ -z "$module_dir" ]; then
    fail "no provider module kelvaris.so beside $tool: set KELVARIS_TEST_MODULE_DIR"
else
    # The tool's encrypted key: PBES2 with scrypt (N=16384, r=8, p=32) and
    # AES-256-CBC, as openssl sees it.
    openssl asn1parse -in carl.key >asn1.txt 2>&1 || fail "asn1parse carl.key: $(cat asn1.txt)"
    for item in ":PBES2" ":scrypt" "INTEGER           :4000" "INTEGER           :08" \
        "INTEGER           :20" ":aes-256-cbc"; do
        grep -qF -- "$item" asn1.txt || fail "carl.key has no '$item': $(cat asn1.txt)"
    done

    # The tool's files in openssl: the secret key decrypts (and a wrong
    # passphrase fails there too), its public key is the .pub byte for byte,
    # a raw signature verifies with the .pub, and the fingerprint is the
    # SHA-256 of the DER public key.
    ossl pkey -in carl.key -passin file:pass.txt -pubout -out ossl-carl.pub 2>err.txt ||
        fail "openssl pkey -in carl.key: $(cat err.txt)"
    cmp -s ossl-carl.pub carl.pub || fail "openssl's public key of carl.key differs from carl.pub"
    ossl pkey -in carl.key -passin file:wrong.txt -noout 2>/dev/null &&
        fail "openssl read carl.key with a wrong passphrase"
    ossl pkey -in dora.key -noout 2>err.txt || fail "openssl pkey -in dora.key: $(cat err.txt)"
    ossl pkey -in tty.key -passin file:tty-pass.txt -noout 2>err.txt || fail "openssl pkey -in tty.key: $(cat err.txt)"
    for sig in carl.sig carl-asc.raw; do
        ossl pkeyutl -verify -rawin -pubin -inkey carl.pub -in msg.txt -sigfile $sig >out.txt 2>&1 ||
            fail "openssl pkeyutl -verify $sig: $(cat out.txt)"
    done
    ossl pkeyutl -verify -rawin -pubin -inkey carl.pub -in changed.txt -sigfile carl.sig >/dev/null 2>&1 &&
        fail "openssl verified carl.sig for changed.txt"
    ofp=SHA256:$(ossl pkey -pubin -in carl.pub -outform DER | openssl dgst -sha256 -binary | base64 | tr -d '=\n')
    [ "$ofp" = "$fp" ] || fail "fingerprint by openssl: $ofp, by the tool: $fp"
    ofp=SHA256:$(ossl pkey -in dora.key -pubout -outform DER | openssl dgst -sha256 -binary | base64 | tr -d '=\n')
    [ "$ofp" = "$("$tool" fingerprint dora.key)" ] || fail "fingerprint of dora.key by openssl: $ofp"

    # openssl's key files in the tool: unencrypted, PBKDF2 with AES-256
    # (openssl's default), scrypt; its signature verified by the tool.
    ossl genpkey -algorithm KELVARIS -out o.key 2>err.txt || fail "openssl genpkey: $(cat err.txt)"
    ossl pkey -in o.key -pubout -out o.pub
    ossl pkey -in o.key -aes256 -passout file:pass.txt -out o-aes.key
    ossl pkcs8 -topk8 -scrypt -in o.key -passout file:pass.txt -out o-scrypt.key
    ofp=$("$tool" fingerprint o.pub) || fail "fingerprint o.pub: $ofp"
    for k in o.key o-aes.key o-scrypt.key; do
        expect 0 "$ofp" fingerprint --passphrase-file pass.txt $k
        expect 0 "Wrote signature" sign -f -k $k --passphrase-file pass.txt -o o.sig msg.txt
        expect 0 "Good signature by $ofp" verify -p o.pub msg.txt o.sig
        ossl pkeyutl -verify -rawin -pubin -inkey o.pub -in msg.txt -sigfile o.sig >/dev/null 2>&1 ||
            fail "openssl does not verify the tool's signature with $k"
    done
    for k in o-aes.key o-scrypt.key; do
        expect 2 "$k: wrong passphrase or damaged key" sign -f -k $k --passphrase-file wrong.txt -o o.sig msg.txt
    done
    ossl pkeyutl -sign -rawin -inkey o.key -in msg.txt -out o-ossl.sig 2>err.txt ||
        fail "openssl pkeyutl -sign: $(cat err.txt)"
    expect 0 "Good signature by $ofp" verify -p o.pub msg.txt o-ossl.sig
    expect 0 "-----BEGIN PUBLIC KEY-----" pubkey -k o.key
    cmp -s out.txt o.pub || fail "pubkey -k o.key differs from openssl's o.pub"
    # A key of another algorithm is named as such.
    if openssl genpkey -algorithm ED25519 -out ed.key 2>/dev/null; then
        openssl pkey -in ed.key -pubout -out ed.pub
        expect 2 "ed.key: not a KELVARIS key: it is a key of another algorithm (ED25519)" sign -k ed.key -o x.sig msg.txt
        expect 2 "ed.pub: not a KELVARIS key: it is a key of another algorithm (ED25519)" verify -p ed.pub msg.txt carl.sig
    fi

    # The encrypted key damaged one bit at a time, every other byte of its
    # DER: each damage is refused, or leaves the decrypted key exactly as it
    # was (as openssl prints it). The key is carl.key encrypted again with
    # scrypt's p = 1 (its layout byte for byte, the cost of a key of earlier
    # versions), so that the hundred decryptions take seconds, not minutes.
    ossl pkey -in carl.key -passin file:pass.txt -text -noout >carl.txt
    pem rekey carl.key pass.txt 1 carl-p1.key || fail "cli_pem.py rekey carl.key"
    der=$(pem length carl-p1.key)
    offset=0
    while [ $offset -lt "$der" ]; do
        pem flip carl-p1.key $offset damaged.key
        if "$tool" fingerprint --passphrase-file pass.txt damaged.key >out.txt 2>err.txt; then
            ossl pkey -in damaged.key -passin file:pass.txt -text -noout >damaged.txt 2>&1
            cmp -s damaged.txt carl.txt ||
                fail "DER byte $offset of carl.key damaged: the tool takes a key that differs from carl.key's"
        elif ! grep -q -e "damaged.key: wrong passphrase or damaged key" \
            -e "damaged.key: damaged secret key" -e "damaged.key: cannot decrypt the key" \
            -e "damaged.key: not a KELVARIS" err.txt; then
            fail "DER byte $offset of carl.key damaged: $(cat err.txt)"
        fi
        offset=$((offset + 2))
    done
fi

# --- names are shown escaped -------------------------------------------------
# The table of hostile names is cli_names.py's; here, the one message that
# goes to the terminal itself, the passphrase prompt.
"$python" "$here/cli_names.py" "$tool" >names.txt 2>&1 || fail "hostile names: $(grep -v '^ok' names.txt)"
tail -n 1 names.txt
hostile=$(printf 'evil\033[2J\033[Hname')
pty --transcript tty.txt 'expect:Passphrase for the new key evil\\x1b[2J\\x1b[Hname.key: ' 'send:typed secret\n' \
    'expect:again: ' 'send:typed secret\n' -- "$tool" keygen -o "$hostile" >pty.txt ||
    fail "keygen -o a hostile name at a terminal: $(cat tty.txt)"
LC_ALL=C grep -q "$(printf '\033')" tty.txt && fail "the prompt showed an ESC: $(od -c tty.txt | head)"
rm -f "$hostile".key "$hostile".pub

# --- an output never replaces an input --------------------------------------
# Whatever name leads to the input (its own, a hard link, a symbolic link, a
# path through a linked folder, standard input or output), with --force or
# without: exit 2, and the input as it was.
"$tool" keygen --no-passphrase -q -o c2 || fail "keygen -o c2"
printf 'the only copy of a document\n' >doc.txt
printf 'a passphrase\n' >pp.txt
printf 'a passphrase\n' >pp.key
ln c2.key c2-hard.key
ln -s c2.key c2-sym.key
ln doc.txt doc-hard.txt
ln -s . here
for f in c2.key doc.txt pp.txt pp.key; do cp $f $f.orig; done
changed=0
runs=0
# unchanged VICTIM WHAT: VICTIM must still be VICTIM.orig.
unchanged() {
    runs=$((runs + 1))
    if ! cmp -s "$1" "$1.orig"; then
        fail "$2: $1 changed"
        changed=$((changed + 1))
        cp "$1.orig" "$1"
    fi
}
# VICTIM|MESSAGE|COMMAND
while IFS='|' read -r victim message command; do
    for force in "" --force; do
        # shellcheck disable=SC2086 # one word per argument
        expect 2 "$message; no output replaces an input, not even with --force" $command $force
        unchanged $victim "$command $force"
    done
done <<'ROWS'
c2.key|c2.key: is an input (the secret key)|pubkey -k c2.key -o c2.key
c2.key|c2.key: is an input (the secret key)|sign -k c2.key -o c2.key doc.txt
doc.txt|doc.txt: is an input (the file to sign)|sign -k c2.key -o doc.txt doc.txt
c2.key|c2-hard.key: is the same file as c2.key, an input (the secret key)|sign -k c2.key -o c2-hard.key doc.txt
c2.key|c2-hard.key: is the same file as c2.key, an input (the secret key)|pubkey -k c2.key -o c2-hard.key
c2.key|c2.key: is the same file as c2-sym.key, an input (the secret key)|sign -k c2-sym.key -o c2.key doc.txt
doc.txt|doc-hard.txt: is the same file as doc.txt, an input (the file to sign)|sign -k c2.key -o doc-hard.txt doc.txt
doc.txt|here/doc.txt: is the same file as doc.txt, an input (the file to sign)|sign -k c2.key -o here/doc.txt doc.txt
pp.txt|pp.txt: is an input (the passphrase file)|sign -k c2.key --passphrase-file pp.txt -o pp.txt doc.txt
pp.txt|pp.txt: is an input (the passphrase file)|pubkey -k c2.key --passphrase-file pp.txt -o pp.txt
pp.key|pp.key: is an input (the passphrase file)|keygen --passphrase-file pp.key -o pp
ROWS
[ -e pp.pub ] && fail "keygen -o pp wrote pp.pub"
# Standard input and output.
for force in "" --force; do
    "$tool" sign $force -k c2.key -o doc.txt - <doc.txt >out.txt 2>err.txt
    [ $? -eq 2 ] && grep -qF "doc.txt: is the same file as standard input, an input (the file to sign)" err.txt ||
        fail "sign $force -o doc.txt - <doc.txt: $(cat err.txt)"
    unchanged doc.txt "sign $force -o doc.txt - <doc.txt"
done
"$tool" pubkey -k c2.key >>c2.key 2>err.txt
[ $? -eq 2 ] && grep -qF "standard output: is the same file as c2.key, an input (the secret key)" err.txt ||
    fail "pubkey -k c2.key >>c2.key: $(cat err.txt)"
unchanged c2.key "pubkey -k c2.key >>c2.key"
"$tool" sign -k c2.key -o - doc.txt >>doc.txt 2>err.txt
[ $? -eq 2 ] && grep -qF "standard output: is the same file as doc.txt, an input (the file to sign)" err.txt ||
    fail "sign -o - doc.txt >>doc.txt: $(cat err.txt)"
unchanged doc.txt "sign -o - doc.txt >>doc.txt"
echo "outputs onto inputs: $runs runs, $changed inputs changed"
no_leftovers "outputs onto inputs"
rm -f c2* doc* pp* here

# --- leftovers of interrupted runs ------------------------------------------
# A run killed outright may leave .NAME.tmp-XXXXXX and .NAME.old-XXXXXX
# beside its outputs (earlier versions left many, holding whole secret
# keys). sign and pubkey warn of those beside their key; the next keygen of
# NAME removes them, and names each. Look-alikes, files that are not regular
# and files a running process holds locked are left alone.
"$tool" keygen --no-passphrase -q -o lo || fail "keygen -o lo"
left=".lo.key.tmp-AbC123 .lo.key.old-XyZ789 .lo.pub.tmp-Qwe456 .lo.pub.old-000000"
alike=".lo.key.tmp-AbC12 .lo.key.tmp-AbC1234 .lo.keyx.tmp-AbC123 .lo.key.tmp-AbC_23 lo.key.tmp-AbC123 .lo.key.new-AbC123"
for f in $left $alike; do cp lo.key "$f"; done
mkdir .lo.key.old-Dir123
ln -s lo.key .lo.key.old-Lnk123
expect 0 "kelvaris: warning: .lo.key.old-XyZ789, beside lo.key, was left by an interrupted run and may hold a copy of a secret key; remove it once lo.key is the key you want" \
    sign -q -k lo.key -o lo.sig msg.txt
[ "$(grep -c 'left by an interrupted run' err.txt)" -eq 2 ] && grep -qF ".lo.key.tmp-AbC123, beside lo.key" err.txt ||
    fail "sign -k lo.key warned of: $(cat err.txt)"
expect 0 "kelvaris: warning: .lo.key.old-XyZ789, beside lo.key" pubkey -q -k lo.key -o lo-again.pub
for f in $left; do [ -e "$f" ] || fail "sign or pubkey removed $f"; done
holder=""
if "$python" -c 'import fcntl' 2>/dev/null; then
    # A file in use: a running process holds it locked, as a running
    # kelvaris does its own.
    cp lo.key .lo.key.tmp-Use123
    "$python" -c 'import fcntl, sys, time
f = open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); print("held", flush=True); time.sleep(120)' \
        .lo.key.tmp-Use123 >held.txt &
    holder=$!
    tries=0
    while ! grep -q held held.txt && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
fi
expect 0 "kelvaris: removed .lo.key.old-XyZ789, which an interrupted run left beside lo.key" \
    keygen --no-passphrase --force -o lo
for f in $left; do
    grep -qF "kelvaris: removed $f, which an interrupted run left beside lo.${f#.lo.}" err.txt 2>/dev/null ||
        grep -qF "kelvaris: removed $f," err.txt || fail "keygen --force -o lo did not report $f: $(cat err.txt)"
    [ -e "$f" ] && fail "keygen --force -o lo left $f"
done
for f in $alike .lo.key.old-Dir123 .lo.key.old-Lnk123; do
    [ -e "$f" ] || [ -L "$f" ] || fail "keygen --force -o lo removed $f, which is not a leftover"
done
if [ -n "$holder" ]; then
    [ -e .lo.key.tmp-Use123 ] || fail "keygen --force -o lo removed .lo.key.tmp-Use123, which is in use"
    kill "$holder"
    wait "$holder" 2>/dev/null
    expect 0 "kelvaris: removed .lo.key.tmp-Use123" keygen --no-passphrase --force -o lo
else
    echo "SKIP: no fcntl module in $python: a leftover in use is not tested"
fi
rm -rf .lo.* lo.* lo-again.pub held.txt

# kill -9 and SIGTERM at random moments (see cli_crash.py).
"$python" "$here/cli_crash.py" "$tool" --kills 200 --terms 100 >crash.txt 2>&1 ||
    fail "interrupted runs: $(cat crash.txt)"
cat crash.txt

# --- passphrases are asked for after the checks -----------------------------
# carl.key is encrypted: a missing input, an output that cannot be written,
# that exists, that is an input or that is a terminal taking binary bytes is
# an error at once, without a prompt (an exit status of 124 means that the
# tool waited at one). MESSAGE|COMMAND
while IFS='|' read -r message command; do
    # shellcheck disable=SC2086 # one word per argument
    pty --timeout 20 --transcript tty.txt -- "$tool" $command >pty.txt
    got=$?
    [ $got -eq 2 ] || fail "kelvaris $command at a terminal: exit $got: $(cat tty.txt)"
    grep -qF -- "$message" tty.txt || fail "kelvaris $command at a terminal: no '$message' in: $(cat tty.txt)"
    grep -q "Passphrase" tty.txt && fail "kelvaris $command asked for a passphrase first"
done <<'ROWS'
kelvaris: missing.pdf: cannot open: No such file or directory|sign -k carl.key missing.pdf
kelvaris: no-such-dir/x.sig: cannot create: No such file or directory|sign -k carl.key -o no-such-dir/x.sig msg.txt
kelvaris: msg.txt/x.sig: cannot create: Not a directory|sign -k carl.key -o msg.txt/x.sig msg.txt
kelvaris: carl.key: is an input (the secret key)|sign --force -k carl.key -o carl.key msg.txt
kelvaris: carl.sig: already exists|sign -k carl.key -o carl.sig msg.txt
kelvaris: no-such-dir/x.pub: cannot create: No such file or directory|pubkey -k carl.key -o no-such-dir/x.pub
kelvaris: standard output is a terminal, and the output is binary: a raw signature is not written there; give --armor for PEM text, or -o FILE|sign -k carl.key -o - msg.txt
kelvaris: standard output is a terminal, and the output is binary: a raw key is not written there; leave out --raw for PEM text, or give -o FILE|pubkey --raw -k carl.key
ROWS
# Text goes to a terminal: an armored signature, a PEM public key.
pty --transcript tty.txt -- "$tool" sign --armor -k dora.key -o - msg.txt >pty.txt ||
    fail "sign --armor -o - at a terminal: $(cat tty.txt)"
grep -q -- "-----BEGIN KELVARIS SIGNATURE-----" tty.txt || fail "sign --armor -o - at a terminal: $(cat tty.txt)"
pty --transcript tty.txt -- "$tool" pubkey -k dora.key >pty.txt || fail "pubkey at a terminal: $(cat tty.txt)"
grep -q -- "-----BEGIN PUBLIC KEY-----" tty.txt || fail "pubkey at a terminal: $(cat tty.txt)"
no_leftovers "passphrases after the checks"

# --- option spellings -------------------------------------------------------
# As getopt_long reads them: short options grouped, a value attached or
# separate, --option=VALUE, unique abbreviations, options after operands,
# "--" before an operand that starts with "-". FILE|COMMAND (writes g.sig)
printf 'a file named -q\n' >./-q
while IFS='|' read -r file command; do
    rm -f g.sig
    # shellcheck disable=SC2086 # one word per argument
    expect_silent $command
    "$tool" verify -q -p alice.pub -- "$file" g.sig || fail "$command: g.sig is not a signature of $file"
done <<'ROWS'
msg.txt|sign -qfk alice.key -o g.sig msg.txt
msg.txt|sign -qf -kalice.key -og.sig msg.txt
msg.txt|sign -fqog.sig -k alice.key msg.txt
msg.txt|sign --key=alice.key --output=g.sig --force --quiet msg.txt
msg.txt|sign --ke alice.key --out=g.sig --fo --qu msg.txt
msg.txt|sign msg.txt -k alice.key -o g.sig -qf
-q|sign -qf -k alice.key -o g.sig -- -q
ROWS
"$tool" sign -qfk alice.key -o g.sig msg.txt || fail "sign -qfk"
expect_silent verify -qp alice.pub msg.txt g.sig
expect_silent keygen -qfo grp --no-passphrase
# MESSAGE|COMMAND
while IFS='|' read -r message command; do
    # shellcheck disable=SC2086 # one word per argument
    expect 2 "kelvaris: $message" $command
    grep -q "Try 'kelvaris " err.txt || fail "kelvaris $command: no pointer to the help"
done <<'ROWS'
unknown option '-z'|sign -qz -k alice.key msg.txt
option '--force' takes no value|sign --force=yes -k alice.key msg.txt
option '--help' takes no value|sign --help=yes
option '-k' needs a value|sign msg.txt -k
option '--key' needs a value|sign msg.txt --key
option '-o' given twice|sign -o a.sig -o b.sig -k alice.key msg.txt
option '--output' needs a non-empty value|sign --output= -k alice.key msg.txt
unexpected argument 'extra'|keygen -qo grp2 --no-passphrase extra
ROWS
rm -f ./-q ./-q.sig g.sig grp.*

# --- usage errors and help -------------------------------------------------
expect 2 "missing -o NAME" keygen
expect 2 "missing -k NAME.key" sign msg.txt
expect 2 "missing FILE to sign" sign -k alice.key
expect 2 "missing -p NAME.pub" verify msg.txt
expect 2 "give -o SIG when signing standard input" sign -k alice.key -
expect 2 "only one input" verify -p - - msg.txt.sig
expect 2 "unknown option '--bogus'" sign --bogus -k alice.key msg.txt
expect 2 "unknown command 'frobnicate'" frobnicate
expect 2 "missing key FILE" fingerprint
expect 2 "missing -k NAME.key" pubkey
expect 2 "unknown option '--armor'" verify --armor -p carl.pub msg.txt
expect 2 "Usage: kelvaris" 
expect 0 "Usage: kelvaris COMMAND" --help
expect 0 "17088 raw bytes" help
for cmd in keygen sign verify pubkey fingerprint; do
    expect 0 "Usage: kelvaris $cmd" "$cmd" --help
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
