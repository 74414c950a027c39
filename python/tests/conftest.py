"""Shared fixtures: the C library, reached through ctypes, as the reference
the Python package is compared with."""

import ctypes
import os

import pytest


class CLibrary:
    """The C signature interface of libkelvaris.so."""

    def __init__(self, path: str) -> None:
        self.lib = lib = ctypes.CDLL(path)
        u8p = ctypes.c_char_p
        ull = ctypes.c_ulonglong
        lib.crypto_sign_seed_keypair.argtypes = [u8p, u8p, u8p]
        lib.kelvaris_sign_signature_with_randomness.argtypes = [
            u8p, ctypes.POINTER(ull), u8p, ull, u8p, u8p]
        lib.crypto_sign_verify.argtypes = [u8p, ull, u8p, ull, u8p]
        lib.crypto_sign_open.argtypes = [u8p, ctypes.POINTER(ull), u8p, ull, u8p]
        for name in ("crypto_sign_publickeybytes", "crypto_sign_secretkeybytes",
                     "crypto_sign_bytes", "crypto_sign_seedbytes"):
            getattr(lib, name).restype = ull
            getattr(lib, name).argtypes = []
        self.public_key_size = lib.crypto_sign_publickeybytes()
        self.secret_key_size = lib.crypto_sign_secretkeybytes()
        self.signature_size = lib.crypto_sign_bytes()
        self.seed_size = lib.crypto_sign_seedbytes()

    def seed_keypair(self, seed: bytes) -> "tuple[bytes, bytes]":
        assert len(seed) == self.seed_size
        pk = ctypes.create_string_buffer(self.public_key_size)
        sk = ctypes.create_string_buffer(self.secret_key_size)
        assert self.lib.crypto_sign_seed_keypair(pk, sk, seed) == 0
        return pk.raw, sk.raw

    def sign(self, message: bytes, sk: bytes, randomness: bytes) -> bytes:
        assert len(sk) == self.secret_key_size and len(randomness) == 16
        sig = ctypes.create_string_buffer(self.signature_size)
        siglen = ctypes.c_ulonglong(0)
        assert self.lib.kelvaris_sign_signature_with_randomness(
            sig, ctypes.byref(siglen), message, len(message), sk, randomness) == 0
        assert siglen.value == self.signature_size
        return sig.raw

    def verify(self, signature: bytes, message: bytes, pk: bytes) -> bool:
        return self.lib.crypto_sign_verify(signature, len(signature), message, len(message),
                                           pk) == 0

    def open(self, signed: bytes, pk: bytes) -> "bytes | None":
        out = ctypes.create_string_buffer(len(signed))
        mlen = ctypes.c_ulonglong(0)
        if self.lib.crypto_sign_open(out, ctypes.byref(mlen), signed, len(signed), pk) != 0:
            return None
        return out.raw[:mlen.value]


@pytest.fixture(scope="session")
def clib() -> CLibrary:
    path = os.environ.get("KELVARIS_C_LIBRARY")
    if not path:
        pytest.skip("KELVARIS_C_LIBRARY (the path of libkelvaris.so) is not set; "
                    "the test command sets it")
    return CLibrary(path)
