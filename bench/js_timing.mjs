// The timing loop of the JavaScript benchmark (js_bench.mjs), the same in
// Node and in the browser page, which loads this file as a module.

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The median time of one call of fn in ms: after a first call, the number
// of calls per batch is set so that a batch takes about batchMs, and
// `batches` batches are timed.
export function timeOf(fn, batchMs, batches) {
  fn();
  let n = 1;
  for (;;) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn();
    const dt = performance.now() - t0;
    if (dt >= batchMs / 4) {
      n = Math.max(1, Math.ceil((n * batchMs) / dt));
      break;
    }
    n *= 4;
  }
  const times = [];
  for (let b = 0; b < batches; b++) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn();
    times.push((performance.now() - t0) / n);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

// Signing and verifying a 33-byte message (as the C benchmark does) with
// the loaded instance k.
export function measure(k, batchMs = 300, batches = 5) {
  const message = new Uint8Array(33).map((_, i) => i + 1);
  const { publicKey, secretKey } = k.keyPairFromSeed(new Uint8Array(48).map((_, i) => i));
  const signature = k.sign(message, secretKey);
  if (!k.verify(signature, message, publicKey)) throw new Error('a fresh signature did not verify');
  return {
    engine: k.engineInfo,
    sign: timeOf(() => k.sign(message, secretKey), batchMs, batches),
    verify: timeOf(() => k.verify(signature, message, publicKey), batchMs, batches),
  };
}
