// The browser test's page: loads the package's WebAssembly engine as a
// page would (the browser entry point, straight from the package folder),
// checks signature files and signatures of the C library and the library's
// known answers, shows each result in a table and sets window.kelvarisTest
// to all of them.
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

  const answer = await (await fetch('/known-answer.json')).json();

  // A raw public key of the command-line tool, a file, its signature files.
  const publicKey = await fetchBytes('/cli/key.pub');
  const message = await fetchBytes('/cli/message.txt');
  const armor = await (await fetch('/cli/message.txt.sig')).text();
  const binary = await fetchBytes('/cli/message.txt.bin.sig');
  const verdict = (r) => (r.valid ? `${r.trustedComment} (${r.fingerprint})` : `${r.reason}: ${r.message}`);
  const good = (r) => r.valid === true && r.trustedComment === answer.trustedComment
    && r.fingerprint === answer.fingerprint;
  const refused = (reason) => (r) => r.valid === false && r.reason === reason;
  const checkFile = (name, result, expect) => check(name, expect(result), verdict(result));

  checkFile('the signature file (armor) verifies, with its trusted comment and signer',
    k.verifySignatureFile(armor, message, publicKey), good);
  checkFile('the binary form verifies', k.verifySignatureFile(binary, message, publicKey), good);
  // A base64 character of the signature changed, and a signature byte flipped.
  const lines = armor.split('\n');
  const at = lines.length - 6;
  lines[at] = (lines[at][0] === 'A' ? 'B' : 'A') + lines[at].slice(1);
  checkFile('the armor with a base64 character changed is refused',
    k.verifySignatureFile(lines.join('\n'), message, publicKey), refused('bad_signature'));
  const flippedFile = binary.slice();
  flippedFile[flippedFile.length - 4242] ^= 0x10;
  checkFile('the binary form with one bit flipped is refused',
    k.verifySignatureFile(flippedFile, message, publicKey), refused('bad_signature'));
  const other = message.slice();
  other[0] ^= 1;
  checkFile('another content is refused', k.verifySignatureFile(armor, other, publicKey),
    refused('bad_signature'));
  checkFile('another namespace asked for is refused',
    k.verifySignatureFile(armor, message, publicKey, { namespace: 'git' }), refused('wrong_namespace'));
  checkFile('another key is refused, naming both', k.verifySignatureFile(armor, message,
    k.generateKeyPair().publicKey), (r) => refused('wrong_key')(r) && r.message.includes(answer.fingerprint));
  // The scheme's signature at the end of the binary form is a signature of
  // its header and the file's SHA-512 (the server sends those bytes).
  const signed = await fetchBytes('/cli/message.txt.signed');
  const inner = binary.subarray(binary.length - k.SIGNATURE_BYTES);
  check("the binary form's signature verifies over its header and the file's SHA-512",
    k.verify(inner, signed, publicKey));
  const innerFlipped = inner.slice();
  innerFlipped[100] ^= 0x01;
  check('and with one bit flipped does not', k.verify(innerFlipped, signed, publicKey) === false);
  // Streamed: the server's response read as it arrives, and a Blob.
  const response = await fetch('/cli/message.txt');
  checkFile('a streamed download verifies (verifySignatureFileAsync)',
    await k.verifySignatureFileAsync(armor, response.body, publicKey), good);
  checkFile('a Blob verifies, and one with a byte changed does not',
    await k.verifySignatureFileAsync(binary, new Blob([message]), publicKey),
    (r) => good(r) && k.verifySignatureFile(binary, other, publicKey).valid === false);

  // The raw signature of the earlier format: valid as a signature, refused
  // as a signature file.
  const signature = await fetchBytes('/cli/message.txt.raw');
  check('a raw signature of the C library verifies', k.verify(signature, message, publicKey));
  const flipped = signature.slice();
  flipped[4242] ^= 0x10;
  check('the raw signature with one bit flipped does not', k.verify(flipped, message, publicKey) === false);
  checkFile('the raw signature is refused as a signature file',
    k.verifySignatureFile(signature, message, publicKey), refused('wrong_kind'));
  check('a truncated signature gives false', k.verify(signature.subarray(1), message, publicKey) === false);
  let thrown = null;
  try { k.verify(signature, message, publicKey.subarray(1)); } catch (e) { thrown = e; }
  check('a 31-byte public key throws a RangeError', thrown instanceof RangeError, String(thrown));

  // Known answers of the C library, through both WebAssembly builds.
  const builds = [['simd128', k], ['baseline', await load({ simd: false })]];
  for (const [name, engine] of builds) {
    const pair = engine.keyPairFromSeed(bytesOf(answer.seed));
    check(`${name}: the key pair of the seed is the C library's`,
      hexOf(pair.publicKey) === answer.publicKey && hexOf(pair.secretKey) === answer.secretKey);
    const sig = engine.sign(bytesOf(answer.message), pair.secretKey,
      { randomness: bytesOf(answer.randomness) });
    check(`${name}: the signature is the C library's, byte for byte`, hexOf(sig) === answer.signature,
      engine.engineInfo);
    checkFile(`${name}: the signature file verifies`, engine.verifySignatureFile(binary, message, publicKey),
      good);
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
