// Wrong arguments: every function rejects wrong types with a TypeError and
// wrong lengths with a RangeError, each naming the argument, through every
// engine and in the native addon itself; verify never throws for a bad
// signature. Then the choice of engine: the environment, the fallback to
// WebAssembly without the addon, the default instance before it is ready.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { describe, it, before, after } from 'node:test';
import vm from 'node:vm';

import { engineCases, importPackage, packageDir } from './helpers.mjs';

const bytes = (n) => new Uint8Array(n);
const seed = bytes(48);
const msg = bytes(10);

// [method, arguments, error class, text the message must contain, and the
// asynchronous form's text where it differs], given a loaded instance k and
// a key pair kp.
function badCalls(k, kp) {
  const sk = kp.secretKey;
  const pk = kp.publicKey;
  const sig = k.sign(msg, sk, { randomness: bytes(16) });
  return [
    ['keyPairFromSeed', [], TypeError, 'seed must be a Uint8Array, not undefined'],
    ['keyPairFromSeed', ['0'.repeat(48)], TypeError, 'seed must be a Uint8Array, not string'],
    ['keyPairFromSeed', [new Uint16Array(24)], TypeError, 'seed must be a Uint8Array, not Uint16Array'],
    ['keyPairFromSeed', [new Uint8ClampedArray(48)], TypeError, 'seed must be a Uint8Array'],
    ['keyPairFromSeed', [new ArrayBuffer(48)], TypeError, 'seed must be a Uint8Array, not ArrayBuffer'],
    ['keyPairFromSeed', [new DataView(new ArrayBuffer(48))], TypeError, 'seed must be a Uint8Array, not DataView'],
    ['keyPairFromSeed', [[...seed]], TypeError, 'seed must be a Uint8Array, not Array'],
    ['keyPairFromSeed', [bytes(47)], RangeError, 'seed must be 48 bytes, not 47'],
    ['keyPairFromSeed', [bytes(49)], RangeError, 'seed must be 48 bytes, not 49'],
    ['keyPairFromSeed', [bytes(0)], RangeError, 'seed must be 48 bytes, not 0'],
    ['sign', ['hello', sk], TypeError, 'sign: message must be a Uint8Array, not string'],
    ['sign', [null, sk], TypeError, 'sign: message must be a Uint8Array, not null'],
    ['sign', [msg], TypeError, 'sign: secretKey must be a Uint8Array, not undefined'],
    ['sign', [msg, sk.subarray(1)], RangeError, 'sign: secretKey must be 64 bytes, not 63'],
    ['sign', [msg, bytes(65)], RangeError, 'sign: secretKey must be 64 bytes, not 65'],
    ['sign', [msg, pk], RangeError, 'sign: secretKey must be 64 bytes, not 32'],
    ['sign', [msg, sk, 'random'], TypeError, 'sign: options must be an object, not string'],
    ['sign', [msg, sk, null], TypeError, 'sign: options must be an object, not null'],
    ['sign', [msg, sk, { randomness: bytes(15) }], RangeError, 'options.randomness must be 16 bytes, not 15'],
    ['sign', [msg, sk, { randomness: bytes(17) }], RangeError, 'options.randomness must be 16 bytes, not 17'],
    ['sign', [msg, sk, { randomness: 7 }], TypeError, 'options.randomness must be a Uint8Array, not number'],
    ['verify', ['sig', msg, pk], TypeError, 'verify: signature must be a Uint8Array, not string'],
    ['verify', [sig, 42, pk], TypeError, 'verify: message must be a Uint8Array, not number'],
    ['verify', [sig, msg], TypeError, 'verify: publicKey must be a Uint8Array, not undefined'],
    ['verify', [sig, msg, sk], RangeError, 'verify: publicKey must be 32 bytes, not 64'],
    ['verify', [sig, msg, bytes(31)], RangeError, 'verify: publicKey must be 32 bytes, not 31'],
    ['verify', [bytes(5), msg, bytes(31)], RangeError, 'publicKey must be 32 bytes'],
    ['publicKeyFromSecretKey', [pk], RangeError, 'publicKeyFromSecretKey: secretKey must be 64 bytes, not 32'],
    ['publicKeyFromSecretKey', [{ length: 64 }], TypeError, 'secretKey must be a Uint8Array, not Object'],
    // Signature files: wrong arguments throw even with a file that would be
    // refused ('x' is none), before the file is read.
    ['verifySignatureFile', [], TypeError, 'verifySignatureFile: signatureFile must be a string or a Uint8Array, not undefined'],
    ['verifySignatureFile', [new ArrayBuffer(8), msg, pk], TypeError, 'signatureFile must be a string or a Uint8Array, not ArrayBuffer'],
    ['verifySignatureFile', [17, msg, pk], TypeError, 'signatureFile must be a string or a Uint8Array, not number'],
    ['verifySignatureFile', ['x', 'text', pk], TypeError, 'verifySignatureFile: message must be a Uint8Array, not string',
      'verifySignatureFileAsync: message must be a Uint8Array, a Blob, a ReadableStream or an iterable of Uint8Arrays, not string'],
    ['verifySignatureFile', ['x', new ArrayBuffer(3), pk], TypeError, 'message must be a Uint8Array'],
    ['verifySignatureFile', ['x', new Uint16Array(3), pk], TypeError, 'message must be a Uint8Array'],
    ['verifySignatureFile', ['x', msg], TypeError, 'verifySignatureFile: publicKey must be a Uint8Array, not undefined'],
    ['verifySignatureFile', ['x', msg, sk], RangeError, 'verifySignatureFile: publicKey must be 32 bytes, not 64'],
    ['verifySignatureFile', ['x', msg, pk, 'git'], TypeError, 'verifySignatureFile: options must be an object, not string'],
    ['verifySignatureFile', ['x', msg, pk, null], TypeError, 'options must be an object, not null'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: 5 }], TypeError, 'options.namespace must be a string, not number'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: null }], TypeError, 'options.namespace must be a string, not null'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: '' }], RangeError, 'verifySignatureFile: options.namespace "" is empty'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: 'Git' }], RangeError, 'options.namespace "Git" does not start with a lowercase letter or a digit'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: '-git' }], RangeError, 'options.namespace "-git" does not start'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: 'git ' }], RangeError, 'options.namespace "git " holds " " (allowed are a-z, 0-9 and - . _ @ / +)'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: 'f\u00e9' }], RangeError, 'holds "\u00e9"'],
    ['verifySignatureFile', ['x', msg, pk, { namespace: 'a'.repeat(65) }], RangeError, 'has 65 characters, at most 64 are allowed'],
  ];
}

const asyncOf = {
  keyPairFromSeed: 'keyPairFromSeedAsync', sign: 'signAsync', verify: 'verifyAsync',
  verifySignatureFile: 'verifySignatureFileAsync',
};

for (const engine of engineCases()) {
  describe(`engine ${engine.name}`, { skip: engine.skip }, () => {
    let k;
    let kp;
    before(async () => {
      const { load } = await importPackage();
      k = await load(engine.options);
      kp = k.keyPairFromSeed(seed);
    });

    it('names the hashing backend in engineInfo', () => {
      const wasm = engine.name.startsWith('wasm');
      const backend = wasm ? 'portable'
        : '(portable|aesni|vaes|vaes512|armv8aes) \\((none|[a-z0-9. ]+)\\)';
      assert.match(k.engineInfo, new RegExp(`^${wasm ? 'wasm' : 'native'} .*; backend ${backend}$`));
    });

    it('throws a TypeError or RangeError naming the argument', () => {
      for (const [method, args, type, text] of badCalls(k, kp)) {
        assert.throws(() => k[method](...args), (e) => e instanceof type && e.message.includes(text),
          `${method} should throw ${type.name} with "${text}"`);
      }
    });

    it('rejects the same arguments in the asynchronous forms', async () => {
      for (const [method, args, type, text, asyncText] of badCalls(k, kp)) {
        if (!asyncOf[method]) continue;
        const result = k[asyncOf[method]](...args);
        assert.ok(result instanceof Promise, `${asyncOf[method]} should return a promise`);
        await assert.rejects(result, (e) => e instanceof type && e.message.includes(
          asyncText ?? text.replace(`${method}:`, `${asyncOf[method]}:`)),
        `${asyncOf[method]} should reject with ${type.name} "${text}"`);
      }
    });

    it('answers false, never throws, for bad signatures', async () => {
      const good = k.sign(msg, kp.secretKey);
      for (const sig of [bytes(0), bytes(17088), good.subarray(1), new Uint8Array([...good, 0]),
        new Uint8Array(1 << 20)]) {
        assert.equal(k.verify(sig, msg, kp.publicKey), false, `${sig.length}-byte signature`);
        assert.equal(await k.verifyAsync(sig, msg, kp.publicKey), false);
      }
      assert.equal(k.verify(good, msg, kp.publicKey), true);
    });

    it('answers a refusal, never throws, for what is not a signature file', async () => {
      // Not a signature file at all: a result with the reason, like verify's false.
      const good = k.sign(msg, kp.secretKey);
      for (const [file, reason] of [['', 'not_this_form'], [bytes(0), 'not_this_form'],
        [good, 'wrong_kind'], ['-----BEGIN KELVARIS FILE SIGNATURE-----\n', 'damaged'],
        [new Uint8Array(1 << 20), 'not_this_form']]) {
        const result = k.verifySignatureFile(file, msg, kp.publicKey);
        assert.equal(result.valid, false);
        assert.equal(result.reason, reason, result.message);
        assert.deepEqual(await k.verifySignatureFileAsync(file, msg, kp.publicKey), result);
      }
    });

    it('takes Uint8Arrays of another realm', () => {
      const foreign = vm.runInNewContext('({ seed: new Uint8Array(48), m: new Uint8Array(10) })');
      assert.deepEqual(k.keyPairFromSeed(foreign.seed).publicKey, kp.publicKey);
      const sig = k.sign(foreign.m, kp.secretKey);
      assert.equal(k.verify(sig, foreign.m, kp.publicKey), true);
    });
  });
}

describe('native addon, called directly', { skip: engineCases()[0].skip }, () => {
  // The addon repeats the checks of lib/api.js: nothing reaches the library
  // unchecked, whoever calls it.
  const addon = createRequire(import.meta.url)(
    path.join(packageDir(), 'native', `${process.platform}-${process.arch}`, 'kelvaris.node'));
  const sk = bytes(64);
  const pk = bytes(32);
  const r = bytes(16);
  const cases = [
    [() => addon.keyPair(), TypeError, 'too few arguments'],
    [() => addon.keyPair(bytes(47)), RangeError, 'seed must be 48 bytes, not 47'],
    [() => addon.keyPair(new Uint16Array(24)), TypeError, 'seed must be a Uint8Array'],
    [() => addon.sign(msg, sk), TypeError, 'too few arguments'],
    [() => addon.sign('x', sk, r), TypeError, 'message must be a Uint8Array'],
    [() => addon.sign(msg, bytes(63), r), RangeError, 'secretKey must be 64 bytes, not 63'],
    [() => addon.sign(msg, sk, bytes(15)), RangeError, 'randomness must be 16 bytes, not 15'],
    [() => addon.verify(bytes(3), msg, bytes(33)), RangeError, 'publicKey must be 32 bytes, not 33'],
    [() => addon.verify({}, msg, pk), TypeError, 'signature must be a Uint8Array'],
    [() => addon.signAsync(msg, sk, bytes(17)), RangeError, 'randomness must be 16 bytes, not 17'],
    [() => addon.keyPairAsync(null), TypeError, 'seed must be a Uint8Array'],
    [() => addon.verifyAsync(bytes(1), 5, pk), TypeError, 'message must be a Uint8Array'],
  ];
  it('throws a TypeError or RangeError naming the argument', () => {
    for (const [call, type, text] of cases) {
      assert.throws(call, (e) => e instanceof type && e.message.includes(text), String(call));
    }
    assert.equal(addon.verify(bytes(3), msg, pk), false);
  });
});

// Runs `code` (a module) in a new Node process with `env` added; returns
// its standard output, trimmed. Throws when it fails.
function runModule(code, env = {}) {
  const out = execFileSync(process.execPath, ['--input-type=module', '-e', code], {
    env: { ...process.env, ...env },
  });
  return out.toString().trim();
}

const entry = () => JSON.stringify(new URL(`file://${path.join(packageDir(), 'lib', 'node.js')}`).href);

describe('choosing the engine', () => {
  it('loads the native addon by default, WebAssembly with KELVARIS_ENGINE=wasm',
    { skip: engineCases()[0].skip }, () => {
      const code = `import k from ${entry()}; await k.ready; console.log(k.engine);`;
      assert.equal(runModule(code, { KELVARIS_ENGINE: '' }), 'native');
      assert.equal(runModule(code, { KELVARIS_ENGINE: 'wasm' }), 'wasm');
      assert.equal(runModule(code, { KELVARIS_ENGINE: 'native' }), 'native');
    });

  it('rejects an unknown engine', async () => {
    const { load } = await importPackage();
    await assert.rejects(load({ engine: 'gpu' }), RangeError);
    await assert.rejects(load('wasm'), TypeError);
    const code = `import k from ${entry()};
      try { await k.ready; console.log('loaded'); } catch (e) { console.log(e.name + ': ' + e.message); }
      try { k.sign(new Uint8Array(1), new Uint8Array(64)); } catch (e) { console.log(e.message); }`;
    const out = runModule(code, { KELVARIS_ENGINE: 'gpu' }).split('\n');
    assert.match(out[0], /^RangeError: .*engine must be 'native' or 'wasm', not 'gpu'/);
    assert.match(out[1], /kelvaris\.sign: the engine failed to load/);
  });

  describe('without the addon', () => {
    let dir;
    before(() => {
      dir = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-js-'));
      cpSync(packageDir(), dir,
        { recursive: true, filter: (src) => src !== path.join(packageDir(), 'native') });
    });
    after(() => rmSync(dir, { recursive: true, force: true }));

    it('falls back to WebAssembly and says why', async () => {
      const k = (await importPackage(dir)).default;
      await k.ready;
      assert.equal(k.engine, 'wasm');
      assert.match(k.engineInfo, /^wasm simd128 \(no native addon: Cannot find module/);
      const kp = k.generateKeyPair();
      assert.equal(k.verify(k.sign(msg, kp.secretKey), msg, kp.publicKey), true);
    });

    it('fails when the native engine is asked for', async () => {
      const { load } = await importPackage(dir);
      await assert.rejects(load({ engine: 'native' }), /Cannot find module/);
    });
  });

  it('throws until the default instance is ready, and works after', () => {
    const code = `import k, { sign, ready } from ${entry()};
      const out = [String(k.engine)];
      try { k.generateKeyPair(); out.push('no error'); } catch (e) { out.push(e.message); }
      try { sign(new Uint8Array(1), new Uint8Array(64)); out.push('no error'); } catch (e) { out.push(e.message); }
      await ready;
      const kp = k.generateKeyPair();
      out.push(String(k.verify(sign(new Uint8Array(1), kp.secretKey), new Uint8Array(1), kp.publicKey)));
      console.log(out.join('\\n'));`;
    for (const engine of ['wasm', ...(engineCases()[0].skip ? [] : ['native'])]) {
      const out = runModule(code, { KELVARIS_ENGINE: engine }).split('\n');
      assert.deepEqual(out, [
        'null',
        'kelvaris.generateKeyPair: not loaded yet; await kelvaris.ready first',
        'kelvaris.sign: not loaded yet; await kelvaris.ready first',
        'true',
      ], engine);
    }
  });

  it('loads the WebAssembly module from bytes, a compiled module or a path', async () => {
    const { load } = await importPackage();
    const file = path.join(packageDir(), 'wasm', 'kelvaris.wasm');
    const { readFileSync } = await import('node:fs');
    for (const wasm of [readFileSync(file), new WebAssembly.Module(readFileSync(file)), file]) {
      const k = await load({ engine: 'wasm', simd: false, wasm });
      const kp = k.keyPairFromSeed(seed);
      assert.equal(k.verify(k.sign(msg, kp.secretKey), msg, kp.publicKey), true);
    }
    await assert.rejects(load({ engine: 'wasm', wasm: new Uint8Array([0, 97, 115, 109]) }),
      WebAssembly.CompileError);
  });

  it('imports without a loaded engine ending the process', () => {
    // A load that fails must not become an unhandled rejection.
    const run = spawnSync(process.execPath, ['--input-type=module', '-e',
      `import k from ${entry()}; setTimeout(() => console.log('alive'), 50);`],
    { env: { ...process.env, KELVARIS_ENGINE: 'gpu' } });
    assert.equal(run.status, 0, run.stderr.toString());
    assert.equal(run.stdout.toString().trim(), 'alive');
  });
});

describe('declarations', () => {
  it('index.d.ts declares exactly the names the entry points export', async () => {
    const { readFileSync } = await import('node:fs');
    const declared = new Set([...readFileSync(path.join(packageDir(), 'index.d.ts'), 'utf8')
      .matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]));
    declared.add('default');
    const node = await importPackage();
    assert.deepEqual(Object.keys(node).sort(), [...declared].sort());
    // The browser entry exports the same names (its module imports nothing
    // of Node, so it loads here too).
    const browser = await import(new URL(`file://${path.join(packageDir(), 'lib', 'browser.js')}`).href);
    assert.deepEqual(Object.keys(browser).sort(), [...declared].sort());
  });
});
