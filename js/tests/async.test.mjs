// The asynchronous forms: with the native engine the event loop keeps
// running while signatures are made on the thread pool; arguments are
// copied when the call is made; many calls at once give the bytes that one
// call alone gives. Signature files the same: checked while the event loop
// runs, from the arguments as they were when called.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it, before, after } from 'node:test';

import { engineCases, hex, importPackage, pattern, signFile } from './helpers.mjs';

// How often the event loop turned while `work()` was pending.
async function loopTurnsDuring(work) {
  let turns = 0;
  let pending = true;
  const turn = () => {
    if (!pending) return;
    turns++;
    setImmediate(turn);
  };
  setImmediate(turn);
  const promise = work();
  await promise;
  pending = false;
  return turns;
}

const native = engineCases()[0];

describe('native engine, asynchronous', { skip: native.skip }, () => {
  let k;
  let kp;
  before(async () => {
    const { load } = await importPackage();
    k = await load({ engine: 'native' });
    kp = k.keyPairFromSeed(pattern(48, 1));
  });

  it('keeps the event loop running while it signs and verifies', async () => {
    // 16 MiB: long enough that the loop turns many times while the pool
    // works (the message is hashed twice to sign, once to verify).
    const message = pattern(16 << 20, 2);
    let sig;
    const signing = await loopTurnsDuring(async () => {
      sig = await k.signAsync(message, kp.secretKey);
    });
    const verifying = await loopTurnsDuring(async () => {
      assert.equal(await k.verifyAsync(sig, message, kp.publicKey), true);
    });
    assert.ok(signing >= 20, `the event loop turned ${signing} times while signing`);
    assert.ok(verifying >= 20, `the event loop turned ${verifying} times while verifying`);
  });

  it('is caught by the same measure when it computes on the calling thread', async () => {
    // The measure itself: the WebAssembly engine's signAsync computes on the
    // calling thread, and the loop does not turn until it is done.
    const { load } = await importPackage();
    const wasm = await load({ engine: 'wasm' });
    const message = pattern(1 << 20, 3);
    const turns = await loopTurnsDuring(() => wasm.signAsync(message, kp.secretKey));
    assert.ok(turns <= 1, `the event loop turned ${turns} times: the measure sees no blocking`);
  });

  it('copies its arguments when called', async () => {
    const message = pattern(5000, 4);
    const secretKey = kp.secretKey.slice();
    const randomness = pattern(16, 5);
    const expected = k.sign(message, kp.secretKey, { randomness: pattern(16, 5) });
    const pending = k.signAsync(message, secretKey, { randomness });
    message.fill(0);
    secretKey.fill(0);
    randomness.fill(0);
    assert.equal(hex(await pending), hex(expected));

    const sig = expected.slice();
    const original = pattern(5000, 4);
    const checking = k.verifyAsync(sig, original, kp.publicKey.slice());
    sig.fill(0);
    original.fill(1);
    assert.equal(await checking, true);

    const seed = pattern(48, 6);
    const pair = k.keyPairFromSeedAsync(seed);
    seed.fill(0);
    assert.equal(hex((await pair).publicKey), hex(k.keyPairFromSeed(pattern(48, 6)).publicKey));
  });

  describe('signature files', () => {
    let dir;
    let message;
    let file;
    before(() => {
      dir = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-js-async-'));
      writeFileSync(path.join(dir, 'k.key'), kp.secretKey, { mode: 0o600 });
      message = pattern(64 << 20, 7);
      writeFileSync(path.join(dir, 'big'), message);
      file = signFile(path.join(dir, 'k.key'), path.join(dir, 'big'), { comment: 'big' });
    });
    after(() => rmSync(dir, { recursive: true, force: true }));

    it('keeps the event loop running while a 64 MiB content is checked', async () => {
      // Hashed by Web Crypto on the thread pool, the signature checked there too.
      let result;
      const turns = await loopTurnsDuring(async () => {
        result = await k.verifySignatureFileAsync(file, message, kp.publicKey);
      });
      assert.equal(result.valid, true, result.message);
      assert.ok(turns >= 20, `the event loop turned ${turns} times while checking`);
    });

    it('reads the signature file, the whole content and the key when called', async () => {
      // Uint8Arrays and Buffers (whose slice() would be a view, not a copy).
      for (const copy of [(b) => Uint8Array.from(b), (b) => Buffer.from(b)]) {
        const copies = [file, message, kp.publicKey].map(copy);
        const pending = k.verifySignatureFileAsync(...copies);
        for (const c of copies) c.fill(0);
        assert.equal((await pending).trustedComment, 'big');
      }
    });
  });

  it('gives one call\'s bytes when many run at once', async () => {
    const jobs = Array.from({ length: 48 }, (_, i) => ({
      message: pattern(100 + i, 10 + i),
      randomness: pattern(16, 100 + i),
    }));
    const signatures = await Promise.all(
      jobs.map((j) => k.signAsync(j.message, kp.secretKey, { randomness: j.randomness })));
    const checks = await Promise.all(
      signatures.map((sig, i) => k.verifyAsync(sig, jobs[i].message, kp.publicKey)));
    jobs.forEach((j, i) => {
      assert.equal(hex(signatures[i]),
        hex(k.sign(j.message, kp.secretKey, { randomness: j.randomness })), `job ${i}`);
      assert.equal(checks[i], true);
    });
    const pairs = await Promise.all([k.generateKeyPairAsync(), k.generateKeyPairAsync()]);
    assert.notEqual(hex(pairs[0].publicKey), hex(pairs[1].publicKey));
    assert.equal(hex(k.publicKeyFromSecretKey(pairs[1].secretKey)), hex(pairs[1].publicKey));
  });
});
