#!/usr/bin/env python3
"""A signature of "release 1.2.3" (its 13 bytes, as every quick start signs
them) made in each language verifies in every other, and the same signature
with one bit changed is refused by every one.

Signers: C, C++, Python, JavaScript on the native engine and on
WebAssembly, and the openssl command with the provider. Verifiers: the same,
and `kelvaris verify --legacy`. Each signer makes its own key pair and
writes its raw 32-byte public key and its signature into a folder of its
own; each verifier reads those.

    cross_language.py --c PROG --cpp PROG --cli KELVARIS --python PYTHON
                      --python-path DIR --node NODE --js-package DIR
                      --openssl OPENSSL --modules DIR

A door whose tool or package is not there (no Node.js, no JavaScript
package in the build) is reported as skipped by name; the others still run.
Exits 0 when every pair ran gave the expected answer, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

MESSAGE = b"release 1.2.3"
# The DER SubjectPublicKeyInfo of a public key: these bytes, then its 32.
SPKI_PREFIX = bytes.fromhex("3031300c060a2b0601040181fd59010103" "2100")

PYTHON_DOOR = r"""
import sys
from pathlib import Path
import kelvaris
command, folder = sys.argv[1], Path(sys.argv[2])
message = b"release 1.2.3"
if command == "sign":
    key = kelvaris.PrivateKey.generate()
    (folder / "pk").write_bytes(key.public_key().to_bytes())
    (folder / "sig").write_bytes(key.sign(message))
    sys.exit(0)
try:
    pk = kelvaris.PublicKey.from_bytes((folder / "pk").read_bytes())
    pk.verify((folder / "sig").read_bytes(), message)
except kelvaris.InvalidSignature:
    sys.exit(1)
"""

JS_DOOR = r"""
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
const [, , packageDir, engine, command, folder] = process.argv;
const { load } = await import(pathToFileURL(path.join(packageDir, 'lib', 'node.js')).href);
const k = await load({ engine });
const message = new TextEncoder().encode('release 1.2.3');
if (command === 'sign') {
  const { publicKey, secretKey } = k.generateKeyPair();
  writeFileSync(path.join(folder, 'pk'), k.publicKeyFromSecretKey(secretKey));
  writeFileSync(path.join(folder, 'sig'), k.sign(message, secretKey));
  if (Buffer.compare(Buffer.from(publicKey), readFileSync(path.join(folder, 'pk'))) !== 0) process.exit(2);
  process.exit(0);
}
const ok = k.verify(new Uint8Array(readFileSync(path.join(folder, 'sig'))), message,
                    new Uint8Array(readFileSync(path.join(folder, 'pk'))));
process.exit(ok ? 0 : 1);
"""


def main() -> int:
    ap = argparse.ArgumentParser()
    for name in ("c", "cpp", "cli", "python", "python_path", "node", "js_package", "openssl",
                 "modules"):
        ap.add_argument("--" + name.replace("_", "-"), dest=name, default="")
    a = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="kelvaris-cross-language-"))
    env = dict(os.environ, PYTHONPATH=a.python_path, OPENSSL_MODULES=a.modules,
               OPENSSL_CONF=str(work / "empty.cnf"))
    (work / "empty.cnf").write_text("")
    (work / "py_door.py").write_text(PYTHON_DOOR)
    (work / "js_door.mjs").write_text(JS_DOOR)
    (work / "message").write_bytes(MESSAGE)
    provider = ["-provider", "default", "-provider", "kelvaris"]

    def openssl_sign(folder: Path) -> list:
        key = folder / "key.pem"
        return [f"{a.openssl} genpkey {' '.join(provider)} -algorithm KELVARIS -out {key} && "
                f"{a.openssl} pkey {' '.join(provider)} -in {key} -pubout -outform DER | "
                f"tail -c 32 > {folder / 'pk'} && "
                f"{a.openssl} pkeyutl {' '.join(provider)} -sign -rawin -inkey {key} "
                f"-in {work / 'message'} -out {folder / 'sig'}"]

    def openssl_verify(folder: Path) -> list:
        der = folder / "pk.der"
        der.write_bytes(SPKI_PREFIX + (folder / "pk").read_bytes())
        return [f"{a.openssl} pkeyutl {' '.join(provider)} -verify -rawin -pubin -keyform DER "
                f"-inkey {der} -in {work / 'message'} -sigfile {folder / 'sig'}"]

    doors = {}
    skipped = []

    def door(name, needs, sign, verify):
        missing = [what for what, ok in needs if not ok]
        if missing:
            skipped.append(f"{name} ({', '.join(missing)})")
        else:
            doors[name] = (sign, verify)

    def exists(p: str) -> bool:
        return bool(p) and (Path(p).exists() or shutil.which(p) is not None)

    door("C", [("no C program", exists(a.c))],
         lambda f: [a.c, "sign", str(f)], lambda f: [a.c, "verify", str(f)])
    door("C++", [("no C++ program", exists(a.cpp))],
         lambda f: [a.cpp, "sign", str(f)], lambda f: [a.cpp, "verify", str(f)])
    door("Python", [("no Python", exists(a.python)),
                    ("no Python package in the build",
                     bool(a.python_path) and (Path(a.python_path) / "kelvaris").is_dir())],
         lambda f: [a.python, str(work / "py_door.py"), "sign", str(f)],
         lambda f: [a.python, str(work / "py_door.py"), "verify", str(f)])
    js_ok = [("no Node.js", exists(a.node)),
             ("no JavaScript package in the build", exists(str(Path(a.js_package) / "lib/node.js"))
              if a.js_package else False)]
    for engine in ("native", "wasm"):
        door(f"JavaScript ({engine})", js_ok,
             lambda f, e=engine: [a.node, str(work / "js_door.mjs"), a.js_package, e, "sign", str(f)],
             lambda f, e=engine: [a.node, str(work / "js_door.mjs"), a.js_package, e, "verify", str(f)])
    door("openssl", [("no openssl", exists(a.openssl)), ("no provider module", exists(a.modules))],
         openssl_sign, openssl_verify)
    door("kelvaris verify --legacy", [("no kelvaris tool", exists(a.cli))], None,
         lambda f: [a.cli, "verify", "-q", "--legacy", "-p", str(f / "pk"), "-x", str(f / "sig"),
                    str(work / "message")])

    def run(cmd) -> int:
        shell = isinstance(cmd, list) and len(cmd) == 1 and " " in cmd[0]
        r = subprocess.run(cmd[0] if shell else cmd, shell=shell, env=env, capture_output=True,
                           text=True, timeout=300)
        run.last = (r.stdout + r.stderr).strip()
        return r.returncode

    failures = []
    signed = {}
    for name, (sign, _) in doors.items():
        if sign is None:
            continue
        folder = work / ("signed-by-" + "".join(c if c.isalnum() else "p" if c == "+" else "-" for c in name))
        folder.mkdir()
        if run(sign(folder)) != 0:
            failures.append(f"{name} cannot sign: {run.last}")
            continue
        sig = (folder / "sig").read_bytes()
        if len((folder / "pk").read_bytes()) != 32 or len(sig) != 17088:
            failures.append(f"{name} wrote a key or signature of the wrong size")
            continue
        bad = work / (folder.name + "-changed")
        bad.mkdir()
        shutil.copy(folder / "pk", bad / "pk")
        (bad / "sig").write_bytes(sig[:9000] + bytes([sig[9000] ^ 0x10]) + sig[9001:])
        signed[name] = (folder, bad)

    for verifier, (_, verify) in doors.items():
        answers = []
        for signer, (good, bad) in signed.items():
            for folder, expected in ((good, 0), (bad, 1)):
                code = run(verify(folder))
                if code != expected:
                    what = "its signature" if expected == 0 else "its signature with one bit changed"
                    failures.append(f"{verifier} on {signer}'s signature: exit {code} for {what} "
                                    f"(expected {expected}): {run.last[:300]}")
                answers.append(code == expected)
        print(f"{verifier:26} verifies {sum(answers[0::2])} of {len(signed)} signers' signatures, "
              f"refuses {sum(answers[1::2])} of {len(signed)} changed ones")
    for s in skipped:
        print(f"skipped: {s}")
    for f in failures:
        print("FAIL:", f)
    shutil.rmtree(work, ignore_errors=True)
    if len(signed) < 2:
        print("FAIL: fewer than two languages signed")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
