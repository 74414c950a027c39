// The package's entry point in browsers, workers and other JavaScript
// engines without Node's modules: the WebAssembly engine alone.
//
// The module file is fetched from beside this package (the URLs below are
// written out so that bundlers find and copy both files); load({ wasm })
// takes a WebAssembly.Module, the bytes of one, or a URL instead.
import { makeDefault, makeInstance, randomFrom } from './api.js';
import { wasmEngine, wasmVariant } from './wasm.js';

export {
  PUBLIC_KEY_BYTES, RANDOMNESS_BYTES, SECRET_KEY_BYTES, SEED_BYTES, SIGNATURE_BYTES,
} from './api.js';

const random = randomFrom(globalThis.crypto);

async function fetchBytes(url) {
  const response = await fetch(url);
  if (!response.ok) {
    throw new Error(`kelvaris: fetching ${url} failed: ${response.status} ${response.statusText}`);
  }
  return response.arrayBuffer();
}

export async function load(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('kelvaris.load: options must be an object');
  }
  if (options.engine !== undefined && options.engine !== 'wasm') {
    throw new RangeError(
      `kelvaris.load: engine must be 'wasm' outside Node, not '${options.engine}'`);
  }
  const { variant } = wasmVariant(options.simd);
  const url = variant === 'simd128'
    ? new URL('../wasm/kelvaris-simd.wasm', import.meta.url)
    : new URL('../wasm/kelvaris.wasm', import.meta.url);
  let source = options.wasm ?? url;
  if (typeof source === 'string' || source instanceof URL) source = await fetchBytes(source);
  return makeInstance(await wasmEngine(source, variant), random, globalThis.crypto?.subtle);
}

const main = makeDefault(load());
export default main.instance;
export const ready = main.ready;
export const {
  keyPairFromSeed, generateKeyPair, sign, verify, publicKeyFromSecretKey,
  keyPairFromSeedAsync, generateKeyPairAsync, signAsync, verifyAsync,
  verifySignatureFile, verifySignatureFileAsync,
} = main.methods;
