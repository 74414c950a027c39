#!/bin/sh
# End-to-end tests of the kelvaris provider with the machine's openssl
# command, in a fresh temporary directory:
#   keys    genpkey, pkey -pubout / -text, DER and PEM, the documented byte
#           layout, passphrase-protected PKCS#8 (AES-256 and scrypt),
#           damaged and inconsistent key files
#   sign    pkeyutl -sign/-verify (-rawin and not), dgst -sign/-verify of a
#           multi-megabyte file, tampered signatures and messages, digests
#   x509    a self-signed CA (req -x509), a CSR signed by it (x509 -req -CA),
#           openssl verify, tampered certificate signatures
#   config  the provider loaded by an openssl.cnf instead of flags, and
#           -provider-path instead of OPENSSL_MODULES
# Usage: openssl_test.sh GROUP MODULE_DIR [OPENSSL]
# KELVARIS_TEST_PRELOAD, when set, is preloaded into openssl (the sanitizer
# runtime, for a module built with the sanitizers).
set -u
group=$1
modules=$2
openssl_bin=${3:-openssl}
case $modules in /*) ;; *) modules=$(pwd)/$modules ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
if ! command -v "$openssl_bin" >/dev/null 2>&1; then
    echo "FAIL: no openssl command ($openssl_bin): install Debian's openssl package" >&2
    exit 1
fi

failures=0
checks=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

ossl() {
    if [ -n "${KELVARIS_TEST_PRELOAD:-}" ]; then
        LD_PRELOAD=$KELVARIS_TEST_PRELOAD "$openssl_bin" "$@"
    else
        "$openssl_bin" "$@"
    fi
}

# A configuration of our own, so that the machine's cannot change what is
# loaded; req needs a distinguished_name section even with -subj.
cat >plain.cnf <<'EOF'
[req]
distinguished_name = req_dn
[req_dn]
EOF
export OPENSSL_CONF="$work/plain.cnf"
export OPENSSL_MODULES="$modules"
P="-provider kelvaris -provider default"

# ok WHAT COMMAND...: the openssl command must succeed.
ok() {
    what=$1
    shift
    checks=$((checks + 1))
    # shellcheck disable=SC2086 # $P is a list of flags
    if ! ossl "$@" >out.txt 2>err.txt </dev/null; then
        fail "$what: openssl $*: $(cat err.txt)"
        return 1
    fi
    return 0
}

# refused WHAT PATTERN COMMAND...: the openssl command must fail, and say
# PATTERN (an extended regular expression) on standard output or error.
refused() {
    what=$1 pattern=$2
    shift 2
    checks=$((checks + 1))
    if ossl "$@" >out.txt 2>err.txt </dev/null; then
        fail "$what: openssl $* succeeded"
    elif ! grep -qE -- "$pattern" out.txt err.txt; then
        fail "$what: openssl $*: no /$pattern/ in: $(cat out.txt err.txt)"
    fi
}

# expect WHAT CONDITION...: a shell test.
expect() {
    what=$1
    shift
    checks=$((checks + 1))
    "$@" || fail "$what"
}

contains() { grep -qF -- "$2" "$1"; }
same() { cmp -s "$1" "$2"; }
size() { wc -c <"$1" | tr -d ' '; }

# flip FILE OFFSET: inverts the lowest bit of the byte at OFFSET.
flip() {
    old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((old ^ 1)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

keys() {
    ok "genpkey" genpkey $P -algorithm KELVARIS -out k.pem &&
        expect "genpkey writes PKCS#8 PEM" contains k.pem "-----BEGIN PRIVATE KEY-----"
    expect "the private key file is private" [ "$(stat -c %a k.pem)" = 600 ]
    ok "pkey -pubout" pkey $P -in k.pem -pubout -out pub.pem &&
        expect "pkey -pubout writes SubjectPublicKeyInfo PEM" contains pub.pem "-----BEGIN PUBLIC KEY-----"
    ok "pkey -text" pkey $P -in k.pem -text -noout &&
        expect "private key text" grep -qE '^KELVARIS Private-Key:$' out.txt &&
        expect "private key text has priv and pub" sh -c 'grep -q "^priv:" out.txt && grep -q "^pub:" out.txt'
    ok "pkey -pubin -text" pkey $P -pubin -in pub.pem -text -noout &&
        expect "public key text" grep -qE '^KELVARIS Public-Key:$' out.txt &&
        expect "public key text has no private part" sh -c '! grep -q "^priv:" out.txt'

    # Layout: SubjectPublicKeyInfo ends in a BIT STRING of the 32-byte public
    # key (03 21 00, then the key); PrivateKeyInfo in an OCTET STRING holding
    # an OCTET STRING of the 64-byte secret key (04 42 04 40, then the key),
    # whose last 32 bytes are the public key.
    ok "public key to DER" pkey $P -pubin -in pub.pem -outform DER -out pub.der
    ok "private key to DER" pkey $P -in k.pem -outform DER -out k.der
    expect "SubjectPublicKeyInfo ends in a 32-byte BIT STRING" \
        [ "$(tail -c 35 pub.der | head -c 3 | od -An -tx1 | tr -d ' ')" = 032100 ]
    expect "PrivateKeyInfo ends in an OCTET STRING in an OCTET STRING" \
        [ "$(tail -c 68 k.der | head -c 4 | od -An -tx1 | tr -d ' ')" = 04420440 ]
    tail -c 32 pub.der >pk.raw
    tail -c 32 k.der >sk-tail.raw
    expect "the secret key ends in the public key" same pk.raw sk-tail.raw
    ok "DER private key read back" pkey $P -inform DER -in k.der -out k2.pem &&
        expect "DER round trip gives the same key" same k.pem k2.pem
    ok "DER public key read back" pkey $P -pubin -inform DER -in pub.der -out pub2.pem &&
        expect "DER round trip gives the same public key" same pub.pem pub2.pem
    ok "pkey -check" pkey $P -in k.pem -check -noout

    # Passphrase-protected PKCS#8: AES-256 (PBES2 with PBKDF2) and scrypt.
    ok "pkey -aes256" pkey $P -in k.pem -aes256 -passout pass:first-secret -out enc.pem &&
        expect "encrypted PEM" contains enc.pem "-----BEGIN ENCRYPTED PRIVATE KEY-----" &&
        expect "no plain key inside" sh -c '! grep -q "BEGIN PRIVATE KEY" enc.pem'
    ok "asn1parse encrypted" asn1parse -in enc.pem &&
        expect "PBES2 with AES-256-CBC" sh -c 'grep -q PBES2 out.txt && grep -q aes-256-cbc out.txt'
    ok "encrypted key read back" pkey $P -in enc.pem -passin pass:first-secret -out dec.pem &&
        expect "decrypted key is the key" same dec.pem k.pem
    refused "wrong passphrase" "bad decrypt|wrong password|unable to load|Could not read" \
        pkey $P -in enc.pem -passin pass:wrong-secret -noout
    ok "genpkey -aes256" genpkey $P -algorithm KELVARIS -aes256 -pass pass:gen-secret -out genenc.pem &&
        expect "genpkey -aes256 encrypts" contains genenc.pem "-----BEGIN ENCRYPTED PRIVATE KEY-----"
    ok "genpkey -aes256 read back" pkey $P -in genenc.pem -passin pass:gen-secret -noout

    ok "pkcs8 -topk8 -scrypt" pkcs8 $P -topk8 -scrypt -in k.pem -passout pass:scrypt-secret -out scrypt.pem &&
        expect "scrypt-encrypted PEM" contains scrypt.pem "-----BEGIN ENCRYPTED PRIVATE KEY-----"
    ok "asn1parse scrypt" asn1parse -in scrypt.pem && expect "scrypt KDF" contains out.txt ":scrypt"
    ok "scrypt key read by pkey" pkey $P -in scrypt.pem -passin pass:scrypt-secret -out scrypt-dec.pem &&
        expect "scrypt key is the key" same scrypt-dec.pem k.pem
    ok "scrypt key read by pkcs8" pkcs8 $P -in scrypt.pem -passin pass:scrypt-secret -out scrypt-p8.pem &&
        expect "pkcs8 decryption gives the key" same scrypt-p8.pem k.pem
    refused "wrong scrypt passphrase" "bad decrypt|wrong password|unable to load|Could not read|Error" \
        pkey $P -in scrypt.pem -passin pass:other -noout

    # Damaged key files are refused with a reason, never half read.
    head -c 60 k.der >short.der
    refused "truncated private key" "Could not read|unable to load|error" \
        pkey $P -inform DER -in short.der -noout
    # (openssl's key loader reports these as unsupported, dropping the
    # provider's reason.)
    cp k.der root.der && flip root.der 86
    refused "private key with a changed root" "Could not read|unsupported" \
        pkey $P -inform DER -in root.der -noout
    cp k.der seed.der && flip seed.der 25
    refused "private key with a changed secret seed" "Could not read|unsupported" \
        pkey $P -inform DER -in seed.der -noout
    head -c 50 pub.der >short-pub.der
    refused "truncated public key" "Could not read|unable to load|error" \
        pkey $P -pubin -inform DER -in short-pub.der -noout
}

sign() {
    ok "genpkey" genpkey $P -algorithm KELVARIS -out k.pem || return
    ok "pkey -pubout" pkey $P -in k.pem -pubout -out pub.pem
    ok "second key" genpkey $P -algorithm KELVARIS -out other.pem
    ok "second public key" pkey $P -in other.pem -pubout -out other-pub.pem
    printf 'a message for the provider\n' >msg.txt

    ok "pkeyutl -sign -rawin" pkeyutl $P -sign -rawin -inkey k.pem -in msg.txt -out msg.sig &&
        expect "signature of 17088 bytes" [ "$(size msg.sig)" = 17088 ]
    ok "pkeyutl -verify -rawin" pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in msg.txt -sigfile msg.sig &&
        expect "pkeyutl says verified" contains out.txt "Signature Verified Successfully"
    ok "pkeyutl -verify with the private key" pkeyutl $P -verify -rawin -inkey k.pem -in msg.txt -sigfile msg.sig
    # Without -rawin the message is signed as it is too (no digest first).
    ok "pkeyutl -sign" pkeyutl $P -sign -inkey k.pem -in msg.txt -out plain.sig
    ok "pkeyutl -sign verifies as -rawin" pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in msg.txt -sigfile plain.sig
    cp msg.sig flipped.sig && flip flipped.sig 5000
    refused "flipped signature byte (pkeyutl)" "Signature Verification Failure" \
        pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in msg.txt -sigfile flipped.sig
    printf 'another message\n' >other.txt
    refused "another message (pkeyutl)" "Signature Verification Failure" \
        pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in other.txt -sigfile msg.sig
    refused "another key (pkeyutl)" "Signature Verification Failure" \
        pkeyutl $P -verify -rawin -pubin -inkey other-pub.pem -in msg.txt -sigfile msg.sig
    head -c 17087 msg.sig >short.sig
    refused "short signature (pkeyutl)" "Signature Verification Failure" \
        pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in msg.txt -sigfile short.sig
    refused "signing with a public key" "error|Error|unable" \
        pkeyutl $P -sign -rawin -pubin -inkey pub.pem -in msg.txt -out never.sig

    # A multi-megabyte file through dgst, which streams it into DigestSign.
    head -c 6000000 /dev/urandom >big.bin
    ok "dgst -sign" dgst $P -sign k.pem -out big.sig big.bin &&
        expect "dgst signature of 17088 bytes" [ "$(size big.sig)" = 17088 ]
    ok "dgst -verify" dgst $P -verify pub.pem -signature big.sig big.bin &&
        expect "dgst says Verified OK" contains out.txt "Verified OK"
    ok "dgst signature checked by pkeyutl" pkeyutl $P -verify -rawin -pubin -inkey pub.pem -in big.bin -sigfile big.sig
    cp big.sig big-flipped.sig && flip big-flipped.sig 17000
    refused "flipped signature byte (dgst)" "Verification failure" \
        dgst $P -verify pub.pem -signature big-flipped.sig big.bin
    cp big.bin big-changed.bin && flip big-changed.bin 5999999
    refused "changed last byte of the file (dgst)" "Verification failure" \
        dgst $P -verify pub.pem -signature big.sig big-changed.bin
    # The signature given first (-sigopt hexsignature:...): the file is
    # streamed through the verifier, not collected; the answers are the same.
    hexsig() { od -An -v -tx1 "$1" | tr -d ' \n'; }
    ok "dgst -verify, signature first" \
        dgst $P -verify pub.pem -signature big.sig -sigopt "hexsignature:$(hexsig big.sig)" big.bin &&
        expect "streamed: Verified OK" contains out.txt "Verified OK"
    refused "flipped signature byte, signature first" "Verification failure" \
        dgst $P -verify pub.pem -signature big-flipped.sig \
        -sigopt "hexsignature:$(hexsig big-flipped.sig)" big.bin
    refused "changed last byte of the file, signature first" "Verification failure" \
        dgst $P -verify pub.pem -signature big.sig -sigopt "hexsignature:$(hexsig big.sig)" \
        big-changed.bin
    refused "another signature at final than first" "Verification failure" \
        dgst $P -verify pub.pem -signature big.sig \
        -sigopt "hexsignature:$(hexsig big-flipped.sig | sed 's/^../00/')" big.bin
    head -c 100 big.sig >short.sig
    refused "a short signature first" "Verification failure" \
        dgst $P -verify pub.pem -signature big.sig -sigopt "hexsignature:$(hexsig short.sig)" big.bin
    refused "a digest asked for" "digest|Error|error" \
        dgst $P -sha256 -sign k.pem -out never.sig msg.txt
}

x509() {
    ok "CA key" genpkey $P -algorithm KELVARIS -out ca.key || return
    ok "req -x509 -new" req $P -x509 -new -key ca.key -subj "/CN=KELVARIS test CA" -days 30 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out ca.pem || return
    ok "x509 -text" x509 $P -in ca.pem -noout -text &&
        expect "certificate signed with KELVARIS" contains out.txt "Signature Algorithm: KELVARIS" &&
        expect "certificate key is KELVARIS" contains out.txt "Public Key Algorithm: KELVARIS"
    ok "leaf key" genpkey $P -algorithm KELVARIS -out leaf.key
    ok "req -new" req $P -new -key leaf.key -subj "/CN=leaf.example" -out leaf.csr
    ok "req -verify" req $P -in leaf.csr -verify -noout
    ok "x509 -req -CA" x509 $P -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 10 -out leaf.pem
    ok "verify -CAfile" verify $P -CAfile ca.pem ca.pem leaf.pem &&
        expect "CA OK" contains out.txt "ca.pem: OK" &&
        expect "leaf OK" contains out.txt "leaf.pem: OK"

    # The signature is the end of the certificate: flip one byte of it.
    ok "leaf to DER" x509 $P -in leaf.pem -outform DER -out leaf.der
    cp leaf.der bad-leaf.der && flip bad-leaf.der $(($(size leaf.der) - 100))
    ok "tampered leaf to PEM" x509 $P -inform DER -in bad-leaf.der -out bad-leaf.pem
    refused "flipped byte in the leaf's signature" "certificate signature failure" \
        verify $P -CAfile ca.pem bad-leaf.pem
    ok "CA to DER" x509 $P -in ca.pem -outform DER -out ca.der
    cp ca.der bad-ca.der && flip bad-ca.der $(($(size ca.der) - 3000))
    ok "tampered CA to PEM" x509 $P -inform DER -in bad-ca.der -out bad-ca.pem
    refused "flipped byte in the CA's self-signature" "certificate signature failure" \
        verify $P -check_ss_sig -CAfile bad-ca.pem bad-ca.pem
    # A leaf issued by another CA of the same name does not chain.
    ok "other CA key" genpkey $P -algorithm KELVARIS -out other-ca.key
    ok "other CA" req $P -x509 -new -key other-ca.key -subj "/CN=KELVARIS test CA" -days 30 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out other-ca.pem
    refused "leaf against another CA" "certificate signature failure|unable to get|error" \
        verify $P -CAfile other-ca.pem leaf.pem
}

config() {
    cat >providers.cnf <<'EOF'
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
kelvaris = kelvaris_sect
[default_sect]
activate = 1
[kelvaris_sect]
activate = 1
[req]
distinguished_name = req_dn
[req_dn]
EOF
    OPENSSL_CONF="$work/providers.cnf"
    ok "list -providers" list -providers &&
        expect "kelvaris listed" contains out.txt "kelvaris"
    ok "genpkey (config)" genpkey -algorithm KELVARIS -out k.pem || return
    ok "req -x509 (config)" req -x509 -new -key k.pem -subj "/CN=configured" -days 1 -out c.pem
    ok "verify (config)" verify -CAfile c.pem c.pem && expect "config verify OK" contains out.txt "c.pem: OK"
    printf 'configured\n' >msg.txt
    ok "sign (config)" pkeyutl -sign -rawin -inkey k.pem -in msg.txt -out msg.sig
    ok "verify signature (config)" pkeyutl -verify -rawin -inkey k.pem -in msg.txt -sigfile msg.sig
    OPENSSL_CONF="$work/plain.cnf"
    refused "without the provider" "unsupported|Algorithm|error" genpkey -algorithm KELVARIS -out never.pem

    # -provider-path instead of OPENSSL_MODULES.
    (
        unset OPENSSL_MODULES
        ok "genpkey -provider-path" genpkey -provider-path "$modules" $P -algorithm KELVARIS -out path.pem &&
            expect "-provider-path key" contains path.pem "-----BEGIN PRIVATE KEY-----"
        exit "$failures"
    ) || failures=$((failures + $?))
    checks=$((checks + 2))
}

case $group in
keys | sign | x509 | config) "$group" ;;
*)
    echo "unknown group $group: keys, sign, x509 or config" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$group: $failures of $checks checks failed" >&2
    exit 1
fi
echo "$group: all $checks checks passed"
