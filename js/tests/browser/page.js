// The browser test's page: loads the package's WebAssembly engine as a
// page would (the browser entry point, straight from the package folder),
// checks signatures of the C library and the library's known answers, shows
// each result in a table and sets window.kelvarisTest to all of them.
import kelvaris, { load } from '/pkg/lib/browser.js';

const bytesOf = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
const hexOf = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const fetchBytes = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());

async function run() {
  const results = [];
  const check = (name, ok, detail = '') => results.push({ name, pass: ok === true, detail });

  const k = await kelvaris.ready;
  document.getElementById('engine').textContent =
    `engine: ${k.engineInfo}; ${navigator.userAgent}`;

  // Made by the command-line tool: a raw public key, a file, its signature.
  const publicKey = await fetchBytes('/cli/key.pub');
  const message = await fetchBytes('/cli/message.txt');
  const signature = await fetchBytes('/cli/message.txt.sig');
  check('the CLI\'s signature verifies', k.verify(signature, message, publicKey));
  const flipped = signature.slice();
  flipped[4242] ^= 0x10;
  check('the CLI\'s signature with one bit flipped does not', k.verify(flipped, message, publicKey) === false);
  const other = message.slice();
  other[0] ^= 1;
  check('the CLI\'s signature does not verify another message', k.verify(signature, other, publicKey) === false);
  check('a truncated signature gives false', k.verify(signature.subarray(1), message, publicKey) === false);
  let thrown = null;
  try { k.verify(signature, message, publicKey.subarray(1)); } catch (e) { thrown = e; }
  check('a 31-byte public key throws a RangeError', thrown instanceof RangeError, String(thrown));

  // Known answers of the C library, through both WebAssembly builds.
  const answer = await (await fetch('/known-answer.json')).json();
  const builds = [['simd128', k], ['baseline', await load({ simd: false })]];
  for (const [name, engine] of builds) {
    const pair = engine.keyPairFromSeed(bytesOf(answer.seed));
    check(`${name}: the key pair of the seed is the C library's`,
      hexOf(pair.publicKey) === answer.publicKey && hexOf(pair.secretKey) === answer.secretKey);
    const sig = engine.sign(bytesOf(answer.message), pair.secretKey,
      { randomness: bytesOf(answer.randomness) });
    check(`${name}: the signature is the C library's, byte for byte`, hexOf(sig) === answer.signature,
      engine.engineInfo);
  }
  const fresh = k.generateKeyPair();
  const freshSig = k.sign(message, fresh.secretKey);
  check('a new key pair signs and verifies', k.verify(freshSig, message, fresh.publicKey));

  const passed = results.filter((r) => r.pass).length;
  const table = document.getElementById('results');
  for (const r of results) {
    const row = table.insertRow();
    row.className = r.pass ? 'pass' : 'fail';
    row.insertCell().textContent = r.pass ? 'PASS' : 'FAIL';
    row.insertCell().textContent = r.name;
    row.insertCell().textContent = r.detail;
    row.cells[0].className = 'result';
  }
  const summary = `${passed} passed, ${results.length - passed} failed`;
  document.getElementById('summary').textContent = summary;
  document.title = `kelvaris: ${summary}`;
  return { engineInfo: k.engineInfo, userAgent: navigator.userAgent, results };
}

window.kelvarisTest = run().catch((error) => {
  document.title = 'kelvaris: error';
  document.getElementById('summary').textContent = `error: ${error.stack ?? error}`;
  return { error: String(error.stack ?? error), results: [] };
});
