#!/bin/sh
# End-to-end test of the command-line tool in a fresh temporary directory:
# keygen, sign and verify, tampered inputs, wrong files and usage errors.
# Usage: cli_test.sh PATH/TO/kelvaris
set -u
tool=$1
case $tool in /*) ;; *) tool=$(pwd)/$tool ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect CODE PATTERN COMMAND...: runs the tool with COMMAND, checks the exit
# status and that standard output or error contains PATTERN (a fixed string).
expect() {
    code=$1 pattern=$2
    shift 2
    "$tool" "$@" >out.txt 2>err.txt </dev/null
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
# Right size, wrong content: the root no longer belongs to the seeds.
cp alice.key damaged.key
flip damaged.key 60
expect 2 "damaged.key: not a KELVARIS secret key file" sign -k damaged.key -o x.sig msg.txt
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
