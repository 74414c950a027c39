"""Key files: PEM and DER, plain and password-protected, against the openssl
command with the provider, and refused when they are not what was asked
for."""

import base64
import hashlib
import mmap
import os
import re
import shutil
import subprocess
import threading

import pytest

from kelvaris import PrivateKey, PublicKey

SEED = hashlib.shake_256(b"key file seed").digest(48)
PASSWORD = b"correct horse battery staple"


@pytest.fixture(scope="module")
def key() -> PrivateKey:
    return PrivateKey.from_seed(SEED)


@pytest.fixture(scope="module")
def encrypted(key):
    """The key encrypted once in each format (scrypt makes this slow)."""
    return {"pem": key.to_pem(PASSWORD), "der": key.to_der(PASSWORD)}


def pem_body(pem: bytes) -> bytes:
    """The DER inside a PEM block."""
    lines = pem.decode("ascii").strip().splitlines()
    assert lines[0].startswith("-----BEGIN ") and lines[-1].startswith("-----END ")
    return base64.b64decode("".join(lines[1:-1]), validate=True)


def tlv(tag: int, content: bytes) -> bytes:
    """A DER tag-length-value (lengths under 256)."""
    length = bytes([len(content)]) if len(content) < 0x80 else bytes([0x81, len(content)])
    return bytes([tag]) + length + content


def flipped(data: bytes, position: int, bit: int = 0x01) -> bytes:
    out = bytearray(data)
    out[position] ^= bit
    return bytes(out)


# --- round trips -------------------------------------------------------------

FORMATS = [
    # (name, private to, private from, public to, public from)
    ("pem", PrivateKey.to_pem, PrivateKey.from_pem, PublicKey.to_pem, PublicKey.from_pem),
    ("der", PrivateKey.to_der, PrivateKey.from_der, PublicKey.to_der, PublicKey.from_der),
]


@pytest.mark.parametrize("name,to,from_,pub_to,pub_from", FORMATS, ids=[f[0] for f in FORMATS])
@pytest.mark.parametrize("password", [None, PASSWORD, b"\x00\xff binary password \x00"],
                         ids=["plain", "password", "binary password"])
def test_round_trips(key, name, to, from_, pub_to, pub_from, password):
    data = to(key, password)
    assert isinstance(data, bytes)
    again = from_(data, password)
    assert again == key and again.to_bytes() == key.to_bytes()
    again.public_key().verify(again.sign(b"round trip"), b"round trip")

    public = pub_to(key.public_key())
    assert pub_from(public) == key.public_key()


def test_layouts(key):
    """PEM labels, DER sizes, and the key bytes where the formats put them;
    the PEM forms hold exactly the DER forms."""
    pk, sk = key.public_key().to_bytes(), key.to_bytes()
    public_der, private_der = key.public_key().to_der(), key.to_der()
    assert len(public_der) == 51 and public_der.endswith(b"\x03\x21\x00" + pk)
    assert len(private_der) == 87 and private_der.endswith(b"\x04\x42\x04\x40" + sk)
    # The AlgorithmIdentifier is the same in both: the OID, no parameters.
    alg = public_der[2:4 + public_der[3]]
    assert alg[0] == 0x30 and alg[2] == 0x06 and len(alg) == 2 + 2 + alg[3]
    assert private_der[5:5 + len(alg)] == alg

    assert key.public_key().to_pem().startswith(b"-----BEGIN PUBLIC KEY-----\n")
    assert key.to_pem().startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert pem_body(key.public_key().to_pem()) == public_der
    assert pem_body(key.to_pem()) == private_der


def test_encrypted_keys_hide_the_key_and_differ_each_time(key, encrypted):
    pem, der = encrypted["pem"], encrypted["der"]
    assert pem.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    assert pem.rstrip().endswith(b"-----END ENCRYPTED PRIVATE KEY-----")
    for blob in (pem_body(pem), der):
        assert key.to_bytes()[:16] not in blob and key.to_bytes()[32:48] not in blob
    # A fresh salt and IV each time: never the same bytes twice.
    assert pem_body(pem) != der
    assert PrivateKey.from_der(pem_body(pem), PASSWORD) == key


def test_bytes_like_inputs(key, encrypted, tmp_path):
    pem, public_pem = key.to_pem(), key.public_key().to_pem()
    for form in (bytearray, memoryview, lambda b: memoryview(b"xx" + b + b"yy")[2:-2]):
        assert PrivateKey.from_pem(form(pem)) == key
        assert PrivateKey.from_der(form(key.to_der())) == key
        assert PublicKey.from_pem(form(public_pem)) == key.public_key()
        assert PrivateKey.from_pem(encrypted["pem"], form(PASSWORD)) == key
    assert PrivateKey.from_der(key.to_der(bytearray(PASSWORD)), memoryview(PASSWORD)) == key
    path = tmp_path / "key.pem"
    path.write_bytes(pem)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert PrivateKey.from_pem(m) == key


def test_text_around_a_pem_block_is_ignored(key):
    pem = b"Subject: our release key\n\n" + key.to_pem() + b"\ntrailing notes\n"
    assert PrivateKey.from_pem(pem) == key
    crlf = key.public_key().to_pem().replace(b"\n", b"\r\n")
    assert PublicKey.from_pem(crlf) == key.public_key()


# --- fingerprints ------------------------------------------------------------

def test_fingerprint_is_sha256_of_the_der(key):
    for pk in (key.public_key(), PrivateKey.from_seed(bytes(48)).public_key()):
        digest = hashlib.sha256(pk.to_der()).digest()
        expected = "SHA256:" + base64.b64encode(digest).decode().rstrip("=")
        assert pk.fingerprint() == expected
        assert re.fullmatch(r"SHA256:[A-Za-z0-9+/]{43}", pk.fingerprint())
    assert key.public_key().fingerprint() != PrivateKey.from_seed(bytes(48)).public_key().fingerprint()
    assert PublicKey.from_pem(key.public_key().to_pem()).fingerprint() == key.public_key().fingerprint()


# --- passwords ----------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["pem", "der"])
# (Not PASSWORD + b"\x00": scrypt and PBKDF2 key HMAC with the password,
# and HMAC pads short keys with zero bytes, so a password and the same with
# zero bytes appended open the same key, in OpenSSL as anywhere.)
# (An empty password is no password, as in pyca: TypeError, in
# test_password_mistakes.)
@pytest.mark.parametrize("wrong", [b"correct horse battery stapl", PASSWORD + b"!",
                                   PASSWORD.upper(), b"x"])
def test_wrong_password_is_refused(encrypted, fmt, wrong):
    load = PrivateKey.from_pem if fmt == "pem" else PrivateKey.from_der
    with pytest.raises(ValueError, match="^wrong passphrase or damaged key$"):
        load(encrypted[fmt], wrong)


def test_password_mistakes(key, encrypted):
    # TypeError where pyca raises TypeError: a password missing, or given
    # for a key that is not encrypted (test_interface.py has pyca's table).
    with pytest.raises(TypeError, match="^an encrypted key: a passphrase is needed$"):
        PrivateKey.from_pem(encrypted["pem"])
    with pytest.raises(TypeError, match="^an encrypted key: a passphrase is needed$"):
        PrivateKey.from_der(encrypted["der"], None)
    for empty in (b"", bytearray(), memoryview(PASSWORD)[:0]):
        with pytest.raises(TypeError, match="^an encrypted key: a passphrase is needed, and the "
                                            "password given is empty$"):
            PrivateKey.from_der(encrypted["der"], empty)
    with pytest.raises(TypeError, match="^a password was given, but the private key is not "
                                        "encrypted$"):
        PrivateKey.from_pem(key.to_pem(), PASSWORD)
    with pytest.raises(TypeError, match="not encrypted"):
        PrivateKey.from_der(key.to_der(), b"")
    for to in (key.to_pem, key.to_der):
        with pytest.raises(ValueError, match="^the password is empty"):
            to(b"")
        with pytest.raises(ValueError, match="^the password is empty"):
            to(bytearray())


# The DER is 190 bytes: the algorithm and its parameters, then 96 bytes of
# ciphertext (six AES blocks, CBC).
DAMAGED_ENCRYPTED = [
    # (position, message pattern)
    # The last byte: the whole last block decrypts to other bytes, whose
    # padding is still well-formed about once in 256 keys (the salt and IV are
    # fresh); then the key read has other last bytes and is refused as damaged.
    (-1, "^(wrong passphrase or damaged key|damaged secret key: .+)$"),
    # The last byte of the block before: the padding's last byte changes.
    (-17, "^wrong passphrase or damaged key$"),
    # Bytes of the key in the clear change, but the padding does not: the
    # key no longer fits together.
    (-40, "^damaged secret key: inconsistent key"),
    # The first blocks of the key's DER.
    (-80, "^wrong passphrase or damaged key$"),
    (76, "^wrong passphrase or damaged key$"),
    # scrypt's N, 16384, becomes 16640, which is not a power of two.
    (53, "^cannot decrypt the key: illegal scrypt parameters"),
    # The DER of the encryption parameters itself: the tag of the SEQUENCE
    # of the PBES2 parameters, and of the key derivation's.
    (16, "^damaged secret key: its encryption parameters cannot be read$"),
    (18, "^damaged secret key: its encryption parameters cannot be read$"),
    # The cipher's object identifier: AES-256-CBC no longer.
    (72, "^cannot decrypt the key: it is encrypted in a way OpenSSL does not support, or "
         r"damaged \(.*unsupported cipher\)$"),
]


@pytest.mark.parametrize("position,pattern", DAMAGED_ENCRYPTED)
def test_damaged_encrypted_key_is_refused(encrypted, position, pattern):
    assert len(encrypted["der"]) == 190
    with pytest.raises(ValueError, match=pattern):
        PrivateKey.from_der(flipped(encrypted["der"], position), PASSWORD)


# --- malformed input ----------------------------------------------------------

def public_der_with(key, alg=None, bits=None) -> bytes:
    der = key.public_key().to_der()
    alg_id = der[2:4 + der[3]]
    bits = bits if bits is not None else b"\x00" + key.public_key().to_bytes()
    return tlv(0x30, (alg if alg is not None else alg_id) + tlv(0x03, bits))


def private_der_with(key, alg=None, octets=None) -> bytes:
    public = key.public_key().to_der()
    alg_id = public[2:4 + public[3]]
    octets = octets if octets is not None else tlv(0x04, key.to_bytes())
    return tlv(0x30, b"\x02\x01\x00" + (alg if alg is not None else alg_id) + tlv(0x04, octets))


def with_null_parameters(alg: bytes) -> bytes:
    return tlv(0x30, alg[2:] + b"\x05\x00")


ED25519_ALG = bytes.fromhex("300506032b6570")
ED25519_PUBLIC = tlv(0x30, ED25519_ALG + tlv(0x03, b"\x00" + bytes(range(32))))
ED25519_PRIVATE = tlv(0x30, b"\x02\x01\x00" + ED25519_ALG + tlv(0x04, tlv(0x04, bytes(32))))


def malformed_private(key):
    der, pem = key.to_der(), key.to_pem()
    public_pem = key.public_key().to_pem()
    alg = key.public_key().to_der()[2:4 + key.public_key().to_der()[3]]
    return [
        # (what, loader, data, message pattern)
        ("empty DER", PrivateKey.from_der, b"", "^not a DER PKCS#8 private key$"),
        ("empty PEM", PrivateKey.from_pem, b"", "^no PEM data: expected a line -----BEGIN PRIVATE KEY-----$"),
        ("garbage", PrivateKey.from_der, os.urandom(87), "^not a DER"),
        ("truncated DER", PrivateKey.from_der, der[:-1], "^not a DER PKCS#8 private key$"),
        ("DER cut in the header", PrivateKey.from_der, der[:3], "^not a DER PKCS#8 private key$"),
        ("trailing byte", PrivateKey.from_der, der + b"\x00", "bytes follow the structure$"),
        ("two keys", PrivateKey.from_der, der + der, "bytes follow the structure$"),
        ("PEM given to from_der", PrivateKey.from_der, pem, r"\(the data is PEM text: read it as PEM\)$"),
        ("DER given to from_pem", PrivateKey.from_pem, der, "^no PEM data"),
        ("public key PEM", PrivateKey.from_pem, public_pem, "^a public key, not a secret key$"),
        ("public key DER", PrivateKey.from_der, key.public_key().to_der(),
         "^a public key, not a secret key$"),
        ("certificate label", PrivateKey.from_pem, pem.replace(b"PRIVATE KEY", b"CERTIFICATE"),
         '^not a KELVARIS secret key file: its PEM block is "CERTIFICATE"$'),
        ("bad base64", PrivateKey.from_pem, pem.replace(b"M", b"*", 1),
         r"^not a KELVARIS secret key file: its PEM text is damaged \(no END line, or not base64\)$"),
        ("no END line", PrivateKey.from_pem, pem[:pem.index(b"-----END")],
         "^not a KELVARIS secret key file: its PEM text is damaged"),
        ("PEM body truncated", PrivateKey.from_pem,
         pem.replace(pem.splitlines()[1] + b"\n", b""),
         "^damaged secret key: its PEM block does not hold a PKCS#8 PrivateKeyInfo$"),
        ("plain key under the encrypted label", PrivateKey.from_pem,
         pem.replace(b"PRIVATE KEY", b"ENCRYPTED PRIVATE KEY"),
         "^damaged secret key: its PEM block does not hold a PKCS#8 EncryptedPrivateKeyInfo$"),
        ("Ed25519 key", PrivateKey.from_der, ED25519_PRIVATE,
         r"^not a KELVARIS key: it is a key of another algorithm \(ED25519\)$"),
        ("unknown algorithm", PrivateKey.from_der,
         private_der_with(key, alg=tlv(0x30, tlv(0x06, bytes.fromhex("2a0304")))),
         r"^not a KELVARIS key: it is a key of another algorithm \(1\.2\.3\.4\)$"),
        ("algorithm parameters", PrivateKey.from_der,
         private_der_with(key, alg=with_null_parameters(alg)),
         "^damaged secret key: .*parameters present"),
        ("short key", PrivateKey.from_der,
         private_der_with(key, octets=tlv(0x04, key.to_bytes()[:63])),
         r"^damaged secret key: wrong key length \(a private key has 64 bytes, not 63\)$"),
        ("key bytes not in an inner OCTET STRING", PrivateKey.from_der,
         private_der_with(key, octets=key.to_bytes()), "^damaged secret key: .*OCTET STRING"),
        # The secret seed, the public seed, the root: each must agree with
        # the others (the message PRF key, bytes 16-31, cannot be checked).
        ("damaged secret seed", PrivateKey.from_der, flipped(der, 87 - 64 + 3),
         "^damaged secret key: inconsistent key"),
        ("damaged public seed", PrivateKey.from_der, flipped(der, 87 - 64 + 40),
         "inconsistent key"),
        ("damaged root", PrivateKey.from_der, flipped(der, 87 - 1), "inconsistent key"),
        ("damaged key in PEM", PrivateKey.from_pem,
         b"-----BEGIN PRIVATE KEY-----\n" + base64.encodebytes(flipped(der, 86))
         + b"-----END PRIVATE KEY-----\n", "inconsistent key"),
    ]


def malformed_public(key):
    der, pem = key.public_key().to_der(), key.public_key().to_pem()
    alg = der[2:4 + der[3]]
    return [
        ("empty DER", PublicKey.from_der, b"", r"^not a DER SubjectPublicKeyInfo \(public key\)$"),
        ("empty PEM", PublicKey.from_pem, b"", "^no PEM data: expected a line -----BEGIN PUBLIC KEY-----$"),
        ("truncated DER", PublicKey.from_der, der[:-1], "^not a DER SubjectPublicKeyInfo"),
        ("trailing byte", PublicKey.from_der, der + b"\n", "bytes follow the structure$"),
        ("PEM given to from_der", PublicKey.from_der, pem, r"\(the data is PEM text: read it as PEM\)$"),
        ("private key PEM", PublicKey.from_pem, key.to_pem(),
         r"^a secret key, not a public key \(for a private key, use "
         r"PrivateKey\.from_pem and its public_key\(\)\)$"),
        ("private key DER", PublicKey.from_der, key.to_der(),
         r"^a secret key, not a public key \(for a private key, use "
         r"PrivateKey\.from_der and its public_key\(\)\)$"),
        ("bad base64", PublicKey.from_pem, pem.replace(b"M", b"!", 1),
         "^not a KELVARIS public key file: its PEM text is damaged"),
        ("Ed25519 key", PublicKey.from_der, ED25519_PUBLIC,
         r"^not a KELVARIS key: it is a key of another algorithm \(ED25519\)$"),
        ("short key", PublicKey.from_der, public_der_with(key, bits=b"\x00" + bytes(31)),
         r"^damaged public key: wrong key length \(a public key has 32 bytes, not 31\)$"),
        ("long key", PublicKey.from_der, public_der_with(key, bits=b"\x00" + bytes(33)),
         r"^damaged public key: wrong key length \(a public key has 32 bytes, not 33\)$"),
        ("unused bits in the BIT STRING", PublicKey.from_der,
         public_der_with(key, bits=b"\x04" + bytes(31) + b"\xf0"),
         "^damaged public key: .*whole number of bytes"),
        ("algorithm parameters", PublicKey.from_der,
         public_der_with(key, alg=with_null_parameters(alg)),
         "^damaged public key: .*parameters present"),
    ]


def case_ids(cases):
    return [c[0] for c in cases]


_KEY = PrivateKey.from_seed(SEED)
MALFORMED = malformed_private(_KEY) + malformed_public(_KEY)


@pytest.mark.parametrize("what,load,data,pattern", MALFORMED, ids=case_ids(MALFORMED))
def test_malformed_input_is_refused(what, load, data, pattern):
    with pytest.raises(ValueError, match=pattern):
        load(data)


def test_wrong_types_raise_type_error(key):
    pem = key.to_pem()
    calls = [
        ("data", PrivateKey.from_pem), ("data", PrivateKey.from_der),
        ("data", PublicKey.from_pem), ("data", PublicKey.from_der),
        ("password", lambda p: PrivateKey.from_pem(pem, p)),
        ("password", key.to_pem), ("password", key.to_der),
    ]
    for what, call in calls:
        for value in (pem.decode(), 3, [1, 2]):
            with pytest.raises(TypeError, match=f"^{what} must be a bytes-like object"):
                call(value)


# --- threads ------------------------------------------------------------------

def test_threads_reading_and_writing_key_files_at_once():
    keys = [PrivateKey.from_seed(hashlib.shake_256(b"thread %d" % i).digest(48))
            for i in range(4)]
    failures = []
    start = threading.Barrier(len(keys))

    def work(k, i):
        start.wait()
        password = b"password %d" % i
        for _ in range(2):
            for data, load in ((k.to_pem(password), PrivateKey.from_pem),
                               (k.to_der(password), PrivateKey.from_der)):
                if load(data, password) != k:
                    failures.append(f"thread {i}: wrong key back")
                try:
                    load(data, password + b"?")
                    failures.append(f"thread {i}: wrong password accepted")
                except ValueError:
                    pass
            if PublicKey.from_der(k.public_key().to_der()) != k.public_key():
                failures.append(f"thread {i}: wrong public key back")

    threads = [threading.Thread(target=work, args=(k, i)) for i, k in enumerate(keys)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- the openssl command --------------------------------------------------------

@pytest.fixture(scope="module")
def openssl(tmp_path_factory):
    """Runs the openssl command with the kelvaris provider of the build tree
    and its default provider, under an empty configuration."""
    modules = os.environ.get("KELVARIS_PROVIDER_DIR")
    if not modules:
        pytest.skip("KELVARIS_PROVIDER_DIR (the folder of the provider kelvaris.so) is not "
                    "set; the test command sets it")
    program = os.environ.get("KELVARIS_OPENSSL") or shutil.which("openssl")
    if not program or not shutil.which(program):
        pytest.fail("no openssl command: install Debian's openssl package")
    config = tmp_path_factory.mktemp("openssl") / "empty.cnf"
    config.write_text("")
    env = dict(os.environ, OPENSSL_CONF=str(config))
    env.pop("OPENSSL_MODULES", None)

    def run(*args: str, input_: bytes = b"") -> bytes:
        command = [program, args[0]]
        if args[0] != "asn1parse":  # it takes no providers
            command += ["-provider-path", modules, "-provider", "kelvaris", "-provider", "default"]
        command += args[1:]
        done = subprocess.run(command, input=input_, capture_output=True, env=env, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(command)}: exit {done.returncode}: "
                                 f"{done.stderr.decode(errors='replace')}")
        return done.stdout

    return run


def text_hex(text: bytes, label: str) -> bytes:
    """The bytes `openssl pkey -text` prints under `label`."""
    lines = text.decode().splitlines()
    start = lines.index(label) + 1
    hex_digits = ""
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        hex_digits += line.strip().replace(":", "")
    return bytes.fromhex(hex_digits)


def test_openssl_reads_what_python_writes(key, encrypted, openssl, tmp_path):
    pw = tmp_path / "password"
    pw.write_bytes(PASSWORD)
    files = {
        "plain.pem": (key.to_pem(), []),
        "plain.der": (key.to_der(), ["-inform", "DER"]),
        "encrypted.pem": (encrypted["pem"], ["-passin", f"file:{pw}"]),
        "encrypted.der": (encrypted["der"], ["-inform", "DER", "-passin", f"file:{pw}"]),
    }
    for name, (data, flags) in files.items():
        path = tmp_path / name
        path.write_bytes(data)
        # openssl writes the key back unencrypted, byte for byte as Python
        # does, and the public key the same too.
        assert openssl("pkey", "-in", str(path), *flags) == key.to_pem(), name
        assert openssl("pkey", "-in", str(path), *flags, "-pubout") == \
            key.public_key().to_pem(), name
        text = openssl("pkey", "-in", str(path), *flags, "-text", "-noout")
        assert text_hex(text, "priv:") == key.to_bytes(), name
    (tmp_path / "pub.pem").write_bytes(key.public_key().to_pem())
    (tmp_path / "pub.der").write_bytes(key.public_key().to_der())
    assert openssl("pkey", "-pubin", "-in", str(tmp_path / "pub.der"), "-inform", "DER") == \
        key.public_key().to_pem()
    text = openssl("pkey", "-pubin", "-in", str(tmp_path / "pub.pem"), "-text", "-noout")
    assert text_hex(text, "pub:") == key.public_key().to_bytes()

    # What the file says it is encrypted with: scrypt (N=16384, r=8, p=32)
    # and AES-256-CBC.
    parsed = openssl("asn1parse", "-in", str(tmp_path / "encrypted.pem")).decode()
    assert ":PBES2" in parsed and ":scrypt" in parsed and ":aes-256-cbc" in parsed
    integers = re.findall(r"prim: INTEGER\s+:([0-9A-F]+)", parsed)
    assert [int(i, 16) for i in integers] == [16384, 8, 32]

    # Python's signature checks out under openssl with Python's public key
    # file, and the other way round.
    message = tmp_path / "message"
    message.write_bytes(b"signed in Python, checked by openssl\n")
    (tmp_path / "python.sig").write_bytes(key.sign(message.read_bytes()))
    openssl("pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", str(tmp_path / "pub.pem"),
            "-in", str(message), "-sigfile", str(tmp_path / "python.sig"))
    signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(tmp_path / "encrypted.pem"),
                        "-passin", f"file:{pw}", "-in", str(message))
    key.public_key().verify(signature, message.read_bytes())


def test_python_reads_what_openssl_writes(openssl, tmp_path):
    pw = tmp_path / "password"
    pw.write_bytes(PASSWORD)
    plain = tmp_path / "k.pem"
    openssl("genpkey", "-algorithm", "KELVARIS", "-out", str(plain))
    key = PrivateKey.from_pem(plain.read_bytes())
    text = openssl("pkey", "-in", str(plain), "-text", "-noout")
    assert key.to_bytes() == text_hex(text, "priv:")
    assert key.public_key().to_bytes() == text_hex(text, "pub:")
    assert key.to_pem() == plain.read_bytes()

    written = {
        "DER": openssl("pkey", "-in", str(plain), "-outform", "DER"),
        "AES-256 (PBKDF2)": openssl("pkey", "-in", str(plain), "-aes256",
                                    "-passout", f"file:{pw}"),
        "scrypt": openssl("pkcs8", "-topk8", "-scrypt", "-in", str(plain),
                          "-passout", f"file:{pw}"),
        "scrypt DER": openssl("pkcs8", "-topk8", "-scrypt", "-in", str(plain),
                              "-passout", f"file:{pw}", "-outform", "DER"),
    }
    assert PrivateKey.from_der(written["DER"]) == key
    for name in ("AES-256 (PBKDF2)", "scrypt"):
        assert PrivateKey.from_pem(written[name], PASSWORD) == key, name
        with pytest.raises(ValueError, match="^wrong passphrase or damaged key$"):
            PrivateKey.from_pem(written[name], b"not the password")
        with pytest.raises(TypeError, match="^an encrypted key: a passphrase is needed$"):
            PrivateKey.from_pem(written[name])
    assert PrivateKey.from_der(written["scrypt DER"], PASSWORD) == key

    public_pem = openssl("pkey", "-in", str(plain), "-pubout")
    public_der = openssl("pkey", "-in", str(plain), "-pubout", "-outform", "DER")
    assert PublicKey.from_pem(public_pem) == key.public_key()
    assert PublicKey.from_der(public_der) == key.public_key()
    assert key.public_key().to_der() == public_der

    # The fingerprint, from openssl's DER and Python's hashlib.
    expected = base64.b64encode(hashlib.sha256(public_der).digest()).decode().rstrip("=")
    assert key.public_key().fingerprint() == "SHA256:" + expected

    # A signature made by openssl with its key file verifies in Python.
    message = tmp_path / "message"
    message.write_bytes(b"signed by openssl\n")
    signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(plain), "-in", str(message))
    PublicKey.from_pem(public_pem).verify(signature, message.read_bytes())

    # openssl's Ed25519 key is refused, naming its algorithm.
    ed = openssl("genpkey", "-algorithm", "ED25519")
    with pytest.raises(ValueError, match=r"another algorithm \(ED25519\)$"):
        PrivateKey.from_pem(ed)
    with pytest.raises(ValueError, match=r"another algorithm \(ED25519\)$"):
        PublicKey.from_pem(openssl("pkey", "-pubout", input_=ed))
