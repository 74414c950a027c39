// The JavaScript package against the C library, in one run (bench/run_js):
//   C library   BM_sign and BM_verify of kelvaris_bench (33-byte message), on
//               the default backend and on the portable (bitsliced) one
//   Node        the same operations through the package: the native addon,
//               the WebAssembly engine with SIMD and without
//   Chromium    the WebAssembly engine in headless Chromium, with SIMD and
//               without (on the cores $KELVARIS_BENCH_BROWSER_CPUS: bench/run_js
//               gives it two, the page's and one for the browser's own
//               processes)
// C and Node are measured side by side in three rounds (Chromium once, in
// the second) and each figure is the median over the rounds, each round's
// being the median of several timed batches. The summary gives every figure
// as a ratio to the C library: the native addon to the default backend,
// WebAssembly to the portable backend.
//
// Usage: node bench/js_bench.mjs BUILD_DIR (run it under the same CPU
// pinning as the C benchmark; bench/run_js does).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { inChromium } from './js_chromium.mjs';
import { measure, median } from './js_timing.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const here = path.dirname(new URL(import.meta.url).pathname);
const packageDir = path.join(build, 'js', 'package');
const bench = path.join(build, 'bench', 'kelvaris_bench');

// Medians (in ms) of BM_sign and BM_verify on `backend` (undefined: the
// default), and the backend that ran.
function cFigures(backend) {
  const env = { ...process.env };
  if (backend) env.KELVARIS_HARAKA = backend;
  else delete env.KELVARIS_HARAKA;
  const out = execFileSync(bench, ['--benchmark_filter=BM_(sign|verify)$',
    '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true',
    '--benchmark_format=json'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const data = JSON.parse(out.toString());
  const unit = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const got = { backend: data.context.haraka_backend ?? '?' };
  for (const b of data.benchmarks) {
    if (b.aggregate_name === 'median') {
      got[b.run_name.replace('BM_', '')] = b.real_time * unit[b.time_unit];
    }
  }
  return got;
}

async function nodeFigures() {
  const { load } = await import(pathToFileURL(path.join(packageDir, 'lib', 'node.js')).href);
  const results = [];
  for (const options of [{ engine: 'native' }, { engine: 'wasm', simd: true },
    { engine: 'wasm', simd: false }]) {
    let k;
    try {
      k = await load(options);
    } catch (error) {
      results.push({ engine: `${options.engine}`, skipped: error.message.split('\n')[0] });
      continue;
    }
    results.push(measure(k, 300, 5));
  }
  return results;
}

async function chromiumFigures() {
  const page = `<!doctype html><meta charset="utf-8"><title>kelvaris bench</title>
<script type="module">
import { load } from '/pkg/lib/browser.js';
import { measure } from '/timing.js';
window.results = (async () => {
  const out = [];
  for (const simd of [true, false]) out.push(measure(await load({ simd }), 300, 5));
  return { userAgent: navigator.userAgent, out };
})().catch((e) => ({ error: String(e.stack ?? e) }));
</script>`;
  const { product, value } = await inChromium(page, {
    packageDir, files: { '/timing.js': readFileSync(path.join(here, 'js_timing.mjs')) },
  });
  return { product, results: value.out };
}

if (!existsSync(path.join(packageDir, 'lib', 'node.js'))) {
  console.log(`\njavascript: no package in ${packageDir} (needs emscripten); skipped`);
  process.exit(0);
}
if (!existsSync(bench)) {
  console.log(`\njavascript: no ${bench}; skipped`);
  process.exit(0);
}

// Rounds of C and Node side by side, Chromium once in the middle: each
// figure is the median over the rounds.
const ROUNDS = 3;
const cRounds = [];
const nodeRounds = [];
let chromium;
for (let round = 0; round < ROUNDS; round++) {
  cRounds.push([cFigures(), cFigures('portable')]);
  nodeRounds.push(await nodeFigures());
  if (round === 1) {
    try {
      chromium = await chromiumFigures();
    } catch (error) {
      chromium = { skipped: `failed: ${error.message}` };
    }
  }
}
const medianOf = (runs) => ({
  ...runs[0],
  sign: median(runs.map((r) => r.sign)),
  verify: median(runs.map((r) => r.verify)),
});
const [cDefault, cPortable] = [0, 1].map((i) => medianOf(cRounds.map((r) => r[i])));
const node = nodeRounds[0].map((first, i) =>
  (first.skipped ? first : medianOf(nodeRounds.map((r) => r[i]))));

const ms = (t) => `${t >= 1 ? t.toFixed(2) : t.toFixed(4)} ms`;
const row = (label, r, base) => {
  const ratio = (op) => `${(r[op] / base[op]).toFixed(2)} x`;
  console.log(`  ${label.padEnd(34)} sign ${ms(r.sign).padStart(11)} (${ratio('sign')})`
    + `   verify ${ms(r.verify).padStart(11)} (${ratio('verify')})`);
};
console.log('\njavascript (33-byte message; ratios to the C library in this run)');
console.log(`  C library, ${cDefault.backend.padEnd(23)} sign ${ms(cDefault.sign).padStart(11)}`
  + `            verify ${ms(cDefault.verify).padStart(11)}`);
console.log(`  C library, ${cPortable.backend.padEnd(23)} sign ${ms(cPortable.sign).padStart(11)}`
  + `            verify ${ms(cPortable.verify).padStart(11)}`);
console.log(`  Node ${process.version}, ratios: native to ${cDefault.backend}, wasm to portable`);
for (const r of node) {
  if (r.skipped) {
    console.log(`  ${r.engine}: skipped (${r.skipped})`);
  } else {
    row(r.engine, r, r.engine.startsWith('native') ? cDefault : cPortable);
  }
}
if (chromium.skipped) {
  console.log(`  Chromium: skipped (${chromium.skipped})`);
} else {
  const where = process.env.KELVARIS_BENCH_BROWSER_CPUS
    ? `pinned to cores ${process.env.KELVARIS_BENCH_BROWSER_CPUS}` : 'not pinned';
  console.log(`  ${chromium.product} (${where}), ratios to portable`);
  for (const r of chromium.results) row(r.engine, r, cPortable);
}
const targets = [];
const nativeRun = node.find((r) => r.engine?.startsWith('native') && !r.skipped);
if (nativeRun) {
  targets.push(['native sign within 1.1x of C', nativeRun.sign / cDefault.sign <= 1.1]);
  targets.push(['native verify within 1.1x of C', nativeRun.verify / cDefault.verify <= 1.1]);
}
const simdNode = node.find((r) => r.engine === 'wasm simd128');
if (simdNode) {
  targets.push(['wasm verify in Node within 3x of C portable',
    simdNode.verify / cPortable.verify <= 3]);
}
const simdChromium = chromium.results?.find((r) => r.engine === 'wasm simd128');
if (simdChromium) {
  targets.push(['wasm verify in Chromium within 3x of C portable',
    simdChromium.verify / cPortable.verify <= 3]);
}
for (const [name, met] of targets) console.log(`  target: ${name}: ${met ? 'met' : 'NOT met'}`);
if (readFileSync('/proc/loadavg', 'utf8').split(' ')[0] > 2) {
  console.log(`  (load average ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}: other work was running)`);
}
