#!/usr/bin/env python3
"""The bare-metal test of the microcontroller verifier, on the boards that
qemu-system-arm models (mps2-an386: Cortex-M4, mps2-an385: Cortex-M3).

    board_test.py --qemu QEMU --kelvaris CLI --kat-driver PQCgenKAT_sign
                  --cases mcu_cases --board MACHINE=BUILD_DIR ...
    board_test.py --kelvaris CLI --kat-driver PQCgenKAT_sign --cases mcu_cases
                  --hosted NAME=EMULATOR,RUNNER        (another byte order)
    board_test.py --skip REASON      (prints the reason, exits 77: skipped)

For every board:
  - the verifier's library has no writable data (.data and .bss empty)
    and needs nothing from a C library but memcpy, memset and memcmp;
  - the table of cases (mcu/tests/cases.h: the known-answer response file's
    signatures, a firmware image signed by `kelvaris sign --binary -n
    firmware`, changed and malformed signatures and signature files) is
    loaded into the board's memory, and the board's verdict on every case
    must equal the library's on the host;
  - the bootloader example (docs/mcu.md) starts the signed image, and
    refuses it after a one-bit change to the image, the signature or the
    key, and when it was signed for another namespace.
With --hosted, the same table runs through the verifier built for another
host (the big-endian s390x), under its emulator, and its verdicts must
equal the library's too.
Exits 0 when all of it holds, 1 otherwise.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

CASES_ADDRESS = 0x21000000
# docs/examples/bootloader/layout.h
KEY_SLOT, SIGNATURE_SLOT, IMAGE_SLOT = 0x00010000, 0x00020000, 0x00040000
ALLOWED_UNDEFINED = {"memcpy", "memset", "memcmp"}
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def qemu(args, machine, elf, loads, timeout=300):
    """Runs `elf` on `machine` with files loaded at addresses; returns its
    exit status and everything it printed."""
    command = [args.qemu, "-M", machine, "-nographic", "-monitor", "none", "-serial", "none",
               "-semihosting-config", "enable=on,target=native", "-kernel", str(elf)]
    for path, address in loads:
        command += ["-device", f"loader,file={path},addr={address:#x}"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout


def check_library(machine, build):
    """No writable data, and no library calls but memcpy, memset, memcmp."""
    archive = build / "verifier" / "libkelvaris_verify_mcu.a"
    size = run(["arm-none-eabi-size", "-t", str(archive)]).stdout.splitlines()[-1].split()
    text, data, bss = (int(x) for x in size[:3])
    if data != 0 or bss != 0:
        fail(f"{machine}: the verifier has {data} bytes of .data and {bss} of .bss, not 0")
    defined, undefined = set(), set()
    for line in run(["arm-none-eabi-nm", str(archive)]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3:
            defined.add(parts[2])
    outside = undefined - defined - ALLOWED_UNDEFINED
    if outside:
        fail(f"{machine}: the verifier calls outside itself: {sorted(outside)}")
    print(f"{machine}: verifier library {text} bytes of code and constants, "
          f"{data} .data, {bss} .bss; calls outside itself: "
          f"{sorted(undefined - defined) or 'none'}")


def check_cases(args, machine, build, table, expected):
    status, out = qemu(args, machine, build / "board_test.elf", [(table, CASES_ADDRESS)])
    compare(machine, status, out, expected)


def check_hosted(name, emulator, runner, table, expected):
    done = subprocess.run([emulator, runner, str(table)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    compare(name, done.returncode, done.stdout, expected)


def compare(machine, status, out, expected):
    got = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "case":
            got[int(parts[1])] = int(parts[2])
    if status != 0 or "cases done" not in out:
        fail(f"{machine}: the case runner ended with status {status}:\n{out[-2000:]}")
    mismatches = 0
    for number, (verdict, name) in expected.items():
        if got.get(number) != verdict:
            mismatches += 1
            fail(f"{machine}: case {number} ({name}): the board says {got.get(number)}, "
                 f"the library {verdict}")
    print(f"{machine}: {len(got)} cases run, {len(expected) - mismatches} verdicts equal "
          f"the library's, {mismatches} differ")


def flip(source, target, offset, bit=1):
    data = bytearray(pathlib.Path(source).read_bytes())
    data[offset] ^= bit
    pathlib.Path(target).write_bytes(bytes(data))


def check_bootloader(args, machine, build, work):
    tag = machine
    image = build / "app.bin"
    key = work / "firmware-key.pub"
    sig = work / f"{tag}-app.sig"
    run([args.kelvaris, "sign", "-q", "-k", str(work / "firmware-key.key"), "-n", "firmware",
         "--binary", "-t", "app 1.0", "-o", str(sig), str(image)])
    other_ns = work / f"{tag}-app-file.sig"
    run([args.kelvaris, "sign", "-q", "-k", str(work / "firmware-key.key"), "--binary",
         "-t", "app 1.0", "-o", str(other_ns), str(image)])
    flip(image, work / f"{tag}-app-changed.bin", os.path.getsize(image) // 3, 0x10)
    flip(sig, work / f"{tag}-app-changed.sig", os.path.getsize(sig) - 1000, 0x02)
    flip(key, work / "firmware-key-changed.pub", 7, 0x80)

    started = "bootloader: image verified (app 1.0), starting it"
    runs = [
        ("the signed image", key, sig, image, 0, [started, "application: running"]),
        ("one bit of the image", key, sig, work / f"{tag}-app-changed.bin", 1,
         ["bootloader: image refused: bad signature"]),
        ("one bit of the signature", key, work / f"{tag}-app-changed.sig", image, 1,
         ["bootloader: image refused: bad signature"]),
        ("one bit of the key", work / "firmware-key-changed.pub", sig, image, 1,
         ["bootloader: image refused: signed by another key"]),
        ("signed for namespace file", key, other_ns, image, 1,
         ["bootloader: image refused: not signed as firmware"]),
    ]
    for what, k, s, i, want_status, want_lines in runs:
        status, out = qemu(args, machine, build / "bootloader.elf",
                           [(k, KEY_SLOT), (s, SIGNATURE_SLOT), (i, IMAGE_SLOT)])
        lines = [line.strip() for line in out.splitlines()]
        ok = status == want_status and all(w in lines for w in want_lines)
        if want_status != 0 and "application: running" in lines:
            ok = False
        if ok:
            print(f"{machine}: bootloader, {what}: {lines[-1] if lines else ''} "
                  f"(status {status})")
        else:
            fail(f"{machine}: bootloader, {what}: status {status}, printed:\n{out[-2000:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip")
    parser.add_argument("--qemu")
    parser.add_argument("--kelvaris")
    parser.add_argument("--kat-driver")
    parser.add_argument("--cases")
    parser.add_argument("--board", action="append", default=[])
    parser.add_argument("--hosted", action="append", default=[])
    args = parser.parse_args()
    if args.skip:
        print(f"skipped: the bare-metal test of the microcontroller verifier: {args.skip}")
        return 77
    for tool in ("arm-none-eabi-size", "arm-none-eabi-nm"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} not found (Debian: binutils-arm-none-eabi)")
            return 77
    boards = [(m, pathlib.Path(d)) for m, _, d in (b.partition("=") for b in args.board)]

    with tempfile.TemporaryDirectory(prefix="mcu-board-") as tmp:
        work = pathlib.Path(tmp)
        # The known-answer response file, as the driver writes it.
        (work / "kat").mkdir()
        run([args.kat_driver], cwd=work / "kat")
        # A key pair in raw form, as a bootloader keeps the public key.
        run([args.kelvaris, "keygen", "-q", "--raw", "-o", str(work / "firmware-key")])
        image = work / "image.bin"
        image.write_bytes(bytes((i * 131 + (i >> 8)) & 0xff for i in range(20000)))
        run([args.kelvaris, "sign", "-q", "-k", str(work / "firmware-key.key"), "-n",
             "firmware", "--binary", "-o", str(work / "image.sig"), str(image)])
        table, expected_file = work / "cases.bin", work / "expected.txt"
        made = run([args.cases, "--table", str(table), "--expected", str(expected_file),
                    "--kat", str(work / "kat" / "PQCsignKAT_64.rsp"), "--image", str(image),
                    "--image-sig", str(work / "image.sig"),
                    "--image-key", str(work / "firmware-key.pub")])
        print(made.stdout.strip())
        expected = {}
        for line in expected_file.read_text().splitlines():
            number, verdict, name = line.split(" ", 2)
            expected[int(number)] = (int(verdict), name)

        for machine, build in boards:
            check_library(machine, build)
            check_cases(args, machine, build, table, expected)
            check_bootloader(args, machine, build, work)
        for hosted in args.hosted:
            name, _, tools = hosted.partition("=")
            emulator, _, runner = tools.partition(",")
            check_hosted(name, emulator, runner, table, expected)

    if FAILURES:
        print(f"{len(FAILURES)} failures")
        return 1
    print("all verdicts equal the library's" +
          ("; the bootloader starts only the signed image" if boards else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
