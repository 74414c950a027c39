#!/usr/bin/env python3
"""Damages PEM files one bit at a time, for the command-line tool's tests.

Usage: cli_pem.py length FILE           the number of bytes in FILE's PEM block
       cli_pem.py flip FILE OFFSET OUT  FILE with the lowest bit of byte OFFSET
                                        of its block inverted, as PEM, in OUT
"""
import base64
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


def main(args):
    if len(args) == 2 and args[0] == "length":
        print(len(read_block(args[1])[1]))
    elif len(args) == 4 and args[0] == "flip":
        label, data = read_block(args[1])
        data[int(args[2])] ^= 1
        write_block(args[3], label, data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
