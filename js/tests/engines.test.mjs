// Known answers: every engine of the package gives the C library's key
// pairs and signatures byte for byte, accepts the C library's signatures
// and rejects altered ones.
import assert from 'node:assert/strict';
import { describe, it, before } from 'node:test';

import {
  engineCases, hex, importPackage, pattern, reference, referenceVerify,
} from './helpers.mjs';

const seeds = [new Uint8Array(48), Uint8Array.from({ length: 48 }, (_, i) => i), pattern(48, 3)];
const messages = [new Uint8Array(0), Uint8Array.of(0x61), pattern(33, 1), pattern(1000, 2),
  pattern(1 << 20, 4)];
const randomness = [new Uint8Array(16), pattern(16, 9)];
// (seed, message, randomness) of each signature compared.
const signCases = [
  ...messages.map((_, m) => [0, m, 0]),
  [1, 2, 1],
  [2, 0, 1],
];

// The C library's answers, asked for once.
const keys = reference(seeds.map((s) => ['keypair', s])).map(([pk, sk]) => ({ pk, sk }));
const signatures = reference(signCases.map(([s, m, r]) =>
  ['sign', keys[s].sk, randomness[r], messages[m]])).map(([sig]) => sig);
const bytesOf = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const flipped = (bytes, at, bit = 1) => {
  const copy = bytes.slice();
  copy[at] ^= bit;
  return copy;
};

for (const engine of engineCases()) {
  describe(`engine ${engine.name}`, { skip: engine.skip }, () => {
    let k;
    before(async () => {
      const { load } = await importPackage();
      k = await load(engine.options);
      assert.equal(k.engine, engine.options.engine);
    });

    it('makes the key pairs of the C library from the same seeds', () => {
      seeds.forEach((seed, i) => {
        const { publicKey, secretKey } = k.keyPairFromSeed(seed);
        assert.equal(hex(publicKey), keys[i].pk, `public key of seed ${i}`);
        assert.equal(hex(secretKey), keys[i].sk, `secret key of seed ${i}`);
        assert.equal(hex(k.publicKeyFromSecretKey(secretKey)), keys[i].pk);
        // A copy, never a view of the secret key's memory (nor a Buffer's).
        const buffer = Buffer.from(secretKey);
        const fromBuffer = k.publicKeyFromSecretKey(buffer);
        buffer.fill(0);
        assert.equal(hex(fromBuffer), keys[i].pk);
        assert.equal(fromBuffer.constructor, Uint8Array);
      });
    });

    it('makes the signatures of the C library, byte for byte', () => {
      signCases.forEach(([s, m, r], i) => {
        const sig = k.sign(messages[m], bytesOf(keys[s].sk), { randomness: randomness[r] });
        assert.equal(sig.length, k.SIGNATURE_BYTES);
        assert.ok(hex(sig) === signatures[i],
          `signature ${i} (seed ${s}, ${messages[m].length}-byte message) differs`);
      });
    });

    it('makes the same bytes through the asynchronous forms', async () => {
      const { publicKey, secretKey } = await k.keyPairFromSeedAsync(seeds[1]);
      assert.equal(hex(publicKey), keys[1].pk);
      assert.equal(hex(secretKey), keys[1].sk);
      const [s, m, r] = signCases[5];
      const sig = await k.signAsync(messages[m], bytesOf(keys[s].sk), { randomness: randomness[r] });
      assert.ok(hex(sig) === signatures[5], 'asynchronous signature differs');
      assert.equal(await k.verifyAsync(sig, messages[m], publicKey), true);
      assert.equal(await k.verifyAsync(flipped(sig, 100), messages[m], publicKey), false);
    });

    it("accepts the C library's signatures and rejects every alteration", () => {
      const [s, m] = signCases[2];
      const sig = bytesOf(signatures[2]);
      const pk = bytesOf(keys[s].pk);
      const message = messages[m];
      assert.equal(k.verify(sig, message, pk), true);
      // R, the FORS part's first and last bytes, the first layer, the last byte.
      for (const at of [0, 15, 16, 3711, 3712, 9000, 17087]) {
        assert.equal(k.verify(flipped(sig, at), message, pk), false, `bit flipped at ${at}`);
      }
      assert.equal(k.verify(flipped(sig, 17087, 0x80), message, pk), false, 'high bit of last byte');
      assert.equal(k.verify(sig, flipped(message, 32), pk), false, 'altered message');
      assert.equal(k.verify(sig, message.subarray(1), pk), false, 'shortened message');
      assert.equal(k.verify(sig, new Uint8Array([...message, 0]), pk), false, 'longer message');
      assert.equal(k.verify(sig, message, bytesOf(keys[2].pk)), false, 'another public key');
      assert.equal(k.verify(sig, message, flipped(pk, 31)), false, 'altered root');
      assert.equal(k.verify(sig, message, flipped(pk, 0)), false, 'altered public seed');
      for (const n of [0, 1, 17087, 17089, 2 * 17088]) {
        const other = new Uint8Array(n);
        other.set(sig.subarray(0, Math.min(n, sig.length)));
        assert.equal(k.verify(other, message, pk), false, `${n}-byte signature`);
      }
      // The empty message's signature.
      assert.equal(k.verify(bytesOf(signatures[0]), messages[0], bytesOf(keys[0].pk)), true);
      assert.equal(k.verify(bytesOf(signatures[0]), Uint8Array.of(0), bytesOf(keys[0].pk)), false);
    });

    it('signs with fresh randomness: the C library verifies, and no two signatures match', () => {
      const { publicKey, secretKey } = k.generateKeyPair();
      assert.equal(publicKey.length, 32);
      assert.equal(secretKey.length, 64);
      assert.deepEqual(k.publicKeyFromSecretKey(secretKey), publicKey);
      const message = pattern(77, 5);
      const a = k.sign(message, secretKey);
      const b = k.sign(message, secretKey);
      assert.notEqual(hex(a), hex(b));
      assert.equal(referenceVerify(publicKey, message, a), true);
      assert.equal(referenceVerify(publicKey, message, b), true);
      assert.equal(referenceVerify(publicKey, message, flipped(a, 5000)), false);
      assert.equal(k.verify(a, message, publicKey), true);
      assert.notEqual(hex(k.generateKeyPair().publicKey), hex(publicKey));
    });

    it('reads views at any offset of their buffers, and Buffers', () => {
      const [s, m, r] = signCases[3];
      const place = (bytes, offset) => {
        const big = new Uint8Array(bytes.length + offset + 9).fill(0xee);
        big.set(bytes, offset);
        return big.subarray(offset, offset + bytes.length);
      };
      const sk = place(bytesOf(keys[s].sk), 3);
      const sig = k.sign(place(messages[m], 7), sk, { randomness: place(randomness[r], 1) });
      assert.ok(hex(sig) === signatures[3], 'signature of views at offsets differs');
      assert.equal(hex(k.keyPairFromSeed(place(seeds[s], 5)).publicKey), keys[s].pk);
      assert.equal(k.verify(place(sig, 11), place(messages[m], 2), place(bytesOf(keys[s].pk), 13)),
        true);
      const fromBuffer = k.sign(Buffer.from(messages[m]), Buffer.from(bytesOf(keys[s].sk)),
        { randomness: Buffer.from(randomness[r]) });
      assert.ok(hex(fromBuffer) === signatures[3], 'signature of Buffers differs');
    });
  });
}
