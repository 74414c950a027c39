#!/usr/bin/env python3
"""Damages PEM files one bit at a time, and re-encrypts keys, for the
command-line tool's tests.

Usage: cli_pem.py length FILE           the number of bytes in FILE's PEM block
       cli_pem.py flip FILE OFFSET OUT  FILE with the lowest bit of byte OFFSET
                                        of its block inverted, as PEM, in OUT
       cli_pem.py rekey FILE PASSFILE P OUT
                                        the encrypted key FILE (PBES2 with
                                        scrypt and AES-256-CBC, as the tool
                                        writes it) encrypted again with scrypt
                                        parameter p = P (1-127), the same
                                        passphrase (the first line of
                                        PASSFILE), salt and IV, in OUT: the
                                        same layout, byte for byte, but for
                                        p and the ciphertext. Keys of earlier
                                        versions of the tool are such keys
                                        with p = 1, and cheap to decrypt.
"""
import base64
import hashlib
import subprocess
import sys


def read_block(path):
    lines = open(path).read().splitlines()
    begin = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN "))
    end = next(i for i, l in enumerate(lines) if l.startswith("-----END ") and i > begin)
    label = lines[begin][len("-----BEGIN "):-len("-----")]
    return label, bytearray(base64.b64decode("".join(lines[begin + 1:end])))


def write_block(path, label, data):
    text = base64.b64encode(bytes(data)).decode()
    body = "\n".join(text[i:i + 64] for i in range(0, len(text), 64))
    with open(path, "w") as f:
        f.write("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, body, label))


def der_items(data, start, end):
    """(tag, content start, content end) of each DER item in data[start:end]."""
    items = []
    at = start
    while at < end:
        tag, length = data[at], data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        items.append((tag, at, at + length))
        at += length
    return items


def rekey(path, pass_path, p, out):
    label, data = read_block(path)
    if label != "ENCRYPTED PRIVATE KEY" or not 1 <= p <= 127:
        sys.exit("cli_pem.py rekey: not an encrypted key, or p out of range")
    with open(pass_path, "rb") as f:
        passphrase = f.read().split(b"\n")[0]
    [(_, s0, e0)] = der_items(data, 0, len(data))
    (_, alg0, alg1), (_, ct0, ct1) = der_items(data, s0, e0)
    _, (_, par0, par1) = der_items(data, alg0, alg1)
    (_, kdf0, kdf1), (_, enc0, enc1) = der_items(data, par0, par1)
    _, (_, sp0, sp1) = der_items(data, kdf0, kdf1)
    (_, salt0, salt1), (_, n0, n1), (_, r0, r1), (_, p0, p1) = der_items(data, sp0, sp1)[:4]
    _, (_, iv0, iv1) = der_items(data, enc0, enc1)
    salt, iv = bytes(data[salt0:salt1]), bytes(data[iv0:iv1]).hex()
    n, r = int.from_bytes(data[n0:n1], "big"), int.from_bytes(data[r0:r1], "big")
    old_p = int.from_bytes(data[p0:p1], "big")
    if p1 - p0 != 1:
        sys.exit("cli_pem.py rekey: p of the key is not one byte")

    def aes(key, payload, decrypt):
        return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv] +
                              (["-d"] if decrypt else []),
                              input=payload, capture_output=True, check=True).stdout

    def key_for(p_value):
        return hashlib.scrypt(passphrase, salt=salt, n=n, r=r, p=p_value, maxmem=64 << 20,
                              dklen=32)

    plain = aes(key_for(old_p), bytes(data[ct0:ct1]), True)
    cipher = aes(key_for(p), plain, False)
    if len(cipher) != ct1 - ct0:
        sys.exit("cli_pem.py rekey: the ciphertext changed its length")
    data[p0] = p
    data[ct0:ct1] = cipher
    write_block(out, label, data)


def main(args):
    if len(args) == 2 and args[0] == "length":
        print(len(read_block(args[1])[1]))
    elif len(args) == 4 and args[0] == "flip":
        label, data = read_block(args[1])
        data[int(args[2])] ^= 1
        write_block(args[3], label, data)
    elif len(args) == 5 and args[0] == "rekey":
        rekey(args[1], args[2], int(args[3]), args[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
