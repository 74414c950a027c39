// The browser test: headless Chromium opens a page served from 127.0.0.1
// that loads the package's WebAssembly engine, verifies the signature files
// that `kelvaris sign` made (armor and binary, whole and streamed from the
// server) and refuses them flipped, for another content or namespace;
// checks the scheme's signature inside the binary file with verify() over
// the header and the file's SHA-512; verifies a raw signature of the C
// library and refuses it flipped; and compares a key pair and a signature
// with the C library's bytes. The results come back through the DevTools protocol; a screenshot
// of the page goes to $KELVARIS_JS_ARTEFACTS/browser.png.
// Exits 77 (skipped) where Chromium is not installed.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { pattern, reference } from '../helpers.mjs';
import { findChromium, launch, openPage } from './chromium.mjs';
import { serve } from './server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set: run the test through ctest`);
  return process.env[name];
};

const chromium = findChromium();
if (!chromium) {
  console.log('skipped: chromium not found (Debian package chromium)');
  process.exit(77);
}

// A key pair, a file and its signature files from the command-line tool,
// and a raw signature of the earlier format by the C library. The scheme's
// signature in the binary form is over its header and the SHA-512 of the
// file (docs/signature-files.md): the page checks it with verify() on
// those bytes too.
const work = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-browser-'));
const cli = env('KELVARIS_JS_CLI');
const messageFile = path.join(work, 'message.txt');
writeFileSync(messageFile, 'A file signed for the browser test.\n'.repeat(2000));
const keyFile = path.join(work, 'key.key');
execFileSync(cli, ['keygen', '-q', '--raw', '--no-passphrase', '-o', path.join(work, 'key')]);
const fingerprint = execFileSync(cli, ['fingerprint', path.join(work, 'key.pub')]).toString().trim();
const trustedComment = 'message.txt \u2013 the browser test';
const sign = (...args) => execFileSync(cli, ['sign', '-q', '-k', keyFile, '-t', trustedComment,
  ...args, messageFile]);
sign('-o', path.join(work, 'message.txt.sig'));
sign('--binary', '-o', path.join(work, 'message.txt.bin.sig'));
const served = (name) => readFileSync(path.join(work, name));
const binary = served('message.txt.bin.sig');
const namespaceLength = binary[15];
const headerLength = 50 + namespaceLength + binary.readUInt16BE(48 + namespaceLength);
const signedMessage = Buffer.concat([binary.subarray(0, headerLength),
  createHash('sha512').update(served('message.txt')).digest()]);
const [[legacy]] = reference([['sign', served('key.key'), pattern(16, 24), served('message.txt')]]);

// A known answer of the C library.
const seed = pattern(48, 21);
const message = pattern(333, 22);
const randomness = pattern(16, 23);
const [[publicKey, secretKey]] = reference([['keypair', seed]]);
const [[signature]] = reference([['sign', Buffer.from(secretKey, 'hex'), randomness, message]]);
const hex = (b) => Buffer.from(b).toString('hex');
const knownAnswer = JSON.stringify({
  seed: hex(seed), message: hex(message), randomness: hex(randomness),
  publicKey, secretKey, signature, fingerprint, trustedComment,
});

const server = await serve({
  files: {
    '/index.html': readFileSync(path.join(here, 'page.html')),
    '/page.js': readFileSync(path.join(here, 'page.js')),
    '/known-answer.json': knownAnswer,
    '/cli/key.pub': served('key.pub'),
    '/cli/message.txt': served('message.txt'),
    '/cli/message.txt.sig': served('message.txt.sig'),
    '/cli/message.txt.bin.sig': binary,
    '/cli/message.txt.signed': signedMessage,
    '/cli/message.txt.raw': Buffer.from(legacy, 'hex'),
  },
  folders: { '/pkg/': env('KELVARIS_JS_PACKAGE') },
});

let failed = true;
let browser = null;
const timeout = setTimeout(() => {
  console.error('FAIL: the browser test took more than 120 s');
  process.exit(1);
}, 120_000);
try {
  browser = await launch(chromium);
  const { product } = await browser.send('Browser.getVersion');
  console.log(`browser: ${product} (${chromium})`);
  const page = await openPage(browser, `${server.url}index.html`);
  const outcome = await page.evaluate('window.kelvarisTest');
  const artefacts = env('KELVARIS_JS_ARTEFACTS');
  mkdirSync(artefacts, { recursive: true });
  const shot = path.join(artefacts, 'browser.png');
  writeFileSync(shot, await page.screenshot());
  console.log(`screenshot: ${shot}`);
  for (const line of page.console()) console.log(`page console: ${line}`);
  if (outcome.error) {
    console.log(`FAIL: the page failed: ${outcome.error}`);
  } else {
    console.log(`engine in the page: ${outcome.engineInfo}`);
    for (const r of outcome.results) {
      console.log(`${r.pass ? 'ok' : 'FAIL'}  ${r.name}${r.detail ? ` (${r.detail})` : ''}`);
    }
    const bad = outcome.results.filter((r) => !r.pass).length;
    console.log(`${outcome.results.length - bad} passed, ${bad} failed`);
    failed = bad > 0 || outcome.results.length === 0;
  }
} finally {
  clearTimeout(timeout);
  await browser?.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
