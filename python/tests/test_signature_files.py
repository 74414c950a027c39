"""Signature files: PrivateKey.sign_file and PublicKey.verify_file.

The first part is a verifier and a signer written from docs/signature-files.md
alone, with hashlib, base64 and the package's raw PublicKey.verify and
PrivateKey.sign: it must accept the library's files, refuse what the library
refuses, and write the library's bytes. Then what the format is for: a file
signature never passes as a certificate's signature or as another namespace's,
the signer's key is named, the trusted comment cannot change; and the package's
side: file objects and pipes read in chunks, the GIL released, argument errors.
"""

import base64
import hashlib
import io
import os
import re
import subprocess
import threading
import time

import pytest

from kelvaris import InvalidSignature, PrivateKey, PublicKey
from test_key_files import openssl  # noqa: F401  (the openssl command's fixture)

KEY = PrivateKey.from_seed(bytes(range(48)))
OTHER = PrivateKey.from_seed(bytes(48))
CONTENT = b"release 1.2.3\n"

# --- from the format page alone ------------------------------------------------

MAGIC = b"\x89\xff" + b"KELVARIS-SIG"
SPKI_PREFIX = bytes.fromhex("30 31 30 0c 06 0a 2b 06 01 04 01 81 fd 59 01 01 03 21 00")
SIGNATURE_SIZE = 17088
NAMESPACE = re.compile(r"[a-z0-9][a-z0-9\-._@/+]{0,63}")
BEGIN = b"-----BEGIN KELVARIS FILE SIGNATURE-----"
END = b"-----END KELVARIS FILE SIGNATURE-----"
UNTRUSTED = b"untrusted comment: "


class Refused(Exception):
    """A refusal of the page's verifier; `step` is one of form, version,
    damaged, key, namespace, signature."""

    def __init__(self, step, detail=""):
        super().__init__(f"{step}: {detail}")
        self.step = step


def key_id(public_key_bytes):
    return hashlib.sha256(SPKI_PREFIX + public_key_bytes).digest()


def fingerprint(kid):
    return "SHA256:" + base64.b64encode(kid).decode().rstrip("=")


def check_comment(raw):
    if len(raw) > 4096:
        raise Refused("damaged", "comment too long")
    try:
        text = raw.decode("utf-8")  # strict: no overlong forms, surrogates or > U+10FFFF
    except UnicodeDecodeError as e:
        raise Refused("damaged", "comment not UTF-8") from e
    if any(ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F for ch in text):
        raise Refused("damaged", "control character in a comment")
    return text


def read_armor(text):
    """(binary form, untrusted comment) of armor text."""
    starts = [m.start() for m in re.finditer(rb"-----BEGIN ", text)
              if m.start() == 0 or text[m.start() - 1:m.start()] == b"\n"]
    at = starts[0]
    lines = text[at:].split(b"\n")
    if lines[0].rstrip(b"\r") != BEGIN:
        raise Refused("form", f"PEM block {lines[0][:60]!r}")
    body = []
    for line in lines[1:]:
        line = line.rstrip(b"\r")
        if line == END:
            break
        if b":" in line:
            raise Refused("damaged", "PEM headers")
        body.append(line)
    else:
        raise Refused("damaged", "no END line")
    try:
        binary = base64.b64decode(re.sub(rb"\s", b"", b"".join(body)), validate=True)
    except ValueError as e:
        raise Refused("damaged", "not base64") from e
    untrusted = None
    before = text[:at].split(b"\n")
    if len(before) >= 2:
        line = before[-2].rstrip(b"\r")
        if line.startswith(UNTRUSTED):
            untrusted = check_comment(line[len(UNTRUSTED):])
    return binary, untrusted


def parse(file):
    """The fields of a signature file in either form (verification steps 1-3)."""
    if file.startswith(MAGIC):
        binary, untrusted = file, None
    elif re.search(rb"(^|\n)-----BEGIN ", file):
        binary, untrusted = read_armor(file)
        if not binary.startswith(MAGIC):
            raise Refused("damaged", "no magic in the PEM block")
    else:
        raise Refused("form", "no magic")
    if len(binary) < 15:
        raise Refused("damaged", "cut short")
    if binary[14] != 1:
        raise Refused("version", str(binary[14]))
    if len(binary) < 16:
        raise Refused("damaged", "cut short")
    n = binary[15]
    if len(binary) < 50 + n:
        raise Refused("damaged", "cut short")
    namespace = binary[16:16 + n].decode("ascii", errors="replace")
    if not NAMESPACE.fullmatch(namespace):
        raise Refused("damaged", "namespace")
    kid = binary[16 + n:48 + n]
    c = int.from_bytes(binary[48 + n:50 + n], "big")
    if c > 4096:
        raise Refused("damaged", "comment length")
    if len(binary) != 50 + n + c + SIGNATURE_SIZE:
        raise Refused("damaged", "length")
    comment = check_comment(binary[50 + n:50 + n + c])
    return {"header": binary[:50 + n + c], "signature": binary[50 + n + c:],
            "namespace": namespace, "key_id": kid, "comment": comment, "untrusted": untrusted}


def verify_by_the_page(file, content, public_key_bytes, expected_namespace):
    """The trusted comment, or Refused (verification steps 1-6)."""
    f = parse(file)
    if f["key_id"] != key_id(public_key_bytes):
        raise Refused("key", f"{fingerprint(f['key_id'])} not {fingerprint(key_id(public_key_bytes))}")
    if f["namespace"] != expected_namespace:
        raise Refused("namespace", f"{f['namespace']} not {expected_namespace}")
    message = f["header"] + hashlib.sha512(content).digest()
    try:
        PublicKey.from_bytes(public_key_bytes).verify(f["signature"], message)
    except InvalidSignature as e:
        raise Refused("signature") from e
    return f["comment"]


def header_by_the_page(namespace, public_key_bytes, comment):
    ns, text = namespace.encode("ascii"), comment.encode("utf-8")
    return (MAGIC + b"\x01" + bytes([len(ns)]) + ns + key_id(public_key_bytes)
            + len(text).to_bytes(2, "big") + text)


def sign_by_the_page(key, content, namespace, comment, randomness):
    header = header_by_the_page(namespace, key.public_key().to_bytes(), comment)
    return header + key.sign(header + hashlib.sha512(content).digest(), randomness=randomness)


def armor_by_the_page(binary, untrusted=None):
    b64 = base64.b64encode(binary)
    lines = [UNTRUSTED + untrusted.encode()] if untrusted else []
    lines += [BEGIN] + [b64[i:i + 64] for i in range(0, len(b64), 64)] + [END]
    return b"\n".join(lines) + b"\n"


# --- the page's verifier and signer against the library ------------------------

def library_verdict(file, content, key, namespace):
    """The library's verdict in the page verifier's terms."""
    try:
        return key.verify_file(file, content, namespace=namespace)
    except InvalidSignature as e:
        text = str(e)
        if text.startswith("signed by another key"):
            return Refused("key", text)
        if text.startswith("signed for another namespace"):
            return Refused("namespace", text)
        assert text.startswith("bad signature"), text
        return Refused("signature", text)
    except ValueError as e:
        text = str(e)
        if "format version" in text:
            return Refused("version", text)
        if text.startswith("damaged") or "PEM text is damaged" in text or "headers" in text:
            return Refused("damaged", text)
        return Refused("form", text)


def page_verdict(file, content, key, namespace):
    try:
        return verify_by_the_page(file, content, key.to_bytes(), namespace)
    except Refused as e:
        return e


def same_verdict(a, b):
    if isinstance(a, Refused) or isinstance(b, Refused):
        return isinstance(a, Refused) and isinstance(b, Refused) and a.step == b.step
    return a == b


CASES = [
    ("file", "", None),
    ("file", "notes.txt \u2013 signed 2026-01-01T00:00:00Z", "signature of notes.txt"),
    ("release@example.org", "v1.2.3 \U0001F680", "untrusted \u00e9"),
    ("n" * 64, "c" * 4096, None),
    # The binary form then holds a line that starts with "-----BEGIN ".
    ("file", "-----BEGIN KELVARIS FILE SIGNATURE-----".ljust(266, "x"), None),
]
CASE_IDS = ["plain", "comments", "own-namespace", "longest", "begin-line-in-binary"]


@pytest.mark.parametrize("namespace, comment, untrusted", CASES, ids=CASE_IDS)
def test_the_pages_verifier_accepts_the_librarys_files(namespace, comment, untrusted):
    pk = KEY.public_key()
    armor = KEY.sign_file(CONTENT, namespace=namespace, comment=comment,
                          untrusted_comment=untrusted)
    binary = KEY.sign_file(io.BytesIO(CONTENT), namespace=namespace, comment=comment,
                           binary=True)
    crlf = b"Release notes\r\n\r\n" + armor.replace(b"\n", b"\r\n") + b"\r\nthanks\r\n"
    for file in (armor, binary, crlf):
        assert verify_by_the_page(file, CONTENT, pk.to_bytes(), namespace) == comment
        assert pk.verify_file(file, CONTENT, namespace=namespace) == comment
    assert parse(armor)["untrusted"] == untrusted
    assert parse(crlf)["untrusted"] == untrusted
    assert key_id(pk.to_bytes()) == hashlib.sha256(pk.to_der()).digest()
    assert fingerprint(parse(binary)["key_id"]) == pk.fingerprint()


@pytest.mark.parametrize("namespace, comment, untrusted", CASES, ids=CASE_IDS)
def test_the_pages_signer_writes_the_librarys_bytes(namespace, comment, untrusted):
    randomness = bytes(range(16))
    binary = sign_by_the_page(KEY, CONTENT, namespace, comment, randomness)
    assert KEY.sign_file(CONTENT, namespace=namespace, comment=comment, binary=True,
                         randomness=randomness) == binary
    assert KEY.sign_file(CONTENT, namespace=namespace, comment=comment, randomness=randomness,
                         untrusted_comment=untrusted) == armor_by_the_page(binary, untrusted)
    assert KEY.public_key().verify_file(binary, CONTENT, namespace=namespace) == comment


def test_the_page_and_the_tool_read_each_others_files(tmp_path):
    """What `kelvaris sign` writes, the page's verifier accepts, with the
    tool's default trusted comment; and what the page's signer writes, the
    tool accepts."""
    tool = os.environ.get("KELVARIS_CLI")
    if not tool:
        pytest.skip("KELVARIS_CLI (the kelvaris command of the build) is not set; the test "
                    "command sets it")

    def run(*args, input_=b""):
        done = subprocess.run([tool, *args], cwd=tmp_path, input=input_, capture_output=True,
                              env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout.decode()

    pk = KEY.public_key()
    (tmp_path / "k.key").write_bytes(KEY.to_pem())
    (tmp_path / "k.pub").write_bytes(pk.to_pem())
    # The names in the default comment are escaped as the tool's messages
    # show names in a UTF-8 locale.
    names = {"notes.txt": "notes.txt", "r\u00e9sum\u00e9 1.pdf": "r\u00e9sum\u00e9 1.pdf",
             "evil\x1b[2J\u202e.txt": r"evil\x1b[2J\u202e.txt"}
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(CONTENT * (i + 1))
    run("sign", "-q", "-k", "k.key", *names)
    when = r"time:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
    for i, (name, in_comment) in enumerate(names.items()):
        file = (tmp_path / (name + ".sig")).read_bytes()
        comment = verify_by_the_page(file, CONTENT * (i + 1), pk.to_bytes(), "file")
        assert re.fullmatch(when + " file:" + re.escape(in_comment), comment), comment
        assert parse(file)["untrusted"] == "signature by " + pk.fingerprint()
    run("sign", "-q", "-k", "k.key", "--binary", "-n", "release@example.org",
        "-t", "v1.2.3 \u2013 CI", "-o", "out.bin", "notes.txt")
    file = (tmp_path / "out.bin").read_bytes()
    assert file.startswith(MAGIC)
    assert verify_by_the_page(file, CONTENT, pk.to_bytes(), "release@example.org") == \
        "v1.2.3 \u2013 CI"
    with pytest.raises(Refused) as refused:
        verify_by_the_page(file, CONTENT, pk.to_bytes(), "file")
    assert refused.value.step == "namespace"
    run("sign", "-q", "-k", "k.key", "-o", "piped.sig", "-", input_=CONTENT)
    comment = verify_by_the_page((tmp_path / "piped.sig").read_bytes(), CONTENT, pk.to_bytes(),
                                 "file")
    assert re.fullmatch(when, comment), comment

    # The other way round.
    for namespace, comment, untrusted in CASES:
        binary = sign_by_the_page(KEY, CONTENT, namespace, comment, os.urandom(16))
        for form in (binary, armor_by_the_page(binary, untrusted)):
            (tmp_path / "page.sig").write_bytes(form)
            verdict = run("verify", "-p", "k.pub", "-n", namespace, "-x", "page.sig", "notes.txt")
            assert verdict.startswith("Good signature by " + pk.fingerprint()), verdict
            assert verdict.endswith("; trusted comment: " + comment + "\n"), verdict


def changed_files():
    """Genuine files changed in every header byte, the signature's ends and
    the armor: (what, file)."""
    binary = KEY.sign_file(CONTENT, comment="notes.txt", binary=True)
    signature_at = len(binary) - SIGNATURE_SIZE
    out = [("genuine", binary)]
    for at in list(range(signature_at)) + [signature_at, signature_at + 1, len(binary) - 1]:
        for bit in (0x01, 0x80):
            changed = bytearray(binary)
            changed[at] ^= bit
            out.append((f"byte {at} ^ {bit:#x}", bytes(changed)))
    for cut in (10, 14, 15, 17, 40, 60, signature_at, len(binary) - 1):
        out.append((f"cut to {cut}", binary[:cut]))
    out.append(("a byte more", binary + b"\0"))
    armor = armor_by_the_page(binary, "hi")
    out += [
        ("armor", armor),
        ("armor, escape in the untrusted comment", armor.replace(b"hi", b"\x1b[2J")),
        ("armor, other label", armor.replace(b"FILE SIGNATURE", b"SIGNATURE")),
        ("armor, no END", armor[:-40]),
        ("armor, a header", armor.replace(BEGIN + b"\n", BEGIN + b"\nComment: x\n\n")),
        ("armor, a character not base64", armor[:200] + b"*" + armor[201:]),
        ("raw signature", binary[signature_at:]),
    ]
    return out


def test_the_page_and_the_library_agree_on_changed_files():
    pk = KEY.public_key()
    disagreements = []
    for what, file in changed_files():
        for namespace in ("file", "git"):
            mine, theirs = page_verdict(file, CONTENT, pk, namespace), \
                library_verdict(file, CONTENT, pk, namespace)
            if not same_verdict(mine, theirs):
                disagreements.append(f"{what} ({namespace}): page {mine!r}, library {theirs!r}")
    assert disagreements == []
    # And the cases are not all one: each step refuses some.
    steps = {page_verdict(f, CONTENT, pk, "file").step for _, f in changed_files()
             if isinstance(page_verdict(f, CONTENT, pk, "file"), Refused)}
    assert steps == {"form", "version", "damaged", "key", "namespace", "signature"}


# --- what the format is for ------------------------------------------------------

def der_items(der):
    """The (start, end) of each element inside the outer DER structure."""
    def length(at):
        first = der[at]
        if first < 0x80:
            return first, at + 1
        n = first & 0x7F
        return int.from_bytes(der[at + 1:at + 1 + n], "big"), at + 1 + n

    outer_len, at = length(1)
    items = []
    while at < len(der):
        size, body = length(at + 1)
        items.append((at, body + size))
        at = body + size
    assert at == len(der)
    return items


def test_a_file_signature_never_passes_as_a_certificates(openssl, tmp_path):
    ca = KEY
    (tmp_path / "ca.key").write_bytes(ca.to_pem())
    openssl("req", "-x509", "-new", "-key", str(tmp_path / "ca.key"), "-subj", "/CN=Test CA",
            "-days", "2", "-out", str(tmp_path / "ca.pem"))
    openssl("genpkey", "-algorithm", "KELVARIS", "-out", str(tmp_path / "leaf.key"))
    openssl("req", "-new", "-key", str(tmp_path / "leaf.key"), "-subj", "/CN=leaf.example",
            "-out", str(tmp_path / "leaf.csr"))
    openssl("x509", "-req", "-in", str(tmp_path / "leaf.csr"), "-CA", str(tmp_path / "ca.pem"),
            "-CAkey", str(tmp_path / "ca.key"), "-days", "2", "-outform", "DER",
            "-out", str(tmp_path / "leaf.der"))
    leaf = (tmp_path / "leaf.der").read_bytes()
    (tbs_start, tbs_end), _, (bits_start, bits_end) = der_items(leaf)
    tbs = leaf[tbs_start:tbs_end]
    assert tbs[0] == 0x30 and leaf[bits_end - SIGNATURE_SIZE - 1] == 0  # no unused bits

    def verifies(signature):
        forged = leaf[:bits_end - SIGNATURE_SIZE] + signature
        (tmp_path / "forged.der").write_bytes(forged)
        openssl("x509", "-inform", "DER", "-in", str(tmp_path / "forged.der"),
                "-out", str(tmp_path / "forged.pem"))
        try:
            openssl("verify", "-CAfile", str(tmp_path / "ca.pem"), str(tmp_path / "forged.pem"))
            return True
        except AssertionError as e:
            assert "certificate signature failure" in str(e), e
            return False

    # The way in works: the certificate's own signature, and any raw
    # signature the CA key makes of the TBSCertificate, pass.
    assert verifies(leaf[bits_end - SIGNATURE_SIZE:])
    assert verifies(ca.sign(tbs))
    # A file signature of the same bytes, given as a file to sign, does not,
    # whatever its namespace or comment.
    for namespace, comment in (("file", ""), ("file", "leaf.der"), ("x509", "tbs")):
        file_signature = ca.sign_file(tbs, namespace=namespace, comment=comment, binary=True)
        assert not verifies(file_signature[-SIGNATURE_SIZE:]), namespace
        message = parse(file_signature)["header"] + hashlib.sha512(tbs).digest()
        # What it signed is no DER at all.
        (tmp_path / "message").write_bytes(message)
        with pytest.raises(AssertionError, match="ASN1_get_object:header too long"):
            openssl("asn1parse", "-inform", "DER", "-in", str(tmp_path / "message"))
    # Nor the other way: the certificate's signature is no file signature.
    with pytest.raises(ValueError, match="earlier format"):
        ca.public_key().verify_file(leaf[bits_end - SIGNATURE_SIZE:], tbs)
    spliced = header_by_the_page("file", ca.public_key().to_bytes(), "") + \
        leaf[bits_end - SIGNATURE_SIZE:]
    with pytest.raises(InvalidSignature, match="^bad signature"):
        ca.public_key().verify_file(spliced, tbs)


def test_another_namespaces_signature_is_refused():
    pk = KEY.public_key()
    git = KEY.sign_file(CONTENT, namespace="git", comment="tag v1")
    assert pk.verify_file(git, CONTENT, namespace="git") == "tag v1"
    with pytest.raises(InvalidSignature) as e:
        pk.verify_file(git, CONTENT)  # "file" unless told
    assert str(e.value) == ('signed for another namespace: the signature is for "git", the '
                            'namespace asked for is "file"')
    assert page_verdict(git, CONTENT, pk, "file").step == "namespace"
    # Rewritten to the namespace asked for, it no longer holds.
    f = parse(git)
    moved = header_by_the_page("file", pk.to_bytes(), "tag v1") + f["signature"]
    with pytest.raises(InvalidSignature, match="^bad signature"):
        pk.verify_file(moved, CONTENT, namespace="file")
    assert page_verdict(moved, CONTENT, pk, "file").step == "signature"


def test_another_key_is_named_with_the_signers():
    signature = KEY.sign_file(CONTENT)
    with pytest.raises(InvalidSignature) as e:
        OTHER.public_key().verify_file(signature, CONTENT)
    assert str(e.value) == (f"signed by another key: the signature names "
                            f"{KEY.public_key().fingerprint()}, the key given is "
                            f"{OTHER.public_key().fingerprint()}")


def test_any_change_to_the_trusted_comment_is_refused():
    pk = KEY.public_key()
    comment = "notes.txt 2026-01-01T00:00:00Z"
    signature = parse(KEY.sign_file(CONTENT, comment=comment, binary=True))["signature"]
    changes = [comment[:i] + chr(ord(comment[i]) ^ 1) + comment[i + 1:]
               for i in range(len(comment))]
    changes += ["", comment + " ", comment[1:], comment.upper(), "notes.txt"]
    for changed in changes:
        assert changed != comment
        file = header_by_the_page("file", pk.to_bytes(), changed) + signature
        with pytest.raises(InvalidSignature, match="^bad signature"):
            pk.verify_file(file, CONTENT)
        assert page_verdict(file, CONTENT, pk, "file").step == "signature"
    assert pk.verify_file(header_by_the_page("file", pk.to_bytes(), comment) + signature,
                          CONTENT) == comment


# --- content in chunks ---------------------------------------------------------------

class ReadOnly:
    """A file object with read() alone, returning short reads."""

    def __init__(self, data, step=1000):
        self.data, self.at, self.step = data, 0, step

    def read(self, n):
        part = self.data[self.at:self.at + min(n, self.step)]
        self.at += len(part)
        return part


def test_file_objects_and_pipes_give_what_bytes_give(tmp_path):
    content = hashlib.shake_256(b"content").digest(3 * (1 << 20) + 12345)
    randomness = bytes(16)
    expected = KEY.sign_file(content, comment="c", randomness=randomness, binary=True)
    path = tmp_path / "content"
    path.write_bytes(content)
    with open(path, "rb") as f:
        assert KEY.sign_file(f, comment="c", randomness=randomness, binary=True) == expected
    with open(path, "rb", buffering=0) as f:  # a raw FileIO: readinto may return less
        assert KEY.public_key().verify_file(expected, f) == "c"
    assert KEY.sign_file(io.BytesIO(content), comment="c", randomness=randomness,
                         binary=True) == expected
    assert KEY.sign_file(ReadOnly(content, 70001), comment="c", randomness=randomness,
                         binary=True) == expected
    assert KEY.sign_file(memoryview(content), comment="c", randomness=randomness,
                         binary=True) == expected

    read_end, write_end = os.pipe()

    def write():
        with os.fdopen(write_end, "wb") as w:
            for at in range(0, len(content), 50000):
                w.write(content[at:at + 50000])

    writer = threading.Thread(target=write)
    writer.start()
    with os.fdopen(read_end, "rb") as r:
        assert KEY.public_key().verify_file(expected, r) == "c"
    writer.join()
    # A changed stream is refused.
    with pytest.raises(InvalidSignature):
        KEY.public_key().verify_file(expected, io.BytesIO(content[:-1]))


def test_file_objects_that_cannot_be_read(tmp_path):
    class NonBlocking:
        def readinto(self, buffer):
            return None

    class Failing:
        def read(self, n):
            raise OSError("disk on fire")

    class Lying:
        def readinto(self, buffer):
            return len(buffer) + 1

    with pytest.raises(ValueError, match="non-blocking"):
        KEY.sign_file(NonBlocking())
    with pytest.raises(OSError, match="disk on fire"):
        KEY.public_key().verify_file(KEY.sign_file(b""), Failing())
    with pytest.raises(ValueError, match="readinto"):
        KEY.sign_file(Lying())
    (tmp_path / "text").write_text("text")
    with open(tmp_path / "text", encoding="utf-8") as f, \
            pytest.raises(TypeError, match="binary mode"):
        KEY.sign_file(f)
    for data in ("text", 42, None):
        with pytest.raises(TypeError, match="bytes-like object or a binary file object"):
            KEY.sign_file(data)


def test_hashing_releases_the_gil():
    # While one thread checks 256 MiB, this one keeps running: it takes a
    # time stamp every millisecond and finds some in the middle half of the
    # call (holding the GIL, the call would leave it none there at all).
    content = bytearray(256 << 20)
    signature = KEY.sign_file(content)
    call = []

    def verify():
        t0 = time.perf_counter()
        KEY.public_key().verify_file(signature, content)
        call.extend([t0, time.perf_counter()])

    stamps = []
    worker = threading.Thread(target=verify)
    worker.start()
    while worker.is_alive():
        now = time.perf_counter()
        if not stamps or now - stamps[-1] >= 0.001:
            stamps.append(now)
    worker.join()
    t0, t1 = call
    assert t1 - t0 > 0.05, "the check was too quick to tell"
    middle = [t for t in stamps if t0 + (t1 - t0) / 4 < t < t1 - (t1 - t0) / 4]
    assert len(middle) >= 5, f"{len(middle)} time stamps in the middle of a {t1 - t0:.3f} s call"


# --- arguments -------------------------------------------------------------------

def test_argument_mistakes():
    pk = KEY.public_key()
    signature = KEY.sign_file(CONTENT)
    with pytest.raises(ValueError, match='the namespace "File" does not start'):
        KEY.sign_file(CONTENT, namespace="File")
    with pytest.raises(ValueError, match='the namespace asked for "" is empty'):
        pk.verify_file(signature, CONTENT, namespace="")
    with pytest.raises(ValueError, match=r"control character \(U\+000A\)"):
        KEY.sign_file(CONTENT, comment="two\nlines")
    with pytest.raises(ValueError, match=r"the untrusted comment holds a control character"):
        KEY.sign_file(CONTENT, untrusted_comment="\x1b[2J")
    with pytest.raises(ValueError, match="4097 bytes, at most 4096"):
        KEY.sign_file(CONTENT, comment="c" * 4097)
    with pytest.raises(UnicodeEncodeError):
        KEY.sign_file(CONTENT, comment="\ud800")
    with pytest.raises(TypeError, match="comment must be a str"):
        KEY.sign_file(CONTENT, comment=b"bytes")
    with pytest.raises(TypeError, match="namespace must be a str"):
        pk.verify_file(signature, CONTENT, namespace=b"file")
    with pytest.raises(ValueError, match="randomness must be 16 bytes long"):
        KEY.sign_file(CONTENT, randomness=bytes(15))
    with pytest.raises(TypeError, match="signature_file must be a bytes-like object"):
        pk.verify_file(signature.decode(), CONTENT)
    with pytest.raises(ValueError, match="earlier format"):
        pk.verify_file(KEY.sign(CONTENT), CONTENT)
    with pytest.raises(ValueError, match="format version 2"):
        binary = bytearray(KEY.sign_file(CONTENT, binary=True))
        binary[14] = 2
        pk.verify_file(binary, CONTENT)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        PrivateKey.sign_file(pk, CONTENT)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        PublicKey.verify_file(KEY, signature, CONTENT)
    # Fresh randomness: two signatures differ, both hold.
    assert KEY.sign_file(CONTENT) != signature
    assert pk.verify_file(bytearray(signature), memoryview(CONTENT)) == ""
