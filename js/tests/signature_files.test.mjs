// Signature files (docs/signature-files.md) through every engine, in the
// synchronous and the asynchronous form: the files `kelvaris sign` makes
// (and those of the key-file layer's own signer) verify, with their trusted
// comment and the signer's fingerprint; each
// alteration (every field of the binary form, the armor, the content, the
// key, the namespace) is refused for the reason the C++ library gives on the
// same bytes, and the messages naming keys and namespaces are the library's;
// raw signatures of the earlier format are refused. Then content in chunks
// (Blobs, streams, iterables) in constant memory, and the engines' own
// hashes against Node's.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';

import {
  engineCases, hex, importPackage, libraryVerdict, packageDir, pattern, reference, signFile,
} from './helpers.mjs';

const work = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-js-files-'));
after(() => rmSync(work, { recursive: true, force: true }));
const at = (name) => path.join(work, name);
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

// Two keys of the C library, in raw key files as `kelvaris keygen --raw`
// writes them.
const keys = reference([['keypair', pattern(48, 31)], ['keypair', pattern(48, 32)]])
  .map(([pk, sk], i) => {
    const name = i === 0 ? 'a' : 'b';
    writeFileSync(at(`${name}.key`), unhex(sk), { mode: 0o600 });
    writeFileSync(at(`${name}.pub`), unhex(pk));
    return { publicKey: unhex(pk), secretKey: unhex(sk), keyFile: at(`${name}.key`),
      fingerprint: execFileSync(process.env.KELVARIS_JS_CLI, ['fingerprint', at(`${name}.pub`)])
        .toString().trim() };
  });
const [keyA, keyB] = keys;

// The key id as the format page defines it, with Node's SHA-256.
const SPKI_PREFIX = Buffer.from('3031300c060a2b0601040181fd590101032100', 'hex');
const keyIdOf = (publicKey) => createHash('sha256').update(SPKI_PREFIX).update(publicKey).digest();

const COMMENT = 'release.bin \u2013 1.2.3, signed 2026-01-01T00:00:00Z';
const content = pattern(3000, 7);
writeFileSync(at('release.bin'), content);
const armor = signFile(keyA.keyFile, at('release.bin'), { comment: COMMENT });
const binary = signFile(keyA.keyFile, at('release.bin'), { comment: COMMENT, binary: true });
const gitArmor = signFile(keyA.keyFile, at('release.bin'), { namespace: 'git', comment: COMMENT });
// The same file signed by the key-file layer's signer, the tool's default
// trusted comment, and `-` (standard input) signed to standard output.
const libraryArmor = signFile(keyA.keyFile, at('release.bin'), { comment: COMMENT, signer: 'library' });
const libraryBinary = signFile(keyA.keyFile, at('release.bin'),
  { comment: COMMENT, binary: true, signer: 'library' });
const defaultComment = signFile(keyA.keyFile, at('release.bin'));
const fromStdin = execFileSync(process.env.KELVARIS_JS_CLI,
  ['sign', '-q', '-k', keyA.keyFile, '-n', 'release', '-o', '-', '-'], { input: content });

// The binary form's layout: namespace length n, comment length c.
const n = binary[15];
const c = (binary[48 + n] << 8) | binary[49 + n];
const signatureStart = 50 + n + c;

const changed = (bytes, index, value) => {
  const copy = Uint8Array.from(bytes);
  copy[index] = typeof value === 'function' ? value(copy[index]) : value;
  return copy;
};
const flip = (bytes, index, bit = 1) => changed(bytes, index, (b) => b ^ bit);
const utf8 = (text) => new TextEncoder().encode(text);

// The binary form with another trusted comment, its length set to match.
function withComment(text) {
  const comment = utf8(text);
  const out = new Uint8Array(50 + n + comment.length + 17088);
  out.set(binary.subarray(0, 48 + n));
  out[48 + n] = comment.length >> 8;
  out[49 + n] = comment.length & 0xff;
  out.set(comment, 50 + n);
  out.set(binary.subarray(signatureStart), 50 + n + comment.length);
  return out;
}

// Armor written here, independently of the library: PEM of `bytes` in
// lines of `width`.
function armorOf(bytes, { label = 'KELVARIS FILE SIGNATURE', width = 64, untrusted } = {}) {
  const b64 = Buffer.from(bytes).toString('base64');
  const lines = untrusted === undefined ? [] : [`untrusted comment: ${untrusted}`];
  lines.push(`-----BEGIN ${label}-----`);
  for (let i = 0; i < b64.length; i += width) lines.push(b64.slice(i, i + width));
  lines.push(`-----END ${label}-----`);
  return `${lines.join('\n')}\n`;
}

// The raw signature of the earlier format: the scheme's signature of the
// file itself.
const [[legacyHex]] = reference([['sign', keyA.secretKey, pattern(16, 8), content]]);
const legacy = unhex(legacyHex);

const text = armor.toString();
const textLines = text.split('\n'); // untrusted comment, BEGIN, base64 ..., END, ''
const replaceLine = (index, line) => textLines.map((l, i) => (i === index ? line : l)).join('\n');
const withChar = (line, col, ch) => line.slice(0, col) + ch + line.slice(col + 1);
const otherChar = (ch) => (ch === 'A' ? 'B' : 'A');

// [what, signature file, expected reason ('good' for a good file), content
// (default the signed one), key (default A), namespace (default 'file')]
const cases = [
  ['the armor', armor, 'good'],
  ['the binary form', binary, 'good'],
  ['the git namespace, asked for', gitArmor, 'good', content, keyA, 'git'],
  ["the tool's default trusted comment", defaultComment, 'good'],
  ['standard input signed to standard output', fromStdin, 'good', content, keyA, 'release'],
  ["the key-file layer's armor", libraryArmor, 'good'],
  ["the key-file layer's binary form", libraryBinary, 'good'],
  ["the key-file layer's binary form, a bit flipped", flip(libraryBinary, libraryBinary.length - 99),
    'bad_signature'],
  // The binary form, field by field.
  ['magic, first byte flipped', flip(binary, 0), 'not_this_form'],
  ['magic, last byte flipped', flip(binary, 13), 'not_this_form'],
  ['version 2', changed(binary, 14, 2), 'unknown_version'],
  ['version 0', changed(binary, 14, 0), 'unknown_version'],
  ['namespace length one more', flip(binary, 15), 'damaged'],
  ['namespace length 0', changed(binary, 15, 0), 'damaged'],
  ['namespace "gile"', changed(binary, 16, 0x67), 'wrong_namespace'],
  ['namespace "gile", asked for', changed(binary, 16, 0x67), 'bad_signature', content, keyA, 'gile'],
  ['namespace "File", outside the rules', changed(binary, 16, 0x46), 'damaged'],
  ['key id, a bit flipped', flip(binary, 16 + n + 5), 'wrong_key'],
  ['key id, last byte flipped', flip(binary, 47 + n, 0x80), 'wrong_key'],
  ['comment length one less', flip(binary, 49 + n), 'damaged'],
  ['comment length over 4096', changed(binary, 48 + n, 0x10), 'damaged'],
  ['trusted comment, a bit flipped', flip(binary, 50 + n), 'bad_signature'],
  ['trusted comment, an invalid UTF-8 byte', changed(binary, 50 + n, 0xff), 'damaged'],
  ['trusted comment, an overlong form', (() => {
    const b = Uint8Array.from(binary);
    b.set([0xc0, 0xae], 50 + n); // '.' in two bytes
    return b;
  })(), 'damaged'],
  ['trusted comment, a control character', changed(binary, 50 + n, 0x07), 'damaged'],
  ['trusted comment, U+0085 (a C1 control)', (() => {
    const b = Uint8Array.from(binary);
    b.set([0xc2, 0x85], 50 + n);
    return b;
  })(), 'damaged'],
  ['trusted comment changed, same length', withComment(COMMENT.replace('1.2.3', '1.2.4')), 'bad_signature'],
  ['trusted comment changed, longer', withComment(`${COMMENT} (final)`), 'bad_signature'],
  ['trusted comment removed', withComment(''), 'bad_signature'],
  ['signature, first byte flipped', flip(binary, signatureStart), 'bad_signature'],
  ['signature, a middle byte flipped', flip(binary, signatureStart + 9000), 'bad_signature'],
  ['signature, last bit flipped', flip(binary, binary.length - 1, 0x80), 'bad_signature'],
  ['one byte cut off', binary.subarray(0, -1), 'damaged'],
  ['one byte more', Uint8Array.from([...binary, 0]), 'damaged'],
  ['the header alone', binary.subarray(0, signatureStart), 'damaged'],
  ['the magic alone', binary.subarray(0, 14), 'damaged'],
  ['nothing', new Uint8Array(0), 'not_this_form'],
  ['random bytes', pattern(20000, 9), 'not_this_form'],
  // The content, the key, the namespace.
  ['another content', binary, 'bad_signature', flip(content, 1234)],
  ['the content one byte shorter', binary, 'bad_signature', content.subarray(1)],
  ['the content one byte longer', binary, 'bad_signature', Uint8Array.from([...content, 0])],
  ['another key', armor, 'wrong_key', content, keyB],
  ['another namespace asked for', armor, 'wrong_namespace', content, keyA, 'git'],
  ['the git namespace, not asked for', gitArmor, 'wrong_namespace'],
  // Signatures of the earlier format.
  ['a raw signature of the earlier format', legacy, 'wrong_kind'],
  ['its armor, KELVARIS SIGNATURE', utf8(armorOf(legacy, { label: 'KELVARIS SIGNATURE' })), 'wrong_kind'],
  // Armor that reads.
  ['CRLF line ends', utf8(text.replaceAll('\n', '\r\n')), 'good'],
  ['the base64 in one line', utf8(armorOf(binary)), 'good'],
  ['the base64 in lines of 76', utf8(armorOf(binary, { width: 76, untrusted: 'x' })), 'good'],
  ['the base64 in lines of 5', utf8(armorOf(binary, { width: 5 })), 'good'],
  ['blanks in and after lines', utf8(textLines.map((l, i) => {
    if (i === 2) return `${l.slice(0, 10)} \t${l.slice(10)} \r`;
    return i === 1 || i === textLines.length - 2 ? `${l}  ` : l;
  }).join('\n')), 'good'],
  ['text before and after it', utf8(`Release notes\n\n${text}and more text\n`), 'good'],
  ['no untrusted comment', utf8(textLines.slice(1).join('\n')), 'good'],
  ['another untrusted comment', utf8(replaceLine(0, 'untrusted comment: anything at all')), 'good'],
  ['a second, broken block after it', utf8(`${text}-----BEGIN FOO-----\n!!\n`), 'good'],
  ['no final line end', utf8(text.slice(0, -1)), 'good'],
  // Armor that does not.
  ['a base64 character changed in the signature', utf8(replaceLine(10,
    withChar(textLines[10], 20, otherChar(textLines[10][20])))), 'bad_signature'],
  ['a base64 character changed in the key id', utf8(replaceLine(2,
    withChar(textLines[2], 30, otherChar(textLines[2][30])))), 'wrong_key'],
  ['a character outside base64', utf8(replaceLine(5, withChar(textLines[5], 7, '*'))), 'damaged'],
  ['a "=" inside the base64', utf8(replaceLine(5, withChar(textLines[5], 7, '='))), 'damaged'],
  ['a base64 character missing', utf8(replaceLine(5, textLines[5].slice(1))), 'damaged'],
  ['no END line', utf8(textLines.slice(0, -2).join('\n')), 'damaged'],
  ['cut off inside the base64', utf8(text.slice(0, 1000)), 'damaged'],
  ['an END line of another label', utf8(replaceLine(textLines.length - 2,
    '-----END PUBLIC KEY-----')), 'damaged'],
  ['an empty line inside', utf8(replaceLine(4, `${textLines[4]}\n`)), 'damaged'],
  ['a PEM header', utf8(replaceLine(1, `${textLines[1]}\nComment: hello`)), 'damaged'],
  ['an untrusted comment with a control character',
    utf8(replaceLine(0, 'untrusted comment: a\u0007b')), 'damaged'],
  ['an untrusted comment that is not UTF-8', (() => {
    const t = utf8(replaceLine(0, 'untrusted comment: a?b'));
    t[20] = 0xff;
    return t;
  })(), 'damaged'],
  ['a BEGIN line without its dashes', utf8(replaceLine(1, '-----BEGIN KELVARIS FILE SIGNATURE')),
    'damaged'],
  ['the armor of a binary form without its magic', utf8(armorOf(binary.subarray(1))), 'damaged'],
  ['the armor of version 2', utf8(armorOf(changed(binary, 14, 2))), 'unknown_version'],
  ['a public key block first', utf8(`-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n${text}`),
    'wrong_kind'],
  ['a block of another label', utf8(text.replaceAll('KELVARIS FILE SIGNATURE', 'FOO')), 'not_this_form'],
  ['BEGIN not at the start of a line', utf8(`x${textLines.slice(1).join('\n')}`), 'not_this_form'],
];

// The C++ library's verdicts, asked for once.
const verdicts = cases.map(([, file, , message = content, key = keyA, namespace = 'file']) =>
  libraryVerdict(work, file, message, key.publicKey, namespace));

describe('the C++ library', () => {
  it('gives the verdict each case expects', () => {
    cases.forEach(([what, , expected], i) => {
      assert.equal(verdicts[i].reason, expected, `${what}: ${verdicts[i].text}`);
    });
  });

  it('and `kelvaris verify` take the files of the tool and refuse them flipped', () => {
    const verify = (file, namespace = 'file') => {
      writeFileSync(at('check.sig'), file);
      return spawnSync(process.env.KELVARIS_JS_CLI, ['verify', '-q', '-p', at('a.pub'), '-n',
        namespace, '-x', at('check.sig'), at('release.bin')]).status;
    };
    assert.equal(verify(armor), 0);
    assert.equal(verify(binary), 0);
    assert.equal(verify(fromStdin, 'release'), 0);
    assert.notEqual(verify(flip(binary, signatureStart + 9000)), 0);
    assert.notEqual(verify(flip(binary, 50 + n)), 0);
  });
});

// Contents at the SHA-512 block boundaries (the length's last bytes, one
// block more), and one over several of the WebAssembly engine's 64 KiB
// slices, each with its signature file.
const lengths = [0, 1, 111, 112, 127, 128, 129, 239, 240, 256, (1 << 20) + 7];
const sized = lengths.map((length, i) => {
  const file = at(`sized-${length}`);
  const bytes = pattern(length, 40 + i);
  writeFileSync(file, bytes);
  return { length, bytes, file, sig: signFile(keyA.keyFile, file, { binary: i % 2 === 1, comment: '' }) };
});
const big = sized[sized.length - 1];

// Chunks of `bytes` of the given sizes, the last one taking the rest.
function chunksOf(bytes, sizes) {
  const out = [];
  let offset = 0;
  for (const size of sizes) {
    if (offset >= bytes.length) break;
    out.push(bytes.subarray(offset, offset + size));
    offset += size;
  }
  if (offset < bytes.length) out.push(bytes.subarray(offset));
  return out;
}

for (const engine of engineCases()) {
  describe(`engine ${engine.name}`, { skip: engine.skip }, () => {
    let k;
    before(async () => {
      const { load } = await importPackage();
      k = await load(engine.options);
    });

    // Both forms; the asynchronous one with the content whole and as a Blob.
    const verdictsOf = async (file, message, publicKey, options) => [
      k.verifySignatureFile(file, message, publicKey, options),
      await k.verifySignatureFileAsync(file, message, publicKey, options),
      await k.verifySignatureFileAsync(file, new Blob([message]), publicKey, options),
    ];

    it("gives the library's verdict on every case, in both forms", async () => {
      for (const [i, [what, file, expected, message = content, key = keyA, namespace]]
        of cases.entries()) {
        const options = namespace === undefined ? undefined : { namespace };
        for (const result of await verdictsOf(file, message, key.publicKey, options)) {
          assert.equal(result.valid, expected === 'good', `${what}: ${JSON.stringify(result)}`);
          if (expected === 'good') {
            assert.equal(result.trustedComment, verdicts[i].text, what);
          } else {
            assert.equal(result.reason, expected, `${what}: ${result.message}`);
            // The messages that name keys, namespaces and versions are the library's.
            if (['wrong_key', 'wrong_namespace', 'bad_signature', 'unknown_version',
              'wrong_kind'].includes(expected)) {
              assert.equal(result.message, verdicts[i].text, what);
            } else {
              assert.match(result.message, /^(damaged file signature|not a KELVARIS file signature)/,
                what);
            }
          }
        }
      }
    });

    it("returns the trusted comment and the signer's key id and fingerprint", () => {
      for (const file of [armor, binary, armor.toString()]) {
        const result = k.verifySignatureFile(file, content, keyA.publicKey);
        assert.deepEqual(Object.keys(result).sort(),
          ['fingerprint', 'keyId', 'namespace', 'trustedComment', 'valid']);
        assert.equal(result.trustedComment, COMMENT);
        assert.equal(result.namespace, 'file');
        assert.equal(result.fingerprint, keyA.fingerprint);
        assert.equal(result.keyId.constructor, Uint8Array);
        assert.equal(hex(result.keyId), hex(keyIdOf(keyA.publicKey)));
      }
      assert.equal(k.verifySignatureFile(gitArmor, content, keyA.publicKey, { namespace: 'git' })
        .namespace, 'git');
      // {} and { namespace: undefined } ask for 'file'.
      for (const options of [{}, { namespace: undefined }]) {
        assert.equal(k.verifySignatureFile(armor, content, keyA.publicKey, options).valid, true);
        assert.equal(k.verifySignatureFile(gitArmor, content, keyA.publicKey, options).reason,
          'wrong_namespace');
      }
    });

    it('names both keys when another key signed', () => {
      const result = k.verifySignatureFile(armor, content, keyB.publicKey);
      assert.equal(result.message, `signed by another key: the signature names ${keyA.fingerprint}, `
        + `the key given is ${keyB.fingerprint}`);
    });

    it('verifies every content length, and refuses each with a byte changed', async () => {
      for (const { length, bytes, sig } of sized) {
        for (const result of await verdictsOf(sig, bytes, keyA.publicKey)) {
          assert.equal(result.valid, true, `${length}-byte content: ${result.message}`);
          assert.equal(result.trustedComment, '');
        }
        const other = length === 0 ? Uint8Array.of(0) : flip(bytes, length - 1);
        assert.equal(k.verifySignatureFile(sig, other, keyA.publicKey).reason, 'bad_signature');
      }
    });

    it('takes the content in chunks: streams, iterables, Blobs', async () => {
      const sizes = [1, 7, 127, 65535, 65537, 3, 200000];
      const chunks = chunksOf(big.bytes, sizes);
      async function* generated() {
        for (const chunk of chunks) yield chunk;
      }
      const sources = {
        'an array of chunks': chunks,
        'an async generator': generated(),
        'a Node stream': createReadStream(big.file, { highWaterMark: 10000 }),
        'a ReadableStream': new Blob(chunks).stream(),
        'a Blob': new Blob(chunks),
        'Buffers': chunks.map((b) => Buffer.from(b)),
        'empty chunks among them': [new Uint8Array(0), ...chunks, new Uint8Array(0)],
      };
      for (const [what, source] of Object.entries(sources)) {
        const result = await k.verifySignatureFileAsync(big.sig, source, keyA.publicKey);
        assert.equal(result.valid, true, `${what}: ${result.message}`);
      }
      const altered = [...chunks];
      altered[4] = flip(altered[4], 100);
      assert.equal((await k.verifySignatureFileAsync(big.sig, altered, keyA.publicKey)).reason,
        'bad_signature');
      assert.equal((await k.verifySignatureFileAsync(big.sig, chunks.slice(0, -1), keyA.publicKey))
        .reason, 'bad_signature');
    });

    it('reads no content for a file it refuses before hashing', async () => {
      let started = false;
      async function* watched() {
        started = true;
        yield content;
      }
      const stream = new Blob([content]).stream();
      for (const source of [watched(), stream]) {
        const result = await k.verifySignatureFileAsync(armor, source, keyB.publicKey);
        assert.equal(result.reason, 'wrong_key');
      }
      assert.equal(started, false, 'the generator was started');
      assert.equal(stream.locked, false, 'the stream was read');
    });

    it('rejects chunks that are not Uint8Arrays, and passes on a failing stream', async () => {
      await assert.rejects(k.verifySignatureFileAsync(armor, ['text'], keyA.publicKey),
        (e) => e instanceof TypeError && e.message === 'kelvaris.verifySignatureFileAsync: '
          + 'message must give Uint8Array chunks, not string');
      await assert.rejects(k.verifySignatureFileAsync(armor,
        createReadStream(at('release.bin'), { encoding: 'utf8' }), keyA.publicKey), TypeError);
      await assert.rejects(k.verifySignatureFileAsync(armor, [content, new ArrayBuffer(3)],
        keyA.publicKey), /not ArrayBuffer/);
      const failure = new Error('the network went away');
      const failing = new ReadableStream({
        pull(controller) {
          controller.enqueue(content.subarray(0, 10));
          controller.error(failure);
        },
      });
      await assert.rejects(k.verifySignatureFileAsync(armor, failing, keyA.publicKey),
        (e) => e === failure);
      async function* broken() {
        yield content;
        throw failure;
      }
      await assert.rejects(k.verifySignatureFileAsync(armor, broken(), keyA.publicKey),
        (e) => e === failure);
    });

    it('streams in constant memory', async () => {
      // 128 MiB through the same 1 MiB buffer: memory must not grow with the
      // content (a verifier that kept or joined the chunks would grow by all
      // of it). The content is not the signed one: the whole of it is hashed
      // before the signature is checked all the same.
      const chunk = pattern(1 << 20, 50);
      const before = process.memoryUsage.rss();
      let peak = before;
      function* chunks() {
        for (let i = 0; i < 128; i++) {
          peak = Math.max(peak, process.memoryUsage.rss());
          yield chunk;
        }
      }
      const result = await k.verifySignatureFileAsync(armor, chunks(), keyA.publicKey);
      peak = Math.max(peak, process.memoryUsage.rss());
      assert.equal(result.reason, 'bad_signature');
      const grown = (peak - before) / (1 << 20);
      assert.ok(grown < 48, `resident memory grew by ${grown.toFixed(1)} MiB for 128 MiB of content`);
    });
  });
}

describe('without Web Crypto', () => {
  // Where there is no crypto.subtle (a page that is not a secure context),
  // the asynchronous form hashes a whole Uint8Array with the engine.
  it('hashes with the engine and gives the same verdicts', async () => {
    const lib = (name) => import(pathToFileURL(path.join(packageDir(), 'lib', name)).href);
    const { makeInstance } = await lib('api.js');
    const { wasmEngine } = await lib('wasm.js');
    const engines = [await wasmEngine(readFileSync(path.join(packageDir(), 'wasm',
      'kelvaris-simd.wasm')), 'simd128')];
    if (!engineCases()[0].skip) engines.push((await lib('native.js')).nativeEngine());
    for (const engine of engines) {
      const k = makeInstance(engine, () => new Uint8Array(0), undefined);
      assert.equal((await k.verifySignatureFileAsync(big.sig, big.bytes, keyA.publicKey)).valid, true,
        engine.name);
      assert.equal((await k.verifySignatureFileAsync(big.sig, flip(big.bytes, 5), keyA.publicKey))
        .reason, 'bad_signature', engine.name);
    }
  });
});

describe("the engines' hashes", () => {
  // The WebAssembly engine brings its own SHA-256 and SHA-512 (and the
  // native engine uses Node's): each must give Node's hash for every length
  // and every way of cutting the input.
  it("give Node's SHA-256 and SHA-512", async () => {
    const lib = (name) => import(pathToFileURL(path.join(packageDir(), 'lib', name)).href);
    const { wasmEngine } = await lib('wasm.js');
    const engines = [];
    for (const [file, variant] of [['kelvaris-simd.wasm', 'simd128'], ['kelvaris.wasm', 'baseline']]) {
      engines.push(await wasmEngine(readFileSync(path.join(packageDir(), 'wasm', file)), variant));
    }
    if (!engineCases()[0].skip) engines.push((await lib('native.js')).nativeEngine());
    const node = (name, bytes) => hex(createHash(name).update(bytes).digest());
    const inputs = [...Array.from({ length: 300 }, (_, i) => pattern(i, i + 1)),
      pattern(65536, 1), pattern(65537, 2), pattern(3 << 20, 3)];
    for (const engine of engines) {
      for (const input of inputs) {
        const where = `${engine.info}, ${input.length} bytes`;
        assert.equal(hex(engine.sha256(input)), node('sha256', input), `SHA-256, ${where}`);
        const hasher = engine.sha512Hasher();
        hasher.update(input);
        assert.equal(hex(hasher.digest()), node('sha512', input), `SHA-512, ${where}`);
      }
      // "abc" and the two-block message of FIPS 180-4's examples.
      const abc = utf8('abc');
      const twoBlocks = utf8('abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn'
        + 'hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu');
      const sha512 = (bytes) => {
        const h = engine.sha512Hasher();
        h.update(bytes);
        return hex(h.digest());
      };
      assert.equal(sha512(abc), 'ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a'
        + '2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f');
      assert.equal(sha512(twoBlocks), '8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018'
        + '501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909');
      assert.equal(hex(engine.sha256(abc)),
        'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
      // One input cut at every point, and in pieces of every size up to 300.
      const input = pattern(700, 77);
      const want = node('sha512', input);
      for (let cut = 0; cut <= input.length; cut += 1) {
        const h = engine.sha512Hasher();
        h.update(input.subarray(0, cut));
        h.update(input.subarray(cut));
        assert.equal(hex(h.digest()), want, `${engine.info}: cut at ${cut}`);
      }
      for (let size = 1; size <= 300; size += 1) {
        const h = engine.sha512Hasher();
        for (let offset = 0; offset < input.length; offset += size) {
          h.update(input.subarray(offset, offset + size));
        }
        assert.equal(hex(h.digest()), want, `${engine.info}: pieces of ${size}`);
      }
      const spent = engine.sha512Hasher();
      spent.digest();
      assert.throws(() => spent.update(abc), engine.name === 'wasm' ? /used up/ : Error);
    }
  });
});
