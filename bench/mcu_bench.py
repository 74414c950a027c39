#!/usr/bin/env python3
"""The microcontroller verifier's figures, measured on the boards qemu models.

    bench/mcu_bench.py [BUILD_DIR]      (default: build; build it first)

For each board build (BUILD_DIR/mcu-board-cortex-m4 on mps2-an386,
BUILD_DIR/mcu-board-cortex-m3 on mps2-an385):
  - flash: the verifier library's code and constants (arm-none-eabi-size),
    and what the one-shot verification of a signature, and of a signature
    file, add to an empty program (size_verify.elf, size_file.elf against
    size_none.elf);
  - RAM: .data and .bss of the library, the stack of one verification found
    by painting (bench/mcu_bench.c), and the static bound of the same calls
    from the compiler's stack usage and call graph (-fstack-usage,
    -fcallgraph-info=su), the C library's memcpy, memset and memcmp
    counted by what they push;
  - instructions executed, counted under qemu with -icount shift=0: one
    verification of a 33-byte message (eight signatures, eight keys), and
    of a 64 KiB image streamed in 4 KiB pieces, as a signature of the
    scheme and as a signature file (whose SHA-512 is counted apart).
Instruction counts are not cycles; a cycle estimate follows from the
instruction mix of the hot code, with its assumptions printed. Before
trusting them, the program checks both of its measurements on known
amounts (a loop of 2,000,000 instructions, a function that uses 1024 bytes
of stack), and refuses to report when either is off.
"""

import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BOARDS = [("mps2-an386", "Cortex-M4", "mcu-board-cortex-m4"),
          ("mps2-an385", "Cortex-M3", "mcu-board-cortex-m3")]
TARGET_RAM, TARGET_INSTRUCTIONS, TARGET_FLASH = 2048, 30_000_000, 16 * 1024
ENTRY_POINTS = {
    "one-shot": ["kelvaris_mcu_verify"],
    "streaming": ["kelvaris_mcu_verify_init", "kelvaris_mcu_verify_update",
                  "kelvaris_mcu_verify_final"],
    "file, one-shot": ["kelvaris_mcu_verify_file"],
    "file, streaming": ["kelvaris_mcu_file_init", "kelvaris_mcu_file_update",
                        "kelvaris_mcu_file_final"],
}
LIBC = ["memcpy", "memset", "memcmp"]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def sizes(path):
    text, data, bss = run(["arm-none-eabi-size", "-t", str(path)]).splitlines()[-1].split()[:3]
    return int(text), int(data), int(bss)


def call_graph(build):
    """Frames (bytes) and callees of every function of the verifier."""
    frames, calls = {}, {}
    node = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \((\w+)\)"')
    edge = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for ci in (build / "verifier").rglob("*.ci"):
        for line in ci.read_text().splitlines():
            if m := node.search(line):
                if m.group(3) != "static":
                    raise SystemExit(f"{ci}: {m.group(1)} has a {m.group(3)} frame")
                frames[m.group(1)] = int(m.group(2))
            elif m := edge.search(line):
                calls.setdefault(m.group(1), set()).add(m.group(2))
    return frames, calls


def pushed_bytes(elf, function):
    """What a library function pushes and reserves, from its disassembly
    (newlib's are not compiled with -fstack-usage)."""
    dump = run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", str(elf)])
    body = re.search(rf"<{function}>:\n(.*?)\n\n", dump, re.S)
    if body is None:
        return 0
    total = 0
    for line in body.group(1).splitlines():
        if m := re.search(r"\b(push|stmdb\s+sp!,)\s*\{([^}]*)\}", line):
            regs = 0
            for part in m.group(2).split(","):
                part = part.strip()
                if "-" in part:
                    a, b = (int(x.strip()[1:]) for x in part.split("-"))
                    regs += b - a + 1
                else:
                    regs += 1
            total += 4 * regs
        elif m := re.search(r"\bsub(?:\.w)?\s+sp,\s*(?:sp,\s*)?#(\d+)", line):
            total += int(m.group(1))
    return total


def static_bound(frames, calls, leaf_cost, root):
    """The deepest chain of frames from `root` (the graph has no cycle)."""
    memo, active = {}, set()

    def depth(name):
        if name in memo:
            return memo[name]
        if name in active:
            raise SystemExit(f"recursion through {name}: no static bound")
        active.add(name)
        own = frames.get(name)
        if own is None:
            short = name.split(":")[-1]
            if short not in leaf_cost:
                raise SystemExit(f"no stack figure for {name}")
            own = leaf_cost[short]
        below = max((depth(c) for c in calls.get(name, ())), default=0)
        active.discard(name)
        memo[name] = own + below
        return memo[name]

    return depth(root)


def instruction_mix(elf, functions):
    """Loads and stores, and branches, among the instructions of `functions`."""
    dump = run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", str(elf)])
    total = memory = branches = 0
    for function in functions:
        body = re.search(rf"<{re.escape(function)}>:\n(.*?)\n\n", dump, re.S)
        if body is None:
            continue
        for line in body.group(1).splitlines():
            parts = line.split("\t")
            if len(parts) < 2 or not parts[1].strip():
                continue
            op = parts[1].split()[0]
            total += 1
            if op.startswith(("ldr", "str", "ldm", "stm", "push", "pop")):
                memory += 1
            elif op.startswith(("b", "cb")) and not op.startswith(("bic", "bfi", "bfc")):
                branches += 1
    return total, memory, branches


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    cases_tool = build / "mcu" / "tests" / "mcu_cases"
    if not cases_tool.exists():
        raise SystemExit(f"no {cases_tool}: build first (cmake --build {build})")
    report = []

    def say(line=""):
        print(line)
        report.append(line)

    with tempfile.TemporaryDirectory(prefix="mcu-bench-") as tmp:
        table, names = pathlib.Path(tmp) / "bench.bin", pathlib.Path(tmp) / "bench.txt"
        run([str(cases_tool), "--table", str(table), "--expected", str(names), "--bench", "yes"])
        case_names = [line.split(" ", 2)[2] for line in names.read_text().splitlines()]
        for machine, core, folder in BOARDS:
            board = build / folder
            if not (board / "mcu_bench.elf").exists():
                say(f"{core} ({machine}): not built (see the test mcu_board for why)")
                continue
            out = subprocess.run(
                ["qemu-system-arm", "-M", machine, "-nographic", "-monitor", "none", "-serial",
                 "none", "-semihosting-config", "enable=on,target=native", "-icount", "shift=0",
                 "-kernel", str(board / "mcu_bench.elf"), "-device",
                 f"loader,file={table},addr=0x21000000"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600).stdout
            cal = re.search(r"calibrate instructions (\d+) stack (\d+)", out)
            if not cal or abs(int(cal.group(1)) - 2_000_000) > 80 or \
                    not 1024 <= int(cal.group(2)) <= 1024 + 64:
                raise SystemExit(f"{core}: the measurements fail their own check:\n{out[:400]}")
            rows = []
            for m in re.finditer(r"bench (\d+) verdict (-?\d+) instructions (\d+) (\d+) (\d+) "
                                 r"stack (\d+)", out):
                n, verdict, init, update, final, stack = (int(x) for x in m.groups())
                if verdict != 0:
                    raise SystemExit(f"{core}: benchmark case {n} was refused ({verdict})")
                rows.append((case_names[n], init, update, final, stack))
            if len(rows) != len(case_names):
                raise SystemExit(f"{core}: {len(rows)} of {len(case_names)} cases ran:\n{out}")

            lib_text, lib_data, lib_bss = sizes(board / "verifier" / "libkelvaris_verify_mcu.a")
            none = sizes(board / "size_none.elf")
            verify = sizes(board / "size_verify.elf")
            file = sizes(board / "size_file.elf")
            frames, calls = call_graph(board)
            leaf = {f: pushed_bytes(board / "mcu_bench.elf", f) for f in LIBC}
            bounds = {kind: max(static_bound(frames, calls, leaf, e) for e in entries)
                      for kind, entries in ENTRY_POINTS.items()}

            short = [r for r in rows if r[0].startswith("33-byte")]
            counts = [r[1] + r[2] + r[3] for r in short]
            stream = [r for r in rows if r[0].startswith("64 KiB image, streamed")]
            fstream = [r for r in rows if r[0].startswith("64 KiB image file, streamed")]
            whole = {r[0]: r for r in rows if r[0].endswith("whole")}
            one_shot_stack = max(r[4] for r in short)
            stream_stack = max(r[4] for r in stream)
            file_stack = whole["64 KiB image file, whole"][4]
            fstream_stack = max(r[4] for r in fstream)

            say(f"== {core} ({machine}), verifier built with -O2, calibration: "
                f"{cal.group(1)} instructions counted for 2,000,000, {cal.group(2)} bytes of "
                f"stack found for 1024")
            say(f"flash: library {lib_text} bytes (code, the 1 KiB AES table, the 640-byte "
                f"default round constants, the SHA-2 constants); linked into a program: "
                f"{verify[0] + verify[1] - none[0] - none[1]} bytes for kelvaris_mcu_verify, "
                f"{file[0] + file[1] - none[0] - none[1]} for kelvaris_mcu_verify_file "
                f"(target {TARGET_FLASH})")
            say(f"RAM: library .data {lib_data}, .bss {lib_bss}; one verification, one-shot: "
                f"{one_shot_stack} bytes of stack measured, context included (static bound "
                f"{bounds['one-shot']}); streaming: 768-byte context + {stream_stack} of stack "
                f"= {768 + stream_stack} (bound 768 + {bounds['streaming']}) (target "
                f"{TARGET_RAM} with .data and .bss)")
            say(f"RAM, signature files: one-shot {file_stack} bytes of stack (bound "
                f"{bounds['file, one-shot']}); streaming: 848-byte context + {fstream_stack} "
                f"= {848 + fstream_stack} (bound 848 + {bounds['file, streaming']})")
            say(f"instructions (not cycles), 33-byte message, 8 signatures: mean "
                f"{statistics.mean(counts) / 1e6:.2f} M, min {min(counts) / 1e6:.2f} M, max "
                f"{max(counts) / 1e6:.2f} M (target {TARGET_INSTRUCTIONS / 1e6:.0f} M)")
            for label, group in (("signature", stream), ("signature file", fstream)):
                init = statistics.mean(r[1] for r in group)
                update = statistics.mean(r[2] for r in group)
                final = statistics.mean(r[3] for r in group)
                say(f"instructions, 64 KiB image as a {label}, 4 KiB pieces, 3 keys: "
                    f"{(init + update + final) / 1e6:.2f} M = init {init / 1e6:.3f} M + "
                    f"updates {update / 1e6:.2f} M ({update / 65536:.1f} per byte"
                    f"{', SHA-512' if label == 'signature file' else ', the digest'}) + final "
                    f"{final / 1e6:.2f} M")
            total, memory, branches = instruction_mix(
                board / "mcu_bench.elf",
                ["_ZN8kelvaris3mcu7perm512EPmPKm",
                 "_ZN8kelvaris3mcu6thash1EPmPKmRK12hash_addressRKNS0_13thash1_prefixE"
                 "RKNS0_10round_keysE"])
            if total:
                f_mem, f_branch = memory / total, branches / total
                low = 1 + f_mem * 0.5 + f_branch * 0.5
                high = 1 + f_mem * 1.0 + f_branch * 1.5
                mean = statistics.mean(counts)
                say(f"cycle estimate: the hot code (perm512, thash1) is {100 * f_mem:.0f}% loads "
                    f"and stores, {100 * f_branch:.0f}% branches; with every memory access "
                    f"at zero wait states (code, table and stack in SRAM, or flash behind a "
                    f"cache that holds them), a load or store taking 2 cycles (1 when it "
                    f"follows another), a taken branch 2-3: {low:.2f}-{high:.2f} cycles per "
                    f"instruction, so {mean * low / 1e6:.0f}-{mean * high / 1e6:.0f} M cycles "
                    f"per short-message verification on a {core}; flash wait states add to "
                    f"every table load unless the table is cached or copied to RAM")
            say()
    (build / "mcu-bench.txt").write_text("\n".join(report) + "\n")
    print(f"written to {build / 'mcu-bench.txt'}")


if __name__ == "__main__":
    main()
