"""kelvaris.Keyring: the keyring of trusted signers (docs/signature-files.md),
as kelvaris verify -K and kelvaris-git read it: each verdict, and a malformed
line named by its number."""

import base64

import pytest

from kelvaris import InvalidSignature, Keyring, PrivateKey

ALICE = PrivateKey.from_seed(bytes(range(48)))
BOB = PrivateKey.from_seed(bytes(range(1, 49)))
MALLORY = PrivateKey.from_seed(bytes(48))
CONTENT = b"release 1.2.3\n"


def line(principal, namespaces, key):
    der = key.public_key().to_der()
    return "%s %s %s\n" % (principal, namespaces, base64.b64encode(der).decode())


TEXT = ("# trusted signers\n\n" + line("alice@example.org", "git,file", ALICE)
        + line("bob@example.org", "file", BOB)).encode()


def test_entries():
    ring = Keyring(TEXT, "trusted")
    assert len(ring) == 2
    principal, namespaces, key, number = ring.entries[0]
    assert (principal, namespaces, number) == ("alice@example.org", ("git", "file"), 3)
    assert key == ALICE.public_key().to_bytes()


@pytest.mark.parametrize("signer, namespace, asked, data, message", [
    (ALICE, "file", "file", b"release 1.2.4\n", "bad signature"),
    (MALLORY, "file", "file", CONTENT, "a key that is not in trusted"),
    (BOB, "git", "git", CONTENT, "trusted:4), whose key may sign only for file, not for \"git\""),
    (ALICE, "git", "file", CONTENT, "another namespace"),
])
def test_refusals(signer, namespace, asked, data, message):
    ring = Keyring(TEXT, "trusted")
    sig = signer.sign_file(CONTENT, namespace=namespace)
    with pytest.raises(InvalidSignature, match=message.replace("(", r"\(").replace(")", r"\)")):
        ring.verify_file(sig, data, namespace=asked)


def test_good():
    ring = Keyring(TEXT, "trusted")
    sig = ALICE.sign_file(CONTENT, comment="a comment")
    assert ring.verify_file(sig, CONTENT) == ("alice@example.org", "a comment")


def test_malformed_line_named():
    with pytest.raises(ValueError, match=r"^ring:2: malformed line: it has 2 fields"):
        Keyring(b"# one\nalice@example.org git\n", "ring")
