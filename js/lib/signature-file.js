// Signature files, format version 1 (docs/signature-files.md): reading the
// armor and the binary form, and the checks before the content is hashed,
// in the order the format fixes (form, version, fields, key, namespace).
// lib/api.js hashes the content and checks the scheme's signature.
//
//   header   = magic (14) | version (1) | namespace length (1) | namespace
//              | key id (32) | comment length (2, big-endian) | comment
//   signed   = header | SHA-512 of the content
//   binary   = header | signature (17088)
//   armor    = ["untrusted comment: ..." line] PEM "KELVARIS FILE SIGNATURE" of binary
//
// An engine gives the hashes: sha256(bytes) -> 32 bytes (the key id).
import { KEY_ALGORITHM_OID } from './key-algorithm.js';

const SIGNATURE_BYTES = 17088;
const PUBLIC_KEY_BYTES = 32;
const VERSION = 1;
const KEY_ID_BYTES = 32;
const HASH_BYTES = 64;
const MAX_NAMESPACE = 64;
const MAX_COMMENT = 4096;

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
// 0x89 0xFF and "KELVARIS-SIG": the first bytes of the file and of the
// signed message (neither DER nor text can start so).
const MAGIC = Uint8Array.of(0x89, 0xff, ...ascii('KELVARIS-SIG'));
const LABEL = 'KELVARIS FILE SIGNATURE';
const LEGACY_LABEL = 'KELVARIS SIGNATURE';
const BEGIN = ascii('-----BEGIN ');
const END = `-----END ${LABEL}-----`;
const UNTRUSTED = ascii('untrusted comment: ');

const LEGACY =
  'a signature of the earlier format (the raw 17088 bytes, or their armor "KELVARIS '
  + 'SIGNATURE"), not a file signature: it has no namespace, key id or trusted comment, so it '
  + 'is not read as one';

// A refusal of the file, at the step that failed: `reason` is one of
// not_this_form, wrong_kind, unknown_version, damaged, wrong_key,
// wrong_namespace (bad_signature comes after the content is hashed).
class Refused extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

const refuse = (reason, message) => {
  throw new Refused(reason, message);
};
const damaged = (what) => refuse('damaged', `damaged file signature: ${what}`);

// --- text --------------------------------------------------------------------

// The bytes as a string of one character per byte.
function latin1(bytes) {
  let out = '';
  for (let at = 0; at < bytes.length; at += 8192) {
    out += String.fromCharCode(...bytes.subarray(at, at + 8192));
  }
  return out;
}

// Untrusted text for a message: printable ASCII as it is, everything else
// as \xNN, in quotes.
function quoted(bytes) {
  let out = '"';
  for (const b of bytes) {
    out += b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c
      ? String.fromCharCode(b) : `\\x${b.toString(16).padStart(2, '0')}`;
  }
  return `${out}"`;
}

const plural = (n) => `${n} byte${n === 1 ? '' : 's'}`;

// Why a namespace (a string) breaks the rules, or null: 1-64 characters of
// a-z, 0-9 and - . _ @ / +, the first a letter or a digit.
export function namespaceProblem(ns) {
  if (ns.length === 0) return 'is empty';
  if (ns.length > MAX_NAMESPACE) {
    return `has ${ns.length} characters, at most ${MAX_NAMESPACE} are allowed`;
  }
  if (!/^[a-z0-9]/.test(ns)) return 'does not start with a lowercase letter or a digit';
  const bad = /[^a-z0-9\-._@/+]/.exec(ns);
  if (bad) return `holds ${JSON.stringify(bad[0])} (allowed are a-z, 0-9 and - . _ @ / +)`;
  return null;
}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// A comment's text, or the reason it breaks the rules: UTF-8 (the decoder
// refuses overlong forms, surrogates and code points past U+10FFFF) without
// control characters (U+0000-U+001F, U+007F-U+009F).
function readComment(bytes) {
  if (bytes.length > MAX_COMMENT) {
    return { problem: `has ${plural(bytes.length)}, at most ${MAX_COMMENT} are allowed` };
  }
  let text;
  try {
    text = utf8.decode(bytes);
  } catch {
    return { problem: 'is not UTF-8 text' };
  }
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return {
        problem: `holds a control character (U+${c.toString(16).toUpperCase().padStart(4, '0')})`,
      };
    }
  }
  return { text };
}

// --- keys --------------------------------------------------------------------

function derLength(n) {
  if (n < 0x80) return [n];
  const out = [];
  for (; n > 0; n >>= 8) out.unshift(n & 0xff);
  return [0x80 | out.length, ...out];
}

// The DER of an object identifier's arcs (base 128, the first two as one).
function derOid(oid) {
  const arcs = oid.split('.').map(BigInt);
  const out = [];
  for (let arc of [arcs[0] * 40n + arcs[1], ...arcs.slice(2)]) {
    const groups = [Number(arc & 0x7fn)];
    for (arc >>= 7n; arc > 0n; arc >>= 7n) groups.unshift(Number(arc & 0x7fn) | 0x80);
    out.push(...groups);
  }
  return out;
}

// What comes before the 32 key bytes in a public key's SubjectPublicKeyInfo:
// a SEQUENCE of the AlgorithmIdentifier (the OID, no parameters) and a BIT
// STRING of the key. With the default OID, the 19 bytes
// 30 31 30 0c 06 0a 2b 06 01 04 01 81 fd 59 01 01 03 21 00.
function spkiPrefix(oid) {
  const id = derOid(oid);
  const algorithm = [0x06, ...derLength(id.length), ...id];
  const algorithmId = [0x30, ...derLength(algorithm.length), ...algorithm];
  const bitString = [0x03, ...derLength(PUBLIC_KEY_BYTES + 1), 0x00];
  const inner = algorithmId.length + bitString.length + PUBLIC_KEY_BYTES;
  return Uint8Array.from([0x30, ...derLength(inner), ...algorithmId, ...bitString]);
}

const SPKI_PREFIX = spkiPrefix(KEY_ALGORITHM_OID);

// The key id of a 32-byte public key: the SHA-256 of its SubjectPublicKeyInfo.
export function keyIdOf(engine, publicKey) {
  const spki = new Uint8Array(SPKI_PREFIX.length + PUBLIC_KEY_BYTES);
  spki.set(SPKI_PREFIX);
  spki.set(publicKey, SPKI_PREFIX.length);
  return engine.sha256(spki);
}

// A key id's text form, as `kelvaris fingerprint` prints it.
export function fingerprintOf(keyId) {
  return `SHA256:${btoa(latin1(keyId)).replace(/=+$/, '')}`;
}

// --- the binary form ---------------------------------------------------------

const startsWithMagic = (bytes) => bytes.length >= MAGIC.length
  && MAGIC.every((b, i) => bytes[i] === b);

function sizeHint(n) {
  if (n === 0) return ' (the file is empty)';
  if (n === PUBLIC_KEY_BYTES) return ' (the size of a raw public key)';
  if (n === 64) return ' (the size of a raw secret key)';
  return '';
}

// The fields of the binary form, checked (steps 2 and 3).
function readBinary(bytes, armored) {
  if (!startsWithMagic(bytes)) {
    if (armored) damaged("its PEM block does not start with the format's magic bytes");
    if (bytes.length === SIGNATURE_BYTES) refuse('wrong_kind', LEGACY);
    refuse('not_this_form', 'not a KELVARIS file signature: it is neither armor text '
      + `(-----BEGIN ${LABEL}-----) nor the binary form (which starts with the bytes 89 FF `
      + `"KELVARIS-SIG"); this one has ${plural(bytes.length)}${sizeHint(bytes.length)}`);
  }
  let at = MAGIC.length;
  const take = (n, field) => {
    if (bytes.length - at < n) damaged(`it ends inside its ${field} (the file was cut short)`);
    const part = bytes.subarray(at, at + n);
    at += n;
    return part;
  };
  const [version] = take(1, 'version');
  if (version !== VERSION) {
    refuse('unknown_version', `a file signature of format version ${version}: this version of `
      + `KELVARIS reads version ${VERSION}`);
  }
  const [namespaceLength] = take(1, 'namespace length');
  const namespaceBytes = take(namespaceLength, 'namespace');
  const namespace = latin1(namespaceBytes);
  const problem = namespaceProblem(namespace);
  if (problem) damaged(`its namespace ${quoted(namespaceBytes)} ${problem}`);
  const keyId = take(KEY_ID_BYTES, 'key id');
  const [high, low] = take(2, 'comment length');
  const commentLength = (high << 8) | low;
  if (commentLength > MAX_COMMENT) {
    damaged(`its trusted comment would have ${plural(commentLength)}, at most ${MAX_COMMENT} `
      + 'are allowed');
  }
  const comment = readComment(take(commentLength, 'trusted comment'));
  if (comment.problem) damaged(`its trusted comment ${comment.problem}`);
  const rest = bytes.length - at;
  if (rest !== SIGNATURE_BYTES) {
    damaged(`its signature has ${plural(rest)}, not ${SIGNATURE_BYTES}`
      + `${rest < SIGNATURE_BYTES ? ' (the file was cut short)' : ' (bytes follow it)'}`);
  }
  // Copies: the caller may change its buffer while the content is hashed.
  return {
    header: new Uint8Array(bytes.subarray(0, at)),
    signature: new Uint8Array(bytes.subarray(at)),
    namespace,
    keyId: new Uint8Array(keyId),
    trustedComment: comment.text,
  };
}

// --- the armor ---------------------------------------------------------------

// Where the first line starting with "-----BEGIN " starts (at the start of
// the text or after a line end), or -1.
function pemStart(bytes) {
  for (let at = bytes.indexOf(BEGIN[0]); at >= 0; at = bytes.indexOf(BEGIN[0], at + 1)) {
    if ((at === 0 || bytes[at - 1] === 0x0a) && BEGIN.every((b, i) => bytes[at + i] === b)) {
      return at;
    }
  }
  return -1;
}

// Space, tab and carriage return: ignored inside the base64 and at the end
// of the BEGIN and END lines.
const isBlank = (b) => b === 0x20 || b === 0x09 || b === 0x0d;

function trimEnd(line) {
  let n = line.length;
  while (n > 0 && isBlank(line[n - 1])) n--;
  return line.subarray(0, n);
}

const BASE64 = new Int8Array(256).fill(-1);
[...'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/']
  .forEach((c, i) => { BASE64[c.charCodeAt(0)] = i; });
const PAD = 0x3d; // '='

// The bytes of base64 text (ASCII codes, no white space): whole groups of
// four, '=' only as the last one or two.
function fromBase64(chars) {
  let padding = 0;
  while (padding < 2 && chars.length - padding > 0 && chars[chars.length - 1 - padding] === PAD) {
    padding++;
  }
  if (chars.length % 4 !== 0) damaged('its base64 is cut short (not whole groups of four)');
  const out = new Uint8Array((chars.length / 4) * 3 - padding);
  let o = 0;
  for (let i = 0; i < chars.length; i += 4) {
    let group = 0;
    for (let j = 0; j < 4; j++) {
      const c = chars[i + j];
      const v = i + j >= chars.length - padding ? 0 : BASE64[c];
      if (v < 0) damaged('its PEM text is not base64 (a misplaced "=")');
      group = (group << 6) | v;
    }
    if (o < out.length) out[o++] = group >>> 16;
    if (o < out.length) out[o++] = (group >>> 8) & 0xff;
    if (o < out.length) out[o++] = group & 0xff;
  }
  return out;
}

// The binary form inside the armor block that starts at `at`, checked, and
// the untrusted comment line before it checked (it is not returned: nothing
// vouches for it).
function readArmor(bytes, at) {
  let pos = at;
  const nextLine = () => {
    if (pos >= bytes.length) return null;
    let end = bytes.indexOf(0x0a, pos);
    if (end < 0) end = bytes.length;
    const line = bytes.subarray(pos, end);
    pos = end + 1;
    return line;
  };
  const begin = /^-----BEGIN (.*)-----$/.exec(latin1(trimEnd(nextLine())));
  if (!begin) damaged('its BEGIN line is not a PEM line');
  const label = begin[1];
  if (label === LEGACY_LABEL) refuse('wrong_kind', LEGACY);
  if (label === 'PUBLIC KEY') refuse('wrong_kind', 'a public key, not a file signature');
  if (label === 'PRIVATE KEY' || label === 'ENCRYPTED PRIVATE KEY') {
    refuse('wrong_kind', 'a secret key, not a file signature');
  }
  if (label !== LABEL) {
    refuse('not_this_form', `not a KELVARIS file signature: its PEM block is ${quoted(ascii(label))}`);
  }
  const chars = new Uint8Array(bytes.length - pos);
  let n = 0;
  for (;;) {
    const line = nextLine();
    if (line === null) damaged(`its PEM block has no END line (${END})`);
    const trimmed = trimEnd(line);
    if (trimmed.length === END.length && latin1(trimmed) === END) break;
    if (line.includes(0x3a)) damaged('its PEM block has headers (a "Name: value" line)');
    const start = n;
    for (const b of line) {
      if (isBlank(b)) continue;
      if (BASE64[b] < 0 && b !== PAD) damaged('its PEM text is not base64');
      chars[n++] = b;
    }
    if (n === start) damaged('its PEM block has an empty line');
  }
  const binary = readBinary(fromBase64(chars.subarray(0, n)), true);

  // The untrusted comment: the line just before the block, if it is one.
  if (at > 0) {
    let end = at - 1; // the '\n' before the BEGIN line
    if (end > 0 && bytes[end - 1] === 0x0d) end--;
    const start = bytes.lastIndexOf(0x0a, end - 1) + 1;
    const line = bytes.subarray(start, end);
    if (line.length >= UNTRUSTED.length && UNTRUSTED.every((b, i) => line[i] === b)) {
      const comment = readComment(line.subarray(UNTRUSTED.length));
      if (comment.problem) damaged(`its untrusted comment ${comment.problem}`);
    }
  }
  return binary;
}

// --- verification ------------------------------------------------------------

// Steps 1-5 for the file's bytes (armor text or the binary form), the
// public key and the namespace expected: a refusal, as the result to give,
// or what the signature check needs (header, signature, the fields).
export function prepare(engine, file, publicKey, expectedNamespace) {
  try {
    // The magic decides first: a binary form may hold a line that starts
    // with "-----BEGIN " (in its comment or signature).
    const at = startsWithMagic(file) ? -1 : pemStart(file);
    const fields = at < 0 ? readBinary(file, false) : readArmor(file, at);
    const given = keyIdOf(engine, publicKey);
    if (!given.every((b, i) => b === fields.keyId[i])) {
      refuse('wrong_key', `signed by another key: the signature names ${fingerprintOf(fields.keyId)}, `
        + `the key given is ${fingerprintOf(given)}`);
    }
    if (fields.namespace !== expectedNamespace) {
      refuse('wrong_namespace', 'signed for another namespace: the signature is for '
        + `${quoted(ascii(fields.namespace))}, the namespace asked for is `
        + `${quoted(ascii(expectedNamespace))}`);
    }
    return fields;
  } catch (error) {
    if (error instanceof Refused) {
      return { refusal: { valid: false, reason: error.reason, message: error.message } };
    }
    throw error;
  }
}

// The signed message: the header as read, then the content's SHA-512.
export function signedMessage(fields, hash) {
  if (hash.length !== HASH_BYTES) throw new Error('kelvaris: a SHA-512 hash must have 64 bytes');
  const message = new Uint8Array(fields.header.length + HASH_BYTES);
  message.set(fields.header);
  message.set(hash, fields.header.length);
  return message;
}

// The result of step 6: whether the scheme's signature of the message held.
export function conclude(fields, valid) {
  if (!valid) {
    return {
      valid: false,
      reason: 'bad_signature',
      message: `bad signature: not a signature by ${fingerprintOf(fields.keyId)} of this content `
        + 'with this trusted comment (the content or the signature file was changed)',
    };
  }
  return {
    valid: true,
    trustedComment: fields.trustedComment,
    namespace: fields.namespace,
    keyId: fields.keyId,
    fingerprint: fingerprintOf(fields.keyId),
  };
}
