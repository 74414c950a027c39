// Signature files through the JavaScript package against the C library, in
// one run (bench/run_js): verifying a 1 MiB and a 64 MiB content's file
// signature
//   C library   kelvaris_file_stream verify FILE SIG (the key-file layer's
//               streaming verifier, reading the file from the page cache),
//               `kelvaris verify -p PUB -x SIG FILE`, the tool as a process
//               (its start and the key's reading included), and `openssl dgst
//               -sha512 FILE` for the hash alone
//   Node        verifySignatureFile with the content in memory (native: Node's
//               SHA-512; wasm: the module's own), verifySignatureFileAsync
//               with it whole (Web Crypto's SHA-512) and streamed from the
//               file (fs.createReadStream, the engine's SHA-512)
//   Chromium    the WebAssembly engine in the page: in memory, whole through
//               Web Crypto, and a Blob streamed
// Each figure is the median of five runs after one untimed run; the ratios
// are to the C library's verifier of the same content in this run.
//
// Usage: node bench/js_file_bench.mjs BUILD_DIR (under the CPU pinning of
// bench/run_js).
import { execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync }
  from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { inChromium } from './js_chromium.mjs';
import { median } from './js_timing.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const packageDir = path.join(build, 'js', 'package');
const stream = path.join(build, 'bench', 'kelvaris_file_stream');
const RUNS = 5;
const SIZES = [1, 64]; // MiB


// The median wall-clock time of `runs` calls of fn (awaited), in ms, after
// one call that is not timed (WebAssembly engines compile a function's
// optimised code only once it has run a while).
async function timed(fn, runs = RUNS) {
  await fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn();
    times.push(performance.now() - t0);
  }
  return median(times);
}

if (!existsSync(path.join(packageDir, 'lib', 'node.js')) || !existsSync(stream)) {
  console.log(`\nsignature files in javascript: no package in ${packageDir} or no ${stream}; skipped`);
  process.exit(0);
}

const work = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-file-bench-'));
try {
  const { load } = await import(pathToFileURL(path.join(packageDir, 'lib', 'node.js')).href);
  // kelvaris_file_stream signs with the key of the seed of 48 bytes 0x42.
  const publicKey = (await load({ engine: 'wasm' })).keyPairFromSeed(new Uint8Array(48).fill(0x42))
    .publicKey;
  const inputs = SIZES.map((mib) => {
    const file = path.join(work, `${mib}.bin`);
    writeFileSync(file, randomFillSync(new Uint8Array(mib << 20)));
    execFileSync(stream, ['sign', file, `${file}.sig`], { stdio: 'ignore' });
    return { mib, file, content: readFileSync(file), sig: readFileSync(`${file}.sig`, 'utf8') };
  });

  const rows = []; // [label, ms per size, base row for the ratio]
  const cRow = ['C library, file verifier (FILE)', []];
  const cliRow = ['kelvaris verify FILE (a process)', []];
  const dgstRow = ['openssl dgst -sha512 FILE', []];
  const cli = path.join(build, 'cli', 'kelvaris');
  const pub = path.join(work, 'key.pub');
  writeFileSync(pub, publicKey);
  for (const { file } of inputs) {
    cRow[1].push(median(Array.from({ length: RUNS }, () => {
      const out = execFileSync(stream, ['verify', file, `${file}.sig`]).toString();
      return Number(/seconds (\S+)/.exec(out)[1]) * 1000;
    })));
    cliRow[1].push(existsSync(cli) ? await timed(() => execFileSync(cli, ['verify', '-q', '-p', pub,
      '-x', `${file}.sig`, file])) : null);
    try {
      dgstRow[1].push(await timed(() => execFileSync('openssl', ['dgst', '-sha512', file])));
    } catch {
      dgstRow[1].push(null);
    }
  }
  rows.push(dgstRow, cRow, cliRow);

  const check = (result) => {
    if (!result.valid) throw new Error(`a signature file did not verify: ${result.message}`);
  };
  for (const options of [{ engine: 'native' }, { engine: 'wasm', simd: true },
    { engine: 'wasm', simd: false }]) {
    let k;
    try {
      k = await load(options);
    } catch (error) {
      console.log(`  ${options.engine}: skipped (${error.message.split('\n')[0]})`);
      continue;
    }
    const memory = [`${k.engineInfo}, in memory`, []];
    const whole = [`${k.engineInfo}, async, Web Crypto`, []];
    const streamed = [`${k.engineInfo}, async, streamed from FILE`, []];
    for (const { file, content, sig } of inputs) {
      memory[1].push(await timed(() => check(k.verifySignatureFile(sig, content, publicKey))));
      whole[1].push(await timed(async () =>
        check(await k.verifySignatureFileAsync(sig, content, publicKey))));
      streamed[1].push(await timed(async () => check(await k.verifySignatureFileAsync(sig,
        createReadStream(file, { highWaterMark: 256 << 10 }), publicKey))));
    }
    rows.push(memory, whole, streamed);
  }

  let browserNote = '';
  try {
    const page = `<!doctype html><meta charset="utf-8"><title>kelvaris file bench</title>
<script type="module">
import { load } from '/pkg/lib/browser.js';
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[s.length >> 1]; };
async function timed(fn) {
  await fn();
  const times = [];
  for (let i = 0; i < ${RUNS}; i++) { const t0 = performance.now(); await fn(); times.push(performance.now() - t0); }
  return median(times);
}
const check = (r) => { if (!r.valid) throw new Error(r.message); };
window.results = (async () => {
  const publicKey = Uint8Array.from(${JSON.stringify([...publicKey])});
  const sizes = ${JSON.stringify(SIZES)};
  const data = [];
  for (const mib of sizes) {
    data.push({ content: new Uint8Array(await (await fetch('/data/' + mib + '.bin')).arrayBuffer()),
      sig: await (await fetch('/data/' + mib + '.bin.sig')).text() });
  }
  const rows = [];
  for (const simd of [true, false]) {
    const k = await load({ simd });
    const memory = [k.engineInfo + ', in memory', []];
    const whole = [k.engineInfo + ', async, Web Crypto', []];
    const blob = [k.engineInfo + ', async, a Blob streamed', []];
    for (const { content, sig } of data) {
      memory[1].push(await timed(() => check(k.verifySignatureFile(sig, content, publicKey))));
      whole[1].push(await timed(async () => check(await k.verifySignatureFileAsync(sig, content, publicKey))));
      const b = new Blob([content]);
      blob[1].push(await timed(async () => check(await k.verifySignatureFileAsync(sig, b, publicKey))));
    }
    rows.push(memory, whole, blob);
  }
  return { rows };
})().catch((e) => ({ error: String(e.stack ?? e) }));
</script>`;
    const { product, value } = await inChromium(page, { packageDir, folders: { '/data/': work } });
    for (const [label, times] of value.rows) rows.push([`${product}: ${label}`, times]);
  } catch (error) {
    browserNote = `  Chromium: skipped (${error.message.split('\n')[0]})`;
  }

  const ms = (t) => (t === null ? 'n/a' : `${t >= 10 ? t.toFixed(1) : t.toFixed(2)} ms`);
  console.log(`\nsignature files in javascript (verifying; median of ${RUNS}; ratios to the C `
    + 'library\'s file verifier in this run)');
  console.log(`  ${''.padEnd(64)}${SIZES.map((s) => `${s} MiB`.padStart(22)).join('')}`);
  for (const [label, times] of rows) {
    const cells = times.map((t, i) => {
      const ratio = t === null || label === cRow[0] ? '' : ` (${(t / cRow[1][i]).toFixed(2)} x)`;
      return `${ms(t)}${ratio}`.padStart(22);
    });
    console.log(`  ${label.padEnd(64)}${cells.join('')}`);
  }
  if (browserNote) console.log(browserNote);
  const load1 = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
  if (load1 > 2) console.log(`  (load average ${load1}: other work was running)`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
