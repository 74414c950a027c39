// The package's API over an engine (native.js or wasm.js): argument checks,
// fresh randomness, and the result objects. Both entry points (node.js and
// browser.js) build their instances here, so Node and browsers share one API.
//
// An engine works on Uint8Arrays of the right lengths only:
//   keyPair(seed48) -> [publicKey, secretKey]
//   sign(message, secretKey, randomness16) -> signature
//   verify(signature17088, message, publicKey) -> boolean
//   keyPairAsync, signAsync, verifyAsync: the same, as promises
//   sha256(bytes) -> 32 bytes; sha512Hasher() -> { update(bytes), digest(),
//   dispose() }, an incremental SHA-512 (digest gives the 64 bytes and ends it)
// and has a name ('native' or 'wasm') and a description.

import { conclude, namespaceProblem, prepare, signedMessage } from './signature-file.js';

export const PUBLIC_KEY_BYTES = 32;
export const SECRET_KEY_BYTES = 64;
export const SIGNATURE_BYTES = 17088;
export const SEED_BYTES = 48;
export const RANDOMNESS_BYTES = 16;

const constants = {
  PUBLIC_KEY_BYTES,
  SECRET_KEY_BYTES,
  SIGNATURE_BYTES,
  SEED_BYTES,
  RANDOMNESS_BYTES,
};

// A Uint8Array of any realm (a Buffer is one too); not a Uint8ClampedArray.
function isBytes(value) {
  return ArrayBuffer.isView(value) && value[Symbol.toStringTag] === 'Uint8Array';
}

function describe(value) {
  if (value === null) return 'null';
  if (ArrayBuffer.isView(value)) return value[Symbol.toStringTag] ?? 'DataView';
  if (typeof value === 'object') return value.constructor?.name ?? 'object';
  return typeof value;
}

// Throws a TypeError naming `name` unless `value` is a Uint8Array, and a
// RangeError unless it has `length` bytes (any length when omitted).
function checkBytes(where, name, value, length) {
  if (!isBytes(value)) {
    throw new TypeError(`kelvaris.${where}: ${name} must be a Uint8Array, not ${describe(value)}`);
  }
  if (length !== undefined && value.length !== length) {
    throw new RangeError(
      `kelvaris.${where}: ${name} must be ${length} bytes, not ${value.length}`);
  }
}

function checkOptions(where, options) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`kelvaris.${where}: options must be an object, not ${describe(options)}`);
  }
  const { randomness } = options;
  if (randomness !== undefined) {
    checkBytes(where, 'options.randomness', randomness, RANDOMNESS_BYTES);
  }
  return randomness;
}

const textEncoder = new TextEncoder();

// The signature file argument as bytes: armor text (a string, encoded as
// UTF-8), or a Uint8Array of armor text or of the binary form.
function checkSignatureFile(where, file) {
  if (typeof file === 'string') return textEncoder.encode(file);
  if (isBytes(file)) return file;
  throw new TypeError(
    `kelvaris.${where}: signatureFile must be a string or a Uint8Array, not ${describe(file)}`);
}

// The namespace that options asks for ('file' when it names none).
function checkFileOptions(where, options) {
  if (options === undefined) return 'file';
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`kelvaris.${where}: options must be an object, not ${describe(options)}`);
  }
  const { namespace = 'file' } = options;
  if (typeof namespace !== 'string') {
    throw new TypeError(
      `kelvaris.${where}: options.namespace must be a string, not ${describe(namespace)}`);
  }
  const problem = namespaceProblem(namespace);
  if (problem) {
    throw new RangeError(`kelvaris.${where}: options.namespace ${JSON.stringify(namespace)} ${problem}`);
  }
  return namespace;
}

// The content of verifySignatureFileAsync: { bytes } for a Uint8Array, or a
// source of chunks to read only once the file has passed the checks that
// need no content: { blob }, { stream } (a ReadableStream) or { iterable }
// (an async or sync iterable of Uint8Arrays, a Node stream for one).
function checkContent(where, message) {
  if (isBytes(message)) return { bytes: message };
  if (message !== null && typeof message === 'object' && !ArrayBuffer.isView(message)) {
    if (typeof message.getReader === 'function') return { stream: message };
    if (typeof message.stream === 'function' && typeof message.arrayBuffer === 'function') {
      return { blob: message };
    }
    if (typeof message[Symbol.asyncIterator] === 'function'
      || typeof message[Symbol.iterator] === 'function') {
      return { iterable: message };
    }
  }
  throw new TypeError(`kelvaris.${where}: message must be a Uint8Array, a Blob, a ReadableStream `
    + `or an iterable of Uint8Arrays, not ${describe(message)}`);
}

// The SHA-512 of bytes with the engine's incremental hash.
function sha512Of(engine, bytes) {
  const hasher = engine.sha512Hasher();
  try {
    hasher.update(bytes);
    return hasher.digest();
  } finally {
    hasher.dispose();
  }
}

// The SHA-512 of the chunks a content source gives, read one at a time.
async function sha512OfChunks(engine, where, content) {
  const hasher = engine.sha512Hasher();
  const take = (chunk) => {
    if (!isBytes(chunk)) {
      throw new TypeError(
        `kelvaris.${where}: message must give Uint8Array chunks, not ${describe(chunk)}`);
    }
    hasher.update(chunk);
  };
  try {
    const stream = content.stream ?? content.blob?.stream();
    if (stream) {
      const reader = stream.getReader();
      try {
        for (let part = await reader.read(); !part.done; part = await reader.read()) {
          take(part.value);
        }
      } catch (error) {
        reader.cancel(error).catch(() => {});
        throw error;
      } finally {
        reader.releaseLock();
      }
    } else {
      for await (const chunk of content.iterable) take(chunk);
    }
    return hasher.digest();
  } finally {
    hasher.dispose();
  }
}

const onArrayBuffer = (bytes) =>
  Object.prototype.toString.call(bytes.buffer) === '[object ArrayBuffer]';

// The methods of one loaded engine. `random(n)` returns n fresh random bytes
// (crypto.getRandomValues); `subtle` is Web Crypto's SubtleCrypto where there
// is one (it hashes a whole message off the calling thread).
export function makeInstance(engine, random, subtle) {
  const keyPairOf = ([publicKey, secretKey]) => ({ publicKey, secretKey });

  // Runs fn with the caller's randomness, or with fresh bytes that are wiped
  // afterwards (they are as secret as the key while the signature is made).
  const withRandomness = (given, fn) => {
    if (given !== undefined) return fn(given);
    const fresh = random(RANDOMNESS_BYTES);
    try {
      return fn(fresh);
    } finally {
      fresh.fill(0);
    }
  };

  const checkVerify = (where, signature, message, publicKey) => {
    checkBytes(where, 'signature', signature);
    checkBytes(where, 'message', message);
    checkBytes(where, 'publicKey', publicKey, PUBLIC_KEY_BYTES);
    // A signature of another length is a bad signature, not a wrong argument.
    return signature.length === SIGNATURE_BYTES;
  };

  const instance = {
    ...constants,
    engine: engine.name,
    engineInfo: engine.info,

    keyPairFromSeed(seed) {
      checkBytes('keyPairFromSeed', 'seed', seed, SEED_BYTES);
      return keyPairOf(engine.keyPair(seed));
    },

    generateKeyPair() {
      const seed = random(SEED_BYTES);
      try {
        return keyPairOf(engine.keyPair(seed));
      } finally {
        seed.fill(0);
      }
    },

    sign(message, secretKey, options) {
      checkBytes('sign', 'message', message);
      checkBytes('sign', 'secretKey', secretKey, SECRET_KEY_BYTES);
      const randomness = checkOptions('sign', options);
      return withRandomness(randomness, (r) => engine.sign(message, secretKey, r));
    },

    verify(signature, message, publicKey) {
      if (!checkVerify('verify', signature, message, publicKey)) return false;
      return engine.verify(signature, message, publicKey);
    },

    publicKeyFromSecretKey(secretKey) {
      checkBytes('publicKeyFromSecretKey', 'secretKey', secretKey, SECRET_KEY_BYTES);
      // A secret key ends with its public key (public seed | root). A copy,
      // as a plain Uint8Array: a Buffer's slice() would share the secret
      // key's memory.
      return new Uint8Array(secretKey.subarray(SECRET_KEY_BYTES - PUBLIC_KEY_BYTES));
    },

    // The asynchronous forms. With the native engine they compute on the
    // libuv thread pool; with WebAssembly on the calling thread (run the
    // package in a worker to keep a page responsive). Wrong arguments reject.
    async keyPairFromSeedAsync(seed) {
      checkBytes('keyPairFromSeedAsync', 'seed', seed, SEED_BYTES);
      return keyPairOf(await engine.keyPairAsync(seed));
    },

    async generateKeyPairAsync() {
      // The engine's asynchronous form copies the seed when called.
      const seed = random(SEED_BYTES);
      try {
        return keyPairOf(await engine.keyPairAsync(seed));
      } finally {
        seed.fill(0);
      }
    },

    async signAsync(message, secretKey, options) {
      checkBytes('signAsync', 'message', message);
      checkBytes('signAsync', 'secretKey', secretKey, SECRET_KEY_BYTES);
      const randomness = checkOptions('signAsync', options);
      const r = randomness ?? random(RANDOMNESS_BYTES);
      try {
        return await engine.signAsync(message, secretKey, r);
      } finally {
        if (randomness === undefined) r.fill(0);
      }
    },

    async verifyAsync(signature, message, publicKey) {
      if (!checkVerify('verifyAsync', signature, message, publicKey)) return false;
      return engine.verifyAsync(signature, message, publicKey);
    },

    // Signature files (lib/signature-file.js): a refusal of the file is a
    // result ({ valid: false, reason, message }), never an exception; wrong
    // arguments throw as everywhere else.
    verifySignatureFile(signatureFile, message, publicKey, options) {
      const where = 'verifySignatureFile';
      const file = checkSignatureFile(where, signatureFile);
      checkBytes(where, 'message', message);
      checkBytes(where, 'publicKey', publicKey, PUBLIC_KEY_BYTES);
      const namespace = checkFileOptions(where, options);
      const fields = prepare(engine, file, publicKey, namespace);
      if (fields.refusal) return fields.refusal;
      const signed = signedMessage(fields, sha512Of(engine, message));
      return conclude(fields, engine.verify(fields.signature, signed, publicKey));
    },

    // The same as a promise, and the content may also come in chunks: a
    // Blob, a ReadableStream or an iterable, read once the file has passed
    // the checks that need no content. Everything but a streamed content is
    // read when called. A whole Uint8Array is hashed by Web Crypto where
    // there is one (Node's thread pool; the browser's own), chunks by the
    // engine as they come, in constant memory.
    async verifySignatureFileAsync(signatureFile, message, publicKey, options) {
      const where = 'verifySignatureFileAsync';
      const file = checkSignatureFile(where, signatureFile);
      const content = checkContent(where, message);
      checkBytes(where, 'publicKey', publicKey, PUBLIC_KEY_BYTES);
      const namespace = checkFileOptions(where, options);
      const key = new Uint8Array(publicKey); // a copy, of a Buffer too
      const fields = prepare(engine, file, key, namespace);
      if (fields.refusal) return fields.refusal;
      let hash;
      if (content.bytes && subtle && onArrayBuffer(content.bytes)) {
        hash = new Uint8Array(await subtle.digest('SHA-512', content.bytes));
      } else if (content.bytes) {
        hash = sha512Of(engine, content.bytes);
      } else {
        hash = await sha512OfChunks(engine, where, content);
      }
      return conclude(fields, await engine.verifyAsync(fields.signature,
        signedMessage(fields, hash), key));
    },
  };
  return Object.freeze(instance);
}

// The package's default instance, before and after its engine has loaded:
// every method throws until `ready` has resolved, then forwards to the
// loaded instance. `loading` is the promise of that instance.
export function makeDefault(loading) {
  let loaded = null;
  let failure = null;
  const ready = loading.then(
    (instance) => {
      loaded = instance;
      return instance;
    },
    (error) => {
      failure = error;
      throw error;
    });
  // A failed load is reported where `ready` is awaited, and by every call;
  // an import alone must not end the process with an unhandled rejection.
  ready.catch(() => {});

  const current = (name) => {
    if (loaded !== null) return loaded;
    if (failure !== null) {
      throw new Error(`kelvaris.${name}: the engine failed to load: ${failure.message}`,
        { cause: failure });
    }
    throw new Error(`kelvaris.${name}: not loaded yet; await kelvaris.ready first`);
  };

  const methods = {};
  for (const name of ['keyPairFromSeed', 'generateKeyPair', 'sign', 'verify',
    'publicKeyFromSecretKey', 'keyPairFromSeedAsync', 'generateKeyPairAsync', 'signAsync',
    'verifyAsync', 'verifySignatureFile', 'verifySignatureFileAsync']) {
    methods[name] = name.endsWith('Async')
      ? async (...args) => current(name)[name](...args)
      : (...args) => current(name)[name](...args);
  }
  const instance = Object.defineProperties({}, {
    ready: { value: ready, enumerable: true },
    engine: { get: () => loaded?.engine ?? null, enumerable: true },
    engineInfo: { get: () => loaded?.engineInfo ?? null, enumerable: true },
  });
  Object.assign(instance, constants, methods);
  return { instance: Object.freeze(instance), methods, ready };
}

// Fresh random bytes from a Web Crypto object's getRandomValues.
export function randomFrom(webCrypto) {
  return (n) => webCrypto.getRandomValues(new Uint8Array(n));
}
