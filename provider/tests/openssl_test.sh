#!/bin/sh
# End-to-end tests of the kelvaris provider with the machine's openssl
# command, in a fresh temporary directory:
#   keys    genpkey, pkey -pubout / -text, DER and PEM, the documented byte
#           layout, passphrase-protected PKCS#8 (AES-256 and scrypt),
#           damaged and inconsistent key files and their reasons, keys from
#           a seed
#   sign    pkeyutl -sign/-verify (-rawin and not), dgst -sign/-verify of a
#           multi-megabyte file, tampered signatures and messages, digests
#           refused (dgst, pkeyutl, cms)
#   x509    a self-signed CA (req -x509), a CSR signed by it (x509 -req -CA),
#           openssl verify, tampered certificate signatures
#   pki     root, intermediate and leaves with extensions (openssl ca),
#           digests asked for and ignored, security levels and TLS, CRLs
#           and verify -crl_check, OCSP, PKCS#12
#   selftest  the test build of the module whose self-test fails on request
#           (KELVARIS_TEST_FAULTY_MODULES names its folder)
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

# With time_limit set (seconds), the command is stopped after that long
# (for servers that should fail at once).
time_limit=""
ossl() {
    if [ -n "${KELVARIS_TEST_PRELOAD:-}" ]; then
        LD_PRELOAD=$KELVARIS_TEST_PRELOAD ${time_limit:+timeout $time_limit} "$openssl_bin" "$@"
    else
        ${time_limit:+timeout $time_limit} "$openssl_bin" "$@"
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
# The same, kelvaris loaded last (see the key file reasons below).
Q="-provider default -provider kelvaris"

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
byte() { printf "\\$(printf '%03o' "$1")"; }
# pem_of FILE LABEL: the DER file as PEM.
pem_of() {
    echo "-----BEGIN $2-----" && ossl base64 -in "$1" && echo "-----END $2-----"
}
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
    cp k.der root.der && flip root.der 86
    refused "private key with a changed root" "Could not read|unsupported" \
        pkey $P -inform DER -in root.der -noout
    cp k.der seed.der && flip seed.der 25
    refused "private key with a changed secret seed" "Could not read|unsupported" \
        pkey $P -inform DER -in seed.der -noout
    head -c 50 pub.der >short-pub.der
    refused "truncated public key" "Could not read|unable to load|error" \
        pkey $P -pubin -inform DER -in short-pub.der -noout

    # The provider's reason reaches the command line. openssl reads key files
    # through OSSL_STORE, whose second pass discards the key decoders'
    # errors; the provider's checkers run in the first pass. They are tried
    # before OpenSSL's own decoders when kelvaris is loaded after default
    # (flags in that order, or a configuration listing default first); with
    # kelvaris loaded first, only PEM private keys (no OpenSSL decoder
    # competes for them) show the reason.
    ok "PEM key read, kelvaris loaded last" pkey $Q -in k.pem -noout
    ok "DER key read, kelvaris loaded last" pkey $Q -inform DER -in k.der -noout
    ok "public key read, kelvaris loaded last" pkey $Q -pubin -in pub.pem -noout
    ok "encrypted key read, kelvaris loaded last" pkey $Q -in enc.pem -passin pass:first-secret -noout
    alg_len=$(($(size pub.der) - 37))
    {
        byte 0x30 && byte $((alg_len + 36)) && dd if=pub.der bs=1 skip=2 count=$alg_len status=none
        byte 0x03 && byte 0x22 && byte 0 && tail -c 32 pub.der && byte 0
    } >long-pub.der
    pem_of long-pub.der "PUBLIC KEY" >long-pub.pem
    pem_of root.der "PRIVATE KEY" >root.pem
    for form in DER PEM; do
        lower=$(echo $form | tr A-Z a-z)
        refused "public key of 33 bytes ($form): the reason" "a public key has 32 bytes, not 33" \
            pkey $Q -pubin -inform $form -in long-pub.$lower -noout
        refused "private key with a changed root ($form): the reason" \
            "the public key in the private key is not the one its seed makes" \
            pkey $Q -inform $form -in root.$lower -noout
        expect "error records name sources relative to the project ($form)" \
            grep -qE 'kelvaris:[a-z_]+:[^:]+:provider/[a-z_]+\.cpp:[0-9]+:' err.txt
        expect "no build path in the error records ($form)" \
            sh -c '! grep -E "kelvaris:.*:/[^:]*/provider/" err.txt'
    done
    refused "private key with a changed root (PEM, kelvaris loaded first): the reason" \
        "the public key in the private key is not the one its seed makes" \
        pkey $P -in root.pem -noout

    # Keys from a given 48-byte seed (genpkey -pkeyopt hexseed:): the same key
    # each time, and for the seed 00 01 ... 2f the one the provider's
    # self-test knows (SHA-256 of the public key and then the secret key,
    # which ends the PrivateKeyInfo).
    seed=$(i=0; while [ $i -lt 48 ]; do printf '%02x' $i; i=$((i + 1)); done)
    ok "genpkey -pkeyopt hexseed" genpkey $P -algorithm KELVARIS -pkeyopt hexseed:$seed \
        -outform DER -out seeded.der &&
        ok "genpkey -pkeyopt hexseed again" genpkey $P -algorithm KELVARIS \
            -pkeyopt hexseed:$seed -outform DER -out seeded2.der &&
        expect "one seed, one key" same seeded.der seeded2.der &&
        expect "the seed's key is the self-test's" [ "$({ tail -c 32 seeded.der && tail -c 64 seeded.der; } |
            sha256sum | cut -c1-64)" = 11df903cd6d1839d911f2008db0a667cf4fc6152fc5618e5b5ca26797708d82b ]
    ok "genpkey without a seed" genpkey $P -algorithm KELVARIS -outform DER -out random.der &&
        expect "without a seed, another key" sh -c '! cmp -s random.der seeded.der'
    refused "seed of 47 bytes" "a key generation seed has 48 bytes, not 47" \
        genpkey $P -algorithm KELVARIS -pkeyopt hexseed:${seed%??} -out never.pem
    refused "seed of 49 bytes" "a key generation seed has 48 bytes, not 49" \
        genpkey $P -algorithm KELVARIS -pkeyopt hexseed:${seed}ff -out never.pem
    refused "key generation option other than the seed" "bits" \
        genpkey $P -algorithm KELVARIS -pkeyopt bits:256 -out never.pem
    expect "no key written when refused" [ ! -e never.pem ]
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
    refused "a digest asked for" "takes no digest:.*digest sha256 requested" \
        dgst $P -sha256 -sign k.pem -out never.sig msg.txt
    refused "a digest asked for, verifying" "takes no digest:.*digest sha256 requested" \
        dgst $P -sha256 -verify pub.pem -signature big.sig big.bin
    refused "pkeyutl -pkeyopt digest" "digest" \
        pkeyutl $P -sign -inkey k.pem -in msg.txt -pkeyopt digest:sha256 -out never.sig

    # CMS and S/MIME on OpenSSL 3.0 sign a digest of the content (there is
    # no way to sign the content itself), so they must fail loudly: before,
    # -noattr exited 0 with an empty signature.
    ok "certificate for CMS" req $P -x509 -new -key k.pem -subj "/CN=cms" -days 1 -out cms.pem
    refused "cms -sign -md sha256 -noattr (S/MIME)" "digest SHA2-256 requested" \
        cms $P -sign -md sha256 -noattr -signer cms.pem -inkey k.pem -in msg.txt -out never.msg
    refused "cms -sign -md sha256 -noattr (DER)" "digest SHA2-256 requested" \
        cms $P -sign -md sha256 -noattr -signer cms.pem -inkey k.pem -in msg.txt -outform DER \
        -out never.der
    refused "cms -sign (signed attributes)" "no default digest" \
        cms $P -sign -signer cms.pem -inkey k.pem -in msg.txt -out never2.msg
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

# What works on OpenSSL 3.0 beyond one CA and one certificate: a root, an
# intermediate and leaves with extensions, issued by openssl ca; a digest
# asked for by -sha512, -md or default_md is ignored; CRLs and verify
# -crl_check(_all); OCSP requests, responses and their verification;
# PKCS#12. And what does not: security levels from 1 (verify -auth_level,
# TLS).
pki() {
    for n in root inter leaf other ocsp; do
        ok "$n key" genpkey $P -algorithm KELVARIS -out $n.key || return
    done
    ok "root CA (req -x509 -sha512)" req $P -x509 -new -sha512 -key root.key \
        -subj "/CN=KELVARIS root" -days 30 -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "subjectKeyIdentifier=hash" \
        -out root.pem || return
    ok "intermediate request" req $P -new -key inter.key -subj "/CN=KELVARIS intermediate" \
        -out inter.csr
    cat >inter.ext <<'END'
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
END
    ok "intermediate (x509 -req -sha512)" x509 $P -req -sha512 -in inter.csr -CA root.pem \
        -CAkey root.key -set_serial 2 -days 20 -extfile inter.ext -out inter.pem || return
    for c in root inter; do
        ok "$c certificate as text" x509 $P -in $c.pem -noout -text &&
            expect "$c: -sha512 ignored, the signature is KELVARIS" \
                sh -c '[ "$(grep -c "Signature Algorithm: KELVARIS" out.txt)" = 2 ]'
    done
    expect "intermediate: a CA with a path length" contains out.txt "CA:TRUE, pathlen:0"
    printf '[req]\ndistinguished_name = req_dn\ndefault_md = sha512\n[req_dn]\n' >md.cnf
    ok "req -x509 with default_md sha512" req $P -config md.cnf -x509 -new -key root.key \
        -subj "/CN=default_md" -days 1 -out md.pem &&
        ok "default_md certificate as text" x509 $P -in md.pem -noout -text &&
        expect "req: default_md ignored" \
            sh -c '[ "$(grep -c "Signature Algorithm: KELVARIS" out.txt)" = 2 ]'

    mkdir -p ca/new rootca/new && : >ca/index.txt && : >rootca/index.txt &&
        echo 1000 >ca/serial && echo 1000 >ca/crlnumber && echo 01 >rootca/crlnumber
    cat >ca.cnf <<'END'
[ca]
default_ca = inter_ca
[inter_ca]
dir = ca
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = inter.pem
private_key = inter.key
default_md = sha512
default_days = 10
default_crl_days = 7
policy = policy_any
unique_subject = no
copy_extensions = copy
[root_ca]
dir = rootca
database = $dir/index.txt
new_certs_dir = $dir/new
crlnumber = $dir/crlnumber
certificate = root.pem
private_key = root.key
default_md = sha512
default_crl_days = 7
[policy_any]
commonName = supplied
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:http://ocsp.example/
crlDistributionPoints = URI:http://crl.example/inter.crl
[ocsp_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,OCSPSigning
[crl_ext]
authorityKeyIdentifier = keyid:always
END
    for n in leaf other ocsp; do
        ext=leaf_ext
        [ $n = ocsp ] && ext=ocsp_ext
        ok "$n request" req $P -new -key $n.key -subj "/CN=$n.example" \
            -addext "subjectAltName=DNS:$n.example" -out $n.csr &&
            ok "$n certificate (openssl ca, default_md sha512)" ca $P -config ca.cnf -batch \
                -extensions $ext -in $n.csr -out $n.pem
    done
    ok "openssl ca -md sha256" ca $P -config ca.cnf -batch -md sha256 -extensions leaf_ext \
        -in other.csr -out other2.pem &&
        ok "openssl ca -md sha256: text" x509 $P -in other2.pem -noout -text &&
        expect "openssl ca -md ignored" contains out.txt "Signature Algorithm: KELVARIS"
    ok "leaf as text" x509 $P -in leaf.pem -noout -text &&
        expect "leaf extensions" sh -c 'grep -q "DNS:leaf.example" out.txt &&
            grep -q "TLS Web Server Authentication" out.txt &&
            grep -q "OCSP - URI:http://ocsp.example/" out.txt &&
            grep -q "URI:http://crl.example/inter.crl" out.txt'
    ok "verify the chain" verify $P -CAfile root.pem -untrusted inter.pem inter.pem leaf.pem \
        other.pem ocsp.pem &&
        expect "four certificates verified" sh -c '[ "$(grep -c ": OK$" out.txt)" = 4 ]'
    refused "leaf without its intermediate" "unable to get local issuer certificate" \
        verify $P -CAfile root.pem leaf.pem
    ok "verify -x509_strict -purpose sslserver" verify $P -x509_strict -purpose sslserver \
        -CAfile root.pem -untrusted inter.pem leaf.pem
    refused "OCSP signer as a TLS server" "unsuitable certificate purpose" \
        verify $P -purpose sslserver -CAfile root.pem -untrusted inter.pem ocsp.pem

    # Security levels: 3.0 cannot learn the security bits of a signature
    # algorithm that only a provider has, so every level from 1 refuses each
    # certificate below the trust anchor.
    refused "verify -auth_level 1" "CA signature digest algorithm too weak" \
        verify $P -auth_level 1 -CAfile root.pem -untrusted inter.pem leaf.pem
    ok "verify -auth_level 0" verify $P -auth_level 0 -CAfile root.pem -untrusted inter.pem leaf.pem
    time_limit=20
    refused "TLS server (security level 1)" "ca md too weak" \
        s_server $P -cert leaf.pem -key leaf.key -cert_chain inter.pem -accept 0 -naccept 1
    refused "TLS server (security level 0)" "unknown certificate type" \
        s_server $P -cert leaf.pem -key leaf.key -accept 0 -naccept 1 -cipher "DEFAULT:@SECLEVEL=0"
    refused "TLS server, self-signed" "unknown certificate type" \
        s_server $P -cert root.pem -key root.key -accept 0 -naccept 1
    refused "TLS client certificate (security level 1)" "ca md too weak" \
        s_client $P -cert leaf.pem -key leaf.key -connect 127.0.0.1:1
    time_limit=""

    # Revocation: a CRL of the intermediate (and an empty one of the root).
    ok "ca -revoke" ca $P -config ca.cnf -revoke leaf.pem -crl_reason keyCompromise
    ok "ca -gencrl" ca $P -config ca.cnf -gencrl -crlexts crl_ext -out inter.crl || return
    ok "root ca -gencrl" ca $P -config ca.cnf -name root_ca -gencrl -out root.crl
    ok "crl: the signature" crl $P -in inter.crl -CAfile inter.pem -noout -text &&
        expect "CRL signature verified" contains err.txt "verify OK" &&
        expect "CRL signed with KELVARIS" contains out.txt "Signature Algorithm: KELVARIS" &&
        expect "CRL lists the leaf" contains out.txt "Key Compromise"
    refused "verify -crl_check: revoked" "certificate revoked" \
        verify $P -crl_check -CAfile root.pem -untrusted inter.pem -CRLfile inter.crl leaf.pem
    ok "verify -crl_check: not revoked" verify $P -crl_check -CAfile root.pem -untrusted inter.pem \
        -CRLfile inter.crl other.pem
    ok "verify -crl_check_all" verify $P -crl_check_all -CAfile root.pem -untrusted inter.pem \
        -CRLfile inter.crl -CRLfile root.crl other.pem
    refused "verify -crl_check_all without the root's CRL" "unable to get certificate CRL" \
        verify $P -crl_check_all -CAfile root.pem -untrusted inter.pem -CRLfile inter.crl other.pem
    ok "CRL to DER" crl $P -in inter.crl -outform DER -out inter.crl.der &&
        cp inter.crl.der bad.crl.der && flip bad.crl.der $(($(size bad.crl.der) - 100)) &&
        ok "changed CRL to PEM" crl $P -inform DER -in bad.crl.der -out bad.crl
    refused "CRL with a changed signature" "CRL signature failure" \
        verify $P -crl_check -CAfile root.pem -untrusted inter.pem -CRLfile bad.crl other.pem

    # OCSP: a request, the responder's signed answer from the CA's index and
    # its verification, a changed response signature, a signed request.
    cat root.pem inter.pem >chain.pem
    ok "ocsp request" ocsp $P -no_nonce -issuer inter.pem -cert leaf.pem -cert other.pem \
        -reqout req.der
    ok "ocsp response" ocsp $P -index ca/index.txt -rsigner ocsp.pem -rkey ocsp.key -CA inter.pem \
        -reqin req.der -respout resp.der -ndays 1 -resp_no_certs || return
    ok "ocsp response verified" ocsp $P -respin resp.der -issuer inter.pem -cert leaf.pem \
        -cert other.pem -CAfile chain.pem -verify_other ocsp.pem -no_nonce &&
        expect "OCSP: Response verify OK" contains err.txt "Response verify OK" &&
        expect "OCSP: leaf revoked" contains out.txt "leaf.pem: revoked" &&
        expect "OCSP: other good" contains out.txt "other.pem: good"
    ok "ocsp response as text" ocsp $P -respin resp.der -resp_text -noverify &&
        expect "OCSP response signed with KELVARIS" contains out.txt "Signature Algorithm: KELVARIS"
    cp resp.der bad-resp.der && flip bad-resp.der $(($(size resp.der) - 100))
    refused "ocsp response with a changed signature" "Response Verify Failure" \
        ocsp $P -respin bad-resp.der -issuer inter.pem -cert other.pem -CAfile chain.pem \
        -verify_other ocsp.pem -no_nonce
    ok "signed ocsp request" ocsp $P -no_nonce -issuer inter.pem -cert other.pem -signer other.pem \
        -signkey other.key -reqout sreq.der &&
        ok "signed ocsp request as text" ocsp $P -reqin sreq.der -req_text &&
        expect "OCSP request signed with KELVARIS" contains out.txt "Signature Algorithm: KELVARIS"

    # PKCS#12: key, certificate and chain, and back.
    ok "pkcs12 -export" pkcs12 $P -export -inkey leaf.key -in leaf.pem -certfile chain.pem \
        -passout pass:p12-secret -out leaf.p12 || return
    ok "pkcs12 -info" pkcs12 $P -in leaf.p12 -passin pass:p12-secret -info -noout &&
        expect "PKCS#12 key bag encrypted with AES-256" \
            sh -c 'grep -q "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC" out.txt err.txt'
    ok "pkcs12 read back" pkcs12 $P -in leaf.p12 -passin pass:p12-secret -nodes -out back.pem &&
        expect "PKCS#12: three certificates and a key" sh -c \
            '[ "$(grep -c "BEGIN CERTIFICATE" back.pem)" = 3 ] && grep -q "BEGIN PRIVATE KEY" back.pem' &&
        ok "PKCS#12 key" pkey $P -in back.pem -out back.key &&
        expect "PKCS#12 key is the leaf's" same back.key leaf.key
    refused "pkcs12 wrong password" "invalid password|mac verify" \
        pkcs12 $P -in leaf.p12 -passin pass:wrong -noout
}

# A test build of the module whose known-answer self-test fails on request
# (KELVARIS_PROVIDER_SELF_TEST_FAULT): the provider loads, reports itself
# inactive and refuses every operation, naming the failure.
selftest() {
    faulty=${KELVARIS_TEST_FAULTY_MODULES:-}
    if [ -z "$faulty" ] || [ ! -e "$faulty/kelvaris.so" ]; then
        fail "no test build of the module (KELVARIS_TEST_FAULTY_MODULES=$faulty)"
        return
    fi
    ok "a key from the module" genpkey $P -algorithm KELVARIS -out k.pem || return
    for step in keygen sign verify; do
        (
            export OPENSSL_MODULES="$faulty" KELVARIS_PROVIDER_SELF_TEST_FAULT=$step
            ok "list -providers ($step fault)" list -providers -verbose $P &&
                expect "inactive after a $step fault" sh -c \
                    'grep -A3 "^  kelvaris" out.txt | grep -q "status: inactive"'
            refused "genpkey ($step fault)" "key generation refused: the provider is unusable" \
                genpkey $P -algorithm KELVARIS -out never.pem
            expect "genpkey names the $step failure" grep -q "self-test: the" err.txt
            refused "pkey ($step fault)" "reading keys refused: the provider is unusable" \
                pkey $Q -in k.pem -noout
            exit "$failures"
        ) || failures=$((failures + $?))
        checks=$((checks + 5))
    done
    (
        unset KELVARIS_PROVIDER_SELF_TEST_FAULT
        export OPENSSL_MODULES="$faulty"
        ok "list -providers (no fault)" list -providers -verbose $P &&
            expect "active without a fault" sh -c \
                'grep -A3 "^  kelvaris" out.txt | grep -q "status: active"'
        ok "genpkey (no fault)" genpkey $P -algorithm KELVARIS -out fine.pem
        exit "$failures"
    ) || failures=$((failures + $?))
    checks=$((checks + 3))
    (
        export KELVARIS_PROVIDER_SELF_TEST_FAULT=sign
        ok "the module ignores the fault setting" genpkey $P -algorithm KELVARIS -out fine2.pem
        exit "$failures"
    ) || failures=$((failures + $?))
    checks=$((checks + 1))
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
keys | sign | x509 | pki | selftest | config) "$group" ;;
*)
    echo "unknown group $group: keys, sign, x509, pki, selftest or config" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$group: $failures of $checks checks failed" >&2
    exit 1
fi
echo "$group: all $checks checks passed"
