// The package's entry point in Node: the native engine where its addon loads
// for this platform, the WebAssembly engine otherwise.
//
// KELVARIS_ENGINE=native or =wasm in the environment, or load({ engine }),
// choose one; a chosen engine that cannot load is an error, not a fallback.
import { webcrypto } from 'node:crypto';
import { readFile } from 'node:fs/promises';

import { makeDefault, makeInstance, randomFrom } from './api.js';
import { nativeEngine } from './native.js';
import { wasmEngine, wasmVariant } from './wasm.js';

export {
  PUBLIC_KEY_BYTES, RANDOMNESS_BYTES, SECRET_KEY_BYTES, SEED_BYTES, SIGNATURE_BYTES,
} from './api.js';

const webCrypto = globalThis.crypto ?? webcrypto;
const random = randomFrom(webCrypto);

async function loadWasm(options, note = '') {
  const { variant, file } = wasmVariant(options.simd);
  let source = options.wasm ?? new URL(`../wasm/${file}`, import.meta.url);
  if (typeof source === 'string' || source instanceof URL) source = await readFile(source);
  return wasmEngine(source, variant, note);
}

async function loadEngine(options) {
  const wanted = options.engine ?? process.env.KELVARIS_ENGINE ?? '';
  switch (wanted) {
    case 'native':
      return nativeEngine();
    case 'wasm':
      return loadWasm(options);
    case '': {
      let engine;
      try {
        engine = nativeEngine();
      } catch (error) {
        return loadWasm(options, ` (no native addon: ${error.message.split('\n')[0]})`);
      }
      return engine;
    }
    default:
      throw new RangeError(`kelvaris.load: engine must be 'native' or 'wasm', not '${wanted}'`);
  }
}

// A new instance of the API with its own engine. Options: engine ('native'
// or 'wasm'), simd (false: the WebAssembly build without SIMD), wasm (a
// WebAssembly.Module, the bytes of one, or a file's path or URL, instead of
// the package's file).
export async function load(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('kelvaris.load: options must be an object');
  }
  return makeInstance(await loadEngine(options), random, webCrypto.subtle);
}

const main = makeDefault(load());
export default main.instance;
export const ready = main.ready;
export const {
  keyPairFromSeed, generateKeyPair, sign, verify, publicKeyFromSecretKey,
  keyPairFromSeedAsync, generateKeyPairAsync, signAsync, verifyAsync,
  verifySignatureFile, verifySignatureFileAsync,
} = main.methods;
