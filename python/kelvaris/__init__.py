"""KELVARIS post-quantum signatures.

    import kelvaris

    private_key = kelvaris.PrivateKey.generate()
    signature = private_key.sign(b"message")
    public_key = private_key.public_key()
    public_key.verify(signature, b"message")   # raises kelvaris.InvalidSignature if bad

Keys and signatures are plain byte strings: a public key is 32 bytes, a
private key 64 and a signature 17088 (PUBLIC_KEY_SIZE, PRIVATE_KEY_SIZE,
SIGNATURE_SIZE). Every argument that takes bytes accepts any contiguous
bytes-like object (bytes, bytearray, memoryview, mmap, ...); messages are read
in place, not copied. Key generation, signing and verification release the
GIL, so threads sign and verify in parallel.

Keys are also read and written as the key files of OpenSSL and other tools,
through the package's OpenSSL provider:

    pem = private_key.to_pem(password=b"a long passphrase")  # PKCS#8, scrypt + AES-256
    private_key = kelvaris.PrivateKey.from_pem(pem, password=b"a long passphrase")
    public_pem = public_key.to_pem()                          # SubjectPublicKeyInfo
    public_key = kelvaris.PublicKey.from_pem(public_pem)
    public_key.fingerprint()                                  # "SHA256:..."

to_der() and from_der() do the same in DER. Input that is not such a key, or
a wrong password, raises ValueError; an encrypted key read without its
password, or a password given for a key that is not encrypted, TypeError.

The names and exceptions follow pyca's cryptography package where they
overlap: from_private_bytes, from_public_bytes, private_bytes_raw and
public_bytes_raw are the same as from_bytes and to_bytes, and
kelvaris.InvalidSignature derives from cryptography.exceptions.InvalidSignature
when that package is installed. Public keys pickle and copy by value; private
keys refuse to pickle (TypeError), and copy.copy returns the key itself.

Many signatures are checked faster together, with the GIL released once per
batch (threads that each call it use as many cores):

    kelvaris.verify_batch([(public_key, signature, b"message"), ...])  # [True, ...]

Signature files (docs/signature-files.md) sign a file's SHA-512 with a
namespace, the signer's key id and a trusted comment; data may be bytes or a
binary file object, read in chunks:

    signature_file = private_key.sign_file(open("notes.txt", "rb"), comment="1.2.3")
    public_key.verify_file(signature_file, open("notes.txt", "rb"))  # "1.2.3"
"""

from ._kelvaris import (
    ALGORITHM,
    PRIVATE_KEY_SIZE,
    PUBLIC_KEY_SIZE,
    RANDOMNESS_SIZE,
    SEED_SIZE,
    SIGNATURE_SIZE,
    InvalidSignature,
    Keyring,
    PrivateKey,
    PublicKey,
    __version__,
    backend,
    cpu_features,
    verify_batch,
)

__all__ = [
    "ALGORITHM",
    "PRIVATE_KEY_SIZE",
    "PUBLIC_KEY_SIZE",
    "RANDOMNESS_SIZE",
    "SEED_SIZE",
    "SIGNATURE_SIZE",
    "InvalidSignature",
    "Keyring",
    "PrivateKey",
    "PublicKey",
    "__version__",
    "backend",
    "cpu_features",
    "verify_batch",
]
