// Shared by the package's node --test files: the package of this build, its
// engines, and the C library's answers (reference.c).
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through ctest`);
  return value;
}

export const packageDir = () => required('KELVARIS_JS_PACKAGE');

// The package's Node entry point, imported from the build's package folder.
export async function importPackage(dir = packageDir()) {
  return import(pathToFileURL(path.join(dir, 'lib', 'node.js')).href);
}

// Every engine this build has: the native addon (where it was built) and
// both WebAssembly builds. `skip` is the reason an engine cannot run here.
export function engineCases() {
  const native = process.env.KELVARIS_JS_NATIVE === '1';
  return [
    { name: 'native', options: { engine: 'native' },
      skip: native ? false : 'no native addon in this build (node_api.h missing)' },
    { name: 'wasm simd128', options: { engine: 'wasm', simd: true }, skip: false },
    { name: 'wasm baseline', options: { engine: 'wasm', simd: false }, skip: false },
  ];
}

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
const word = (bytes) => (bytes.length === 0 ? '-' : hex(bytes));
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

// Runs the C library on `requests` (see reference.c) and returns one answer
// (an array of words) per request.
export function reference(requests) {
  const input = requests.map((r) => r.map((x) => (typeof x === 'string' ? x : word(x))).join(' '))
    .join('\n') + '\n';
  const run = spawnSync(required('KELVARIS_JS_REFERENCE'), [], { input, maxBuffer: 1 << 30 });
  if (run.status !== 0) {
    throw new Error(`reference failed (${run.status}): ${run.stderr}`);
  }
  const lines = run.stdout.toString().trim().split('\n');
  if (lines.length !== requests.length) {
    throw new Error(`reference answered ${lines.length} of ${requests.length} requests`);
  }
  return lines.map((line) => line.split(' '));
}

export function referenceKeyPair(seed) {
  const [[pk, sk]] = reference([['keypair', seed]]);
  return { publicKey: unhex(pk), secretKey: unhex(sk) };
}

export function referenceSign(secretKey, randomness, message) {
  return unhex(reference([['sign', secretKey, randomness, message]])[0][0]);
}

export function referenceVerify(publicKey, message, signature) {
  return reference([['verify', publicKey, message, signature]])[0][0] === '0';
}

// n bytes of a fixed pattern that differs with `tag`.
export function pattern(n, tag) {
  const out = new Uint8Array(n);
  let x = (tag * 2654435761) >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Signature files made by the command-line tool, `kelvaris sign`
// ($KELVARIS_JS_CLI), or with signer: 'library' by the key-file layer's own
// signer ($KELVARIS_JS_FILE_SIGNER, tests/file_signatures.cpp, which takes the
// same command line). Signs `file` with the secret key file `keyFile` and
// returns FILE.sig's bytes.
export function signFile(keyFile, file, { namespace, comment, binary = false, signer = 'cli' } = {}) {
  const args = ['sign', '-k', keyFile];
  if (namespace !== undefined) args.push('-n', namespace);
  if (comment !== undefined) args.push('-t', comment);
  if (binary) args.push('--binary');
  // Neither signer replaces a signature file unasked.
  rmSync(`${file}.sig`, { force: true });
  const program = required(signer === 'cli' ? 'KELVARIS_JS_CLI' : 'KELVARIS_JS_FILE_SIGNER');
  execFileSync(program, [...args, file], { stdio: ['ignore', 'pipe', 'pipe'] });
  return readFileSync(`${file}.sig`);
}

// The C++ library's verdict on a signature file (tests/file_signatures.cpp
// verify): 'good' or the refusal's reason, and the trusted comment or the
// message. The arguments are bytes; `dir` holds the files passed.
export function libraryVerdict(dir, signatureFile, content, publicKey, namespace = 'file') {
  const files = { sig: signatureFile, content, pub: publicKey };
  for (const [name, bytes] of Object.entries(files)) {
    writeFileSync(path.join(dir, `verdict.${name}`), bytes);
  }
  const out = execFileSync(required('KELVARIS_JS_FILE_REFERENCE'), ['verify', '-p',
    path.join(dir, 'verdict.pub'), '-n', namespace, path.join(dir, 'verdict.sig'),
    path.join(dir, 'verdict.content')]).toString().replace(/\n$/, '');
  const space = out.indexOf(' ');
  return { reason: out.slice(0, space), text: out.slice(space + 1) };
}
