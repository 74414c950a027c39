#!/bin/sh
# End-to-end test of the command-line tool in a fresh temporary directory:
# keygen, sign and verify, signature files (namespaces, key ids, trusted
# comments, many files at once, signatures of the earlier format with and
# without --legacy), tampered inputs, wrong files, outputs that must not be
# replaced, failures while files move into place (injected with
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
afp=$("$tool" fingerprint alice.pub) || fail "fingerprint alice.pub"
expect 0 "msg.txt.sig" sign -k alice.key msg.txt
# Text by default: the untrusted comment line, then the PEM block.
[ "$(sed -n 1p msg.txt.sig)" = "untrusted comment: signature by $afp" ] ||
    fail "msg.txt.sig starts: $(sed -n 1p msg.txt.sig)"
[ "$(sed -n 2p msg.txt.sig)" = "-----BEGIN KELVARIS FILE SIGNATURE-----" ] ||
    fail "msg.txt.sig's second line: $(sed -n 2p msg.txt.sig)"
[ "$(tail -n 1 msg.txt.sig)" = "-----END KELVARIS FILE SIGNATURE-----" ] ||
    fail "msg.txt.sig ends: $(tail -n 1 msg.txt.sig)"
expect 0 "Good signature by $afp on msg.txt (public key alice.pub, namespace file); trusted comment: time:" \
    verify -p alice.pub msg.txt
expect 0 "Good signature" verify -p alice.pub -x msg.txt.sig msg.txt

# Output elsewhere, and standard input and output.
expect 0 "other.sig" sign -k alice.key -o other.sig msg.txt
expect 0 "Good signature" verify -p alice.pub -x other.sig msg.txt
"$tool" sign -k alice.key -o - - <msg.txt >piped.sig 2>err.txt ||
    fail "sign from a pipe: $(cat err.txt)"
grep -q -- "-----BEGIN KELVARIS FILE SIGNATURE-----" piped.sig || fail "piped.sig: $(head -c 200 piped.sig)"
cat msg.txt | "$tool" verify -p alice.pub -x piped.sig - >out.txt 2>&1 ||
    fail "verify from a pipe: $(cat out.txt)"
cat piped.sig | "$tool" verify -p alice.pub -x - msg.txt >out.txt 2>&1 ||
    fail "verify a signature from a pipe: $(cat out.txt)"

# An empty file signs like any other.
: >empty
expect 0 "empty.sig" sign -k alice.key empty
expect 0 "Good signature" verify -p alice.pub empty

# A signature is randomized: two signatures of one file differ, both good.
cmp -s msg.txt.sig other.sig && fail "two signatures of msg.txt are identical"

# The binary form: the magic bytes, the version, then the fields.
expect 0 "Wrote signature bin.sig" sign --binary -k alice.key -t "a trusted comment" -o bin.sig msg.txt
[ "$(head -c 15 bin.sig | od -An -tx1 | tr -d ' \n')" = 89ff4b454c56415249532d53494701 ] ||
    fail "bin.sig starts: $(head -c 15 bin.sig | od -An -tx1)"
[ "$(size bin.sig)" = $((17088 + 50 + 4 + 17)) ] || fail "bin.sig is $(size bin.sig) bytes"
expect 0 "Good signature by $afp on msg.txt (public key alice.pub, namespace file); trusted comment: a trusted comment" \
    verify -p alice.pub -x bin.sig msg.txt
# The armor holds the binary form.
sed '1,2d;$d' other.sig | base64 -d >other.bin 2>/dev/null
expect 0 "Good signature" verify -p alice.pub -x other.bin msg.txt
[ "$(head -c 15 other.bin | od -An -tx1 | tr -d ' \n')" = 89ff4b454c56415249532d53494701 ] ||
    fail "the armor's payload is not the binary form: $(head -c 15 other.bin | od -An -tx1)"

# --- bad signatures: exit 1, and damage: exit 2 -----------------------------
# Every field of the binary form (namespace "file", 4 bytes; the comment "a
# trusted comment", 17) changed in one bit. OFFSET|EXIT|MESSAGE
while IFS='|' read -r offset code message; do
    cp bin.sig bad.sig
    flip bad.sig "$offset"
    expect "$code" "$message" verify -p alice.pub -x bad.sig msg.txt
done <<'ROWS'
0|2|bad.sig: not a KELVARIS file signature: it is neither armor text
13|2|bad.sig: not a KELVARIS file signature: it is neither armor text
14|2|bad.sig: a file signature of format version 0: this version of KELVARIS reads version 1
15|2|bad.sig: damaged file signature: 
16|1|BAD signature: bad.sig was made for the namespace "gile", not "file" (the one asked for)
19|1|BAD signature: bad.sig was made for the namespace "fild", not "file"
20|1|BAD signature: bad.sig is by another key: it names SHA256:
51|1|BAD signature: bad.sig is by another key: it names SHA256:
52|2|bad.sig: damaged file signature: 
53|2|bad.sig: damaged file signature:
54|1|BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub
70|1|BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub
71|1|BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub
9000|1|BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub
17158|1|BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub
ROWS
head -c 17158 bin.sig >short.sig
expect 2 "short.sig: damaged file signature: its signature has 17087 bytes, not 17088 (the file was cut short)" \
    verify -p alice.pub -x short.sig msg.txt
cat bin.sig msg.txt >long.sig
expect 2 "long.sig: damaged file signature: its signature has 17106 bytes, not 17088 (bytes follow it)" \
    verify -p alice.pub -x long.sig msg.txt

cp msg.txt changed.txt
flip changed.txt 3
expect 1 "BAD signature: msg.txt.sig is not a signature of changed.txt by the key in alice.pub ($afp): the file, the trusted comment or the signature was changed" \
    verify -p alice.pub -x msg.txt.sig changed.txt

# The trusted comment is covered: another one of the same length in its
# place (the fields still fit together) is a bad signature, in the binary
# form and in the armor.
LC_ALL=C sed 's/a trusted comment/a trusted commenT/' bin.sig >comment.sig
cmp -s bin.sig comment.sig && fail "comment.sig is bin.sig"
expect 1 "BAD signature: comment.sig is not a signature of msg.txt" verify -p alice.pub -x comment.sig msg.txt
base64 -w 64 comment.sig >comment.b64
{ echo "-----BEGIN KELVARIS FILE SIGNATURE-----"; cat comment.b64; echo "-----END KELVARIS FILE SIGNATURE-----"; } >comment.asc
expect 1 "BAD signature: comment.asc is not a signature of msg.txt" verify -p alice.pub -x comment.asc msg.txt
# The untrusted comment is not: changing it changes nothing.
sed '1s/.*/untrusted comment: anything at all/' msg.txt.sig >untrusted.sig
expect 0 "Good signature by $afp" verify -p alice.pub -x untrusted.sig msg.txt
grep -q "anything at all" out.txt && fail "verify showed the untrusted comment: $(cat out.txt)"

# Another key: named, with the key that signed.
cp alice.pub bad.pub
flip bad.pub 20
expect 1 "BAD signature: msg.txt.sig is by another key: it names $afp, the key in bad.pub is SHA256:" verify -p bad.pub msg.txt
expect 0 "bob.key" keygen --raw -o bob
bfp=$("$tool" fingerprint bob.pub)
expect 1 "BAD signature: msg.txt.sig is by another key: it names $afp, the key in bob.pub is $bfp" \
    verify -p bob.pub msg.txt

# --- namespaces ----------------------------------------------------------------
# A signature made for one purpose is never taken for another: a "git"
# signature does not verify as "file" (the default), nor the other way
# round, and the verdict names both.
expect 0 "Wrote signature git.sig" sign -k alice.key -n git -o git.sig msg.txt
expect 1 'BAD signature: git.sig was made for the namespace "git", not "file" (the one asked for)' \
    verify -p alice.pub -x git.sig msg.txt
expect 0 "Good signature by $afp on msg.txt (public key alice.pub, namespace git); trusted comment: time:" \
    verify -p alice.pub -n git -x git.sig msg.txt
expect 1 'BAD signature: msg.txt.sig was made for the namespace "file", not "git" (the one asked for)' \
    verify -p alice.pub --namespace=git msg.txt
expect 0 "Wrote signature rel.sig" sign -k alice.key --namespace release@example.org -o rel.sig msg.txt
expect 1 'BAD signature: rel.sig was made for the namespace "release@example.org", not "release"' \
    verify -p alice.pub -n release -x rel.sig msg.txt
expect 0 "namespace release@example.org)" verify -p alice.pub -n release@example.org -x rel.sig msg.txt
# Namespaces outside the rules are refused before anything is read or
# asked (carl.key, below, would ask). NAMESPACE|MESSAGE
long_ns=$(printf '%065d' 0)
while IFS='|' read -r ns message; do
    [ "$ns" = LONG ] && ns=$long_ns
    for command in "sign -k alice.key -o x.sig" "verify -p alice.pub -x msg.txt.sig"; do
        # shellcheck disable=SC2086 # one word per argument
        expect 2 "$message" $command -n "$ns" msg.txt
    done
done <<'ROWS'
Git|the namespace "Git" does not start with a lowercase letter or a digit
-git|the namespace "-git" does not start with a lowercase letter or a digit
git hub|the namespace "git hub" holds " " (allowed are a-z, 0-9 and - . _ @ / +)
LONG|has 65 characters, at most 64 are allowed
ROWS
expect 2 "option '-n' needs a non-empty value" sign -k alice.key -n "" -o x.sig msg.txt
[ -e x.sig ] && fail "x.sig written for a namespace outside the rules"

# --- trusted comments --------------------------------------------------------
# By default the signing time (UTC) and the file's name, last; -t gives
# another, "" none. verify shows it after a good verification; a change to
# it is a bad signature (above).
printf 'in a folder\n' >adir-msg.txt
mkdir -p sub && cp adir-msg.txt sub/notes.txt
expect 0 "Wrote signature sub/notes.txt.sig" sign -k alice.key sub/notes.txt
expect 0 "Good signature" verify -p alice.pub sub/notes.txt
grep -qE '; trusted comment: time:20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z file:notes.txt$' out.txt ||
    fail "the default trusted comment: $(cat out.txt)"
"$tool" sign -q -k alice.key -o stdin.sig - <msg.txt || fail "sign - from standard input"
expect 0 "Good signature" verify -p alice.pub -x stdin.sig msg.txt
grep -qE '; trusted comment: time:20[0-9-]*T[0-9:]*Z$' out.txt || fail "the default trusted comment of standard input: $(cat out.txt)"
# COMMENT|SHOWN (C.UTF-8, then C)|SHOWN IN C
while IFS='|' read -r comment shown shown_c; do
    comment=$(printf "$comment")
    rm -f tc.sig
    expect 0 "Wrote signature tc.sig" sign -k alice.key -t "$comment" -o tc.sig msg.txt
    LC_ALL=C.UTF-8 "$tool" verify -p alice.pub -x tc.sig msg.txt >out.txt 2>&1 || fail "verify tc.sig: $(cat out.txt)"
    [ "$(sed 's/.*; trusted comment: //' out.txt)" = "$shown" ] || fail "-t '$comment' shown as: $(cat out.txt)"
    LC_ALL=C "$tool" verify -p alice.pub -x tc.sig msg.txt >out.txt 2>&1 || fail "verify tc.sig: $(cat out.txt)"
    [ "$(sed 's/.*; trusted comment: //' out.txt)" = "$shown_c" ] || fail "-t '$comment' shown in C as: $(cat out.txt)"
done <<'ROWS'
release 1.2.3, built by CI|release 1.2.3, built by CI|release 1.2.3, built by CI
r\303\251sum\303\251 \342\200\223 final|résumé – final|r\u00e9sum\u00e9 \u2013 final
evil\342\200\256fdp.exe|evil\u202efdp.exe|evil\u202efdp.exe
a \\x1b b|a \x1b b|a \x1b b
||
ROWS
# Comments outside the rules are refused before anything is read or asked.
# COMMENT|MESSAGE
while IFS='|' read -r comment message; do
    [ "$comment" = LONG ] && comment=$(printf '%04097d' 0) || comment=$(printf "$comment")
    expect 2 "kelvaris: the trusted comment $message" sign -k alice.key -t "$comment" -o x.sig msg.txt
done <<'ROWS'
a\tb|holds a control character (U+0009)
line one\nline two|holds a control character (U+000A)
a\033[2Jb|holds a control character (U+001B)
a\302\233b|holds a control character (U+009B)
a\377b|is not UTF-8 text (at byte 1)
a\355\240\200b|is not UTF-8 text (at byte 1)
LONG|has 4097 bytes, at most 4096 are allowed
ROWS
[ -e x.sig ] && fail "x.sig written for a trusted comment outside the rules"

# --- many files in one command ------------------------------------------------
# sign writes FILE.sig for each, all or none; verify prints one verdict a
# file, and exits 0 only if all are good, 1 if any is bad (whatever else
# happened), 2 if none is bad but one could not be checked.
for f in f1 f2 f3; do printf 'the file %s\n' $f >$f; done
expect 0 "Wrote signature f1.sig" sign -k alice.key f1 f2 f3
[ "$(grep -c '^Wrote signature f[123].sig$' out.txt)" = 3 ] || fail "sign f1 f2 f3 said: $(cat out.txt)"
expect 0 "Good signature" verify -p alice.pub f1 f2 f3
for f in f1 f2 f3; do
    grep -q "^Good signature by $afp on $f (public key alice.pub, namespace file); trusted comment: time:.* file:$f\$" out.txt ||
        fail "no verdict for $f in: $(cat out.txt)"
done
[ "$(wc -l <out.txt)" -eq 3 ] || fail "verify f1 f2 f3 printed: $(cat out.txt)"
cp f2 f2.orig
printf 'changed\n' >>f2
expect 1 "BAD signature: f2.sig is not a signature of f2" verify -p alice.pub f1 f2 f3
grep -q "^Good signature by $afp on f1 " out.txt && grep -q "^Good signature by $afp on f3 " out.txt ||
    fail "verify with f2 bad: $(cat out.txt)"
expect 1 "BAD signature: f2.sig" verify -q -p alice.pub f1 f2 f3
[ "$(cat out.txt)" = "$(grep BAD out.txt)" ] || fail "verify -q printed a good verdict: $(cat out.txt)"
mv f3.sig f3.sig.orig
expect 1 "kelvaris: f3.sig: cannot open: No such file or directory" verify -p alice.pub f1 f2 f3
grep -q "^BAD signature: f2.sig" out.txt || fail "a bad signature beside a missing one: $(cat out.txt)"
mv f2.orig f2
expect 2 "kelvaris: f3.sig: cannot open: No such file or directory" verify -p alice.pub f1 f2 f3
[ "$(grep -c '^Good signature' out.txt)" = 2 ] || fail "the files beside a missing signature: $(cat out.txt)"
expect 2 "kelvaris: missing: cannot open" verify -p alice.pub f1 missing f2
mv f3.sig.orig f3.sig
# A signature file named as a FILE (the FILE SIG of earlier versions): its
# .sig is missing, and the message says how to give it.
expect 2 "other.sig.sig: cannot open: No such file or directory; to check a file against a signature file of another name, give -x SIG FILE (earlier versions took FILE SIG)" \
    verify -p alice.pub msg.txt other.sig
grep -q "^Good signature by $afp on msg.txt " out.txt || fail "verify msg.txt other.sig: $(cat out.txt)"
# All or none: one signature file in the way, and none is written.
printf 'the file f4\n' >f4
cp f1.sig f1.sig.orig
expect 2 "kelvaris: f1.sig: already exists; use --force" sign -k alice.key f4 f1
[ -e f4.sig ] && fail "sign f4 f1 wrote f4.sig although f1.sig was in the way"
same f1.sig "sign f4 f1 without --force"
expect 2 "kelvaris: f1.sig: is an input (the file to sign)" sign -f -k alice.key f1 f1.sig
same f1.sig "sign -f f1 f1.sig"
expect 0 "Wrote signature f4.sig" sign -f -k alice.key f4 f1
cmp -s f1.sig f1.sig.orig && fail "sign -f f4 f1 did not replace f1.sig"
expect 0 "Good signature" verify -p alice.pub f4 f1
expect 2 "'f1' is given twice" sign -k alice.key f1 f4 f1
# Two names of one file: refused as the same file, nothing signed.
mkdir -p linked && ln -sf .. linked/up && ln -f f4 f4-hard
for spelling in ./f1 linked/../f1 linked/up/f1; do
    expect 2 "'$spelling' and 'f1' are the same file" sign -f -k alice.key f1 "$spelling"
done
expect 2 "'f4-hard' and 'f4' are the same file" sign -f -k alice.key f4 f4-hard
[ -e f4-hard.sig ] && fail "sign f4 f4-hard wrote f4-hard.sig"
rm -rf linked f4-hard
expect 2 "-o SIG is for a single FILE" sign -k alice.key -o x.sig f1 f2
expect 2 "-x SIG is for a single FILE" verify -p alice.pub -x f1.sig f1 f2
expect 2 "--armor and --binary exclude each other" sign -a --binary -k alice.key -o x.sig f1
expect 2 "give -x SIG when the file comes from standard input" verify -p alice.pub f1 -
no_leftovers "many files"

# --- signatures of the earlier format -----------------------------------------
# 17088 raw bytes, or that as PEM "KELVARIS SIGNATURE": no namespace, so
# never taken for a file signature; checked as raw signatures of the file
# only with --legacy (real ones with the openssl command, below). The
# signature of an all-zero key would be needed to make one here; these are
# the refusals.
head -c 17088 /dev/zero >zeros.sig
{ echo "-----BEGIN KELVARIS SIGNATURE-----"; base64 -w 64 zeros.sig; echo "-----END KELVARIS SIGNATURE-----"; } >zeros.asc
for sig in zeros.sig zeros.asc; do
    expect 2 "kelvaris: $sig: not a KELVARIS signature file: neither a file signature nor a raw signature of the earlier format of msg.txt by the key in alice.pub" \
        verify -p alice.pub -x $sig msg.txt
    expect 1 "BAD signature: $sig is not a signature of msg.txt by the key in alice.pub ($afp; a raw signature of the earlier format, checked with --legacy)" \
        verify --legacy -p alice.pub -x $sig msg.txt
done
# --legacy takes file signatures as ever, with their checks.
expect 0 "Good signature by $afp on msg.txt (public key alice.pub, namespace file)" verify --legacy -p alice.pub msg.txt
expect 1 'BAD signature: git.sig was made for the namespace "git"' verify --legacy -p alice.pub -x git.sig msg.txt

# --- wrong files: exit 2 with the file named ------------------------------
head -c 31 alice.pub >short.pub
expect 2 "short.pub: not a KELVARIS public key file" verify -p short.pub msg.txt
expect 2 "this one has 64 bytes (the size of a raw secret key)" verify -p alice.key msg.txt
head -c 63 alice.key >short.key
expect 2 "short.key: not a KELVARIS secret key file" sign -k short.key -o x.sig msg.txt
expect 2 "alice.pub: not a KELVARIS secret key file" sign -k alice.pub -o x.sig msg.txt
expect 2 "this one has 17088 bytes (the size of a raw signature)" \
    sign -k zeros.sig -o x.sig msg.txt
# Right size, wrong content: the root no longer belongs to the seeds. The
# secret seed (bytes 0-15), the public seed (32-47) and the root (48-63) are
# covered; the message PRF key (16-31) is not part of the public key.
for offset in 0 15 32 47 48 63; do
    cp alice.key damaged.key
    flip damaged.key "$offset"
    expect 2 "damaged.key: not a KELVARIS secret key file" sign -k damaged.key -o x.sig msg.txt
done
[ -e x.sig ] && fail "x.sig written for a bad key"

expect 2 "alice.pub: not a KELVARIS file signature: it is neither armor text (-----BEGIN KELVARIS FILE SIGNATURE-----) nor the binary form (which starts with the bytes 89 FF \"KELVARIS-SIG\"); this one has 32 bytes" \
    verify -p alice.pub -x alice.pub msg.txt
expect 2 "alice.key: not a KELVARIS file signature: it is neither armor text (-----BEGIN KELVARIS FILE SIGNATURE-----) nor the binary form (which starts with the bytes 89 FF \"KELVARIS-SIG\"); this one has 64 bytes (the size of a raw secret key)" \
    verify -p alice.pub -x alice.key msg.txt

expect 2 "missing.pub: cannot open: No such file" verify -p missing.pub msg.txt
expect 2 "missing.txt: cannot open: No such file" verify -p alice.pub -x other.sig missing.txt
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
    expect 0 "Good signature" verify -p alice.pub -x proc.sig copy.txt
    expect 0 "Good signature" verify -p alice.pub -x proc.sig "$f"
done
# Every reader of /proc/self/status sees its own process, so no copy matches;
# the signature must at least not be one of the empty message.
expect 0 "Wrote signature status.sig" sign -k alice.key -o status.sig /proc/self/status
expect 1 "BAD signature" verify -p alice.pub -x status.sig empty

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
        "$tool" verify -q -p pair.pub -x pair.sig msg.txt ||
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
    expect 0 "Good signature" verify -p alice.pub -x pair.sig msg.txt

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
            cmp -s pair.sig pair.sig.orig || "$tool" verify -q -p pair.pub -x pair.sig msg.txt ||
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
    # Among other files: no signature at all, not even of those before it.
    printf 'a file to sign, which something else changes meanwhile\n' >changing.txt
    rm -f f1.sig f2.sig changing.txt.sig
    env $preload "KELVARIS_FAULT_CHANGE=grow:$work/changing.txt" "$tool" sign -k alice.key f1 f2 changing.txt \
        >out.txt 2>err.txt </dev/null
    got=$?
    [ $got -eq 2 ] && grep -qF "kelvaris: changing.txt: changed while it was being read (its size changed from 55 to 99 bytes); no signature written, for any FILE" err.txt ||
        fail "sign f1 f2 changing.txt: exit $got: $(cat err.txt)"
    for f in f1.sig f2.sig changing.txt.sig; do [ -e $f ] && fail "sign f1 f2 changing.txt wrote $f"; done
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
    expect_full 2 verify -p alice.pub -x msg.txt.sig changed.txt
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
expect_silent verify -q -p quiet.pub -x quiet.sig msg.txt
expect 1 "BAD signature" verify -q -p alice.pub -x quiet.sig msg.txt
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
expect 0 "Good signature by $fp on msg.txt (public key carl.pub, namespace file)" verify -p carl.pub -x carl.sig msg.txt
expect 1 "BAD signature" verify -p carl.pub -x carl.sig changed.txt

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
expect 0 "Good signature by $fp" verify -p carl-raw.pub -x carl.sig msg.txt
expect 2 "carl-raw.pub: already exists; use --force" pubkey -k carl.key -o carl-raw.pub
expect 2 "carl.pub: a public key, not a secret key" pubkey -k carl.pub
expect 2 "carl.key: a secret key, not a public key; 'kelvaris pubkey -k carl.key' writes its public key" \
    verify -p carl.key -x carl.sig msg.txt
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
expect 0 "Good signature" verify -p dora.pub -x dora.sig msg.txt

# Armor (the default, and --armor) and the binary form are read back alike;
# an encrypted key and a raw one sign both.
expect 0 "Wrote signature carl.asc" sign --armor -k carl.key --passphrase-file pass.txt -o carl.asc msg.txt
[ "$(first_line carl.asc)" = "untrusted comment: signature by $fp" ] || fail "carl.asc: $(first_line carl.asc)"
[ "$(sed -n 2p carl.asc)" = "-----BEGIN KELVARIS FILE SIGNATURE-----" ] || fail "carl.asc: $(sed -n 2p carl.asc)"
expect 0 "Good signature by $fp" verify -p carl.pub -x carl.asc msg.txt
expect 1 "BAD signature" verify -p carl.pub -x carl.asc changed.txt
expect 0 "Wrote signature carl.bin" sign --binary -k carl.key --passphrase-file pass.txt -o carl.bin msg.txt
expect 0 "Good signature by $fp" verify -p carl.pub -x carl.bin msg.txt
expect 0 "Wrote signature alice.asc" sign -a -k alice.key -o alice.asc msg.txt
"$tool" verify -q -p alice.pub -x - msg.txt <alice.asc || fail "armored signature from a pipe"
"$tool" verify -q -p carl.pub -x - msg.txt <carl.bin || fail "binary signature from a pipe"
# The armor may sit in other text (release notes), with CRLF line ends.
{ echo "Release 1.2.3"; echo; sed 's/$/\r/' carl.asc; echo "-- the release team"; } >notes.asc
expect 0 "Good signature by $fp" verify -p carl.pub -x notes.asc msg.txt
# Damaged text: bad base64, a missing END line, PEM headers, a wrong
# length, a wrong label, an untrusted comment with a control character.
sed '3s/^..../!!!!/' carl.asc >bad.asc
expect 2 "bad.asc: not a KELVARIS signature file: its PEM text is damaged" verify -p carl.pub -x bad.asc msg.txt
sed '$d' carl.asc >noend.asc
expect 2 "noend.asc: not a KELVARIS signature file: its PEM text is damaged" verify -p carl.pub -x noend.asc msg.txt
sed '2a Name: value' carl.asc >headers.asc
expect 2 "headers.asc: not a KELVARIS signature file: its PEM text is damaged" verify -p carl.pub -x headers.asc msg.txt
sed '4d' carl.asc >short.asc
expect 2 "short.asc: damaged file signature: " verify -p carl.pub -x short.asc msg.txt
sed '2s/KELVARIS FILE SIGNATURE/SIGNATURE/;$s/KELVARIS FILE SIGNATURE/SIGNATURE/' carl.asc >label.asc
expect 2 "label.asc: not a KELVARIS file signature: its PEM block is \"SIGNATURE\"" \
    verify -p carl.pub -x label.asc msg.txt
{ printf 'untrusted comment: a\033[2Jb\n'; sed 1d carl.asc; } >esc.asc
expect 2 "esc.asc: damaged file signature: its untrusted comment holds a control character (U+001B)" \
    verify -p carl.pub -x esc.asc msg.txt
expect 2 "carl.pub: a public key, not a file signature" verify -p carl.pub -x carl.pub msg.txt

# PEM files of the wrong kind or damaged, each named with its reason.
head -c 60 carl.pub >cut.pub
expect 2 "cut.pub: not a KELVARIS public key file: its PEM text is damaged" verify -p cut.pub -x carl.sig msg.txt
printf 'hello\n' >text.key
expect 2 "text.key: not a KELVARIS secret key file: a secret key file is PEM text or 64 raw bytes, this one has 6 bytes" \
    sign -k text.key -o x.sig msg.txt
expect 2 "empty: not a KELVARIS public key file: a public key file is PEM text or 32 raw bytes, this one has 0 bytes (the file is empty)" \
    verify -p empty -x carl.sig msg.txt

# --- passphrase files -------------------------------------------------------
# The first line, without its newline; no newline at all is fine too.
printf 'one line' >p-bare.txt
printf 'one line\nand another\n' >p-two.txt
printf 'one line \n' >p-space.txt
expect 0 "eve.key" keygen --passphrase-file p-bare.txt -o eve
expect 0 "Wrote signature" sign -f -k eve.key --passphrase-file p-two.txt -o eve.sig msg.txt
expect 0 "Good signature" verify -p eve.pub -x eve.sig msg.txt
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
expect 0 "Good signature" verify -p eve.pub -x eve1.sig msg.txt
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
expect 0 "Good signature" verify -p tty.pub -x tty.sig msg.txt
# Many files: the passphrase is asked for once.
for f in t1 t2 t3; do printf 'the file %s\n' $f >$f; done
pty --transcript tty.txt 'expect:Passphrase for tty.key: ' 'send:typed secret\n' -- \
    "$tool" sign -k tty.key t1 t2 t3 >pty.txt || fail "sign t1 t2 t3 at a terminal: exit $?: $(cat tty.txt)"
[ "$(grep -c 'Passphrase' tty.txt)" = 1 ] || fail "sign t1 t2 t3 asked more than once: $(cat tty.txt)"
expect 0 "Good signature" verify -p tty.pub t1 t2 t3
[ "$(grep -c '^Good signature' out.txt)" = 3 ] || fail "verify t1 t2 t3: $(cat out.txt)"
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
            "$tool" verify -q -p dora.pub -x damaged.sig msg.txt || fail "DER byte $offset: a damaged key signs"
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
    # the signature inside a signature file verifies with the .pub over the
    # header and the file's SHA-512 (and not over the file), and the
    # fingerprint is the SHA-256 of the DER public key.
    ossl pkey -in carl.key -passin file:pass.txt -pubout -out ossl-carl.pub 2>err.txt ||
        fail "openssl pkey -in carl.key: $(cat err.txt)"
    cmp -s ossl-carl.pub carl.pub || fail "openssl's public key of carl.key differs from carl.pub"
    ossl pkey -in carl.key -passin file:wrong.txt -noout 2>/dev/null &&
        fail "openssl read carl.key with a wrong passphrase"
    ossl pkey -in dora.key -noout 2>err.txt || fail "openssl pkey -in dora.key: $(cat err.txt)"
    ossl pkey -in tty.key -passin file:tty-pass.txt -noout 2>err.txt || fail "openssl pkey -in tty.key: $(cat err.txt)"
    # split_signature FILE.BIN HEADER INNER: the binary form's header (its
    # first 50 + n + c bytes) and the scheme's signature after it.
    split_signature() {
        "$python" -c 'import sys
b = open(sys.argv[1], "rb").read()
n = b[15]
end = 50 + n + int.from_bytes(b[48 + n:50 + n], "big")
open(sys.argv[2], "wb").write(b[:end])
open(sys.argv[3], "wb").write(b[end:])' "$@"
    }
    split_signature carl.bin carl.header carl.inner
    { cat carl.header; openssl dgst -sha512 -binary msg.txt; } >carl.message
    ossl pkeyutl -verify -rawin -pubin -inkey carl.pub -in carl.message -sigfile carl.inner >out.txt 2>&1 ||
        fail "openssl pkeyutl -verify of the signature in carl.bin over header || SHA-512: $(cat out.txt)"
    for f in msg.txt changed.txt; do
        ossl pkeyutl -verify -rawin -pubin -inkey carl.pub -in $f -sigfile carl.inner >/dev/null 2>&1 &&
            fail "openssl took the signature in carl.bin for a raw signature of $f"
    done
    # Nor does the tool take it for one, with --legacy or without.
    expect 2 "kelvaris: carl.inner: not a KELVARIS signature file: neither a file signature nor a raw signature of the earlier format of msg.txt" \
        verify -p carl.pub -x carl.inner msg.txt
    expect 1 "BAD signature: carl.inner is not a signature of msg.txt" \
        verify --legacy -p carl.pub -x carl.inner msg.txt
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
        expect 0 "Good signature by $ofp" verify -p o.pub -x o.sig msg.txt
    done
    for k in o-aes.key o-scrypt.key; do
        expect 2 "$k: wrong passphrase or damaged key" sign -f -k $k --passphrase-file wrong.txt -o o.sig msg.txt
    done
    # openssl's raw signatures are those of the earlier format: refused as
    # file signatures, checked with --legacy, which says what they lack.
    ossl pkeyutl -sign -rawin -inkey o.key -in msg.txt -out o-ossl.sig 2>err.txt ||
        fail "openssl pkeyutl -sign: $(cat err.txt)"
    expect 2 "kelvaris: o-ossl.sig: a raw signature of the earlier format (of msg.txt by the key in o.pub), which carries no namespace: it cannot be checked as a file signature; --legacy checks it as a raw signature of the file" \
        verify -p o.pub -x o-ossl.sig msg.txt
    expect 0 "Good legacy signature by $ofp on msg.txt (public key o.pub): a raw signature of the earlier format, which carries no namespace and no trusted comment" \
        verify --legacy -p o.pub -x o-ossl.sig msg.txt
    expect 1 "BAD signature: o-ossl.sig is not a signature of changed.txt by the key in o.pub ($ofp; a raw signature of the earlier format, checked with --legacy)" \
        verify --legacy -p o.pub -x o-ossl.sig changed.txt
    # The signature of a certificate is such a raw signature, over the DER of
    # its TBSCertificate: never a file signature by default.
    if ossl req -x509 -new -key o.key -subj "/CN=A KELVARIS test" -days 1 -outform DER -out cert.der 2>err.txt; then
        "$python" -c 'import sys
der = open(sys.argv[1], "rb").read()
def item(at):  # (start of the content, end) of the DER item at `at`
    n = der[at + 1]
    if n < 0x80:
        return at + 2, at + 2 + n
    k = n & 0x7F
    return at + 2 + k, at + 2 + k + int.from_bytes(der[at + 2:at + 2 + k], "big")
body, _ = item(0)
_, tbs_end = item(body)
_, alg_end = item(tbs_end)
bits, bits_end = item(alg_end)
open(sys.argv[2], "wb").write(der[body:tbs_end])
open(sys.argv[3], "wb").write(der[bits + 1:bits_end])' cert.der tbs.der cert.sig || fail "cannot split cert.der"
        [ "$(size cert.sig)" = 17088 ] || fail "the certificate's signature has $(size cert.sig) bytes"
        expect 2 "kelvaris: cert.sig: a raw signature of the earlier format (of tbs.der by the key in o.pub), which carries no namespace: it cannot be checked as a file signature; --legacy" verify -p o.pub -x cert.sig tbs.der
        expect 0 "Good legacy signature by $ofp on tbs.der" verify --legacy -p o.pub -x cert.sig tbs.der
    else
        fail "openssl req -x509 with o.key: $(cat err.txt)"
    fi
    expect 0 "-----BEGIN PUBLIC KEY-----" pubkey -k o.key
    cmp -s out.txt o.pub || fail "pubkey -k o.key differs from openssl's o.pub"
    # A key of another algorithm is named as such.
    if openssl genpkey -algorithm ED25519 -out ed.key 2>/dev/null; then
        openssl pkey -in ed.key -pubout -out ed.pub
        expect 2 "ed.key: not a KELVARIS key: it is a key of another algorithm (ED25519)" sign -k ed.key -o x.sig msg.txt
        expect 2 "ed.pub: not a KELVARIS key: it is a key of another algorithm (ED25519)" verify -p ed.pub -x carl.sig msg.txt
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
kelvaris: standard output is a terminal, and the output is binary: a binary signature is not written there; leave out --binary for PEM text, or give -o FILE|sign --binary -k carl.key -o - msg.txt
kelvaris: missing.pdf: cannot open: No such file or directory|sign -k carl.key msg.txt missing.pdf
kelvaris: msg.txt.sig: already exists|sign -k carl.key changed.txt msg.txt
kelvaris: standard output is a terminal, and the output is binary: a raw key is not written there; leave out --raw for PEM text, or give -o FILE|pubkey --raw -k carl.key
ROWS
# Text goes to a terminal: an armored signature, a PEM public key.
pty --transcript tty.txt -- "$tool" sign -k dora.key -o - msg.txt >pty.txt ||
    fail "sign -o - at a terminal: $(cat tty.txt)"
grep -q -- "-----BEGIN KELVARIS FILE SIGNATURE-----" tty.txt || fail "sign -o - at a terminal: $(cat tty.txt)"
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
    "$tool" verify -q -p alice.pub -x g.sig -- "$file" || fail "$command: g.sig is not a signature of $file"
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
expect_silent verify -qp alice.pub -xg.sig msg.txt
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
expect 2 "only one input" verify -p - -x msg.txt.sig -
expect 2 "only one input" verify -p alice.pub -x - -
expect 2 "only one input" sign -k - -o x.sig -
expect 2 "unknown option '--bogus'" sign --bogus -k alice.key msg.txt
expect 2 "unknown command 'frobnicate'" frobnicate
expect 2 "missing key FILE" fingerprint
expect 2 "missing -k NAME.key" pubkey
expect 2 "unknown option '--armor'" verify --armor -p carl.pub msg.txt
expect 2 "Usage: kelvaris" 
expect 0 "Usage: kelvaris COMMAND" --help
expect 0 "KELVARIS FILE SIGNATURE" help
for cmd in keygen sign verify pubkey fingerprint; do
    expect 0 "Usage: kelvaris $cmd" "$cmd" --help
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
