// The WebAssembly engine: the library's portable core compiled to
// WebAssembly (js/wasm/kelvaris_wasm.cpp, and js/wasm/sha2.cpp for the
// hashes of signature files), in two builds of the same code:
// kelvaris-simd.wasm with 128-bit SIMD instructions, several times faster,
// and kelvaris.wasm without, for engines that lack them. Both give the bytes
// of the C library.
//
// The module is a standalone one: besides its memory it needs only a few
// system calls (environment, standard error, exit), which are answered here,
// so it runs unchanged in browsers, workers and Node.

import { PUBLIC_KEY_BYTES, RANDOMNESS_BYTES, SECRET_KEY_BYTES, SEED_BYTES, SIGNATURE_BYTES }
  from './api.js';

// A module of one function returning a v128 constant: valid exactly where
// the engine has 128-bit SIMD.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // types: () -> v128
  0x03, 0x02, 0x01, 0x00, // functions: one of type 0
  0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c, // code: v128.const
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, // 16 zero bytes, end
]);

export function hasSimd() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

const WASI_ERRNO_BADF = 8;

// The imports of the module: nothing of the environment is shared, standard
// error goes to console.error, and an exit (the library's fatal errors) is
// an exception.
function imports(getMemory) {
  let stderr = '';
  const view = () => new DataView(getMemory().buffer);
  return {
    env: {
      emscripten_notify_memory_growth() {},
    },
    wasi_snapshot_preview1: {
      environ_sizes_get(countPtr, sizePtr) {
        view().setUint32(countPtr, 0, true);
        view().setUint32(sizePtr, 0, true);
        return 0;
      },
      environ_get() {
        return 0;
      },
      fd_write(fd, iovs, iovsLength, writtenPtr) {
        const v = view();
        let written = 0;
        for (let i = 0; i < iovsLength; i++) {
          const base = v.getUint32(iovs + 8 * i, true);
          const length = v.getUint32(iovs + 8 * i + 4, true);
          if (fd === 2) {
            stderr += new TextDecoder().decode(new Uint8Array(getMemory().buffer, base, length));
          }
          written += length;
        }
        v.setUint32(writtenPtr, written, true);
        if (stderr.includes('\n')) {
          const lines = stderr.split('\n');
          stderr = lines.pop();
          for (const line of lines) console.error(line);
        }
        return 0;
      },
      fd_close() {
        return WASI_ERRNO_BADF;
      },
      fd_seek() {
        return WASI_ERRNO_BADF;
      },
      proc_exit(code) {
        throw new WebAssembly.RuntimeError(`kelvaris: the WebAssembly module exited (${code})`);
      },
    },
  };
}

// Instantiates `source`: a WebAssembly.Module, or the bytes of one (an
// ArrayBuffer or a view of one).
async function instantiate(source) {
  let memory = null;
  const importObject = imports(() => memory);
  let instance;
  if (source instanceof WebAssembly.Module) {
    instance = await WebAssembly.instantiate(source, importObject);
  } else {
    ({ instance } = await WebAssembly.instantiate(source, importObject));
  }
  memory = instance.exports.memory;
  instance.exports._initialize();
  return instance;
}

// The engine of one instance of the module. `variant` names the build
// ('simd128' or 'baseline') for engineInfo.
export async function wasmEngine(source, variant, note = '') {
  const instance = await instantiate(source);
  const x = instance.exports;
  const bytes = () => new Uint8Array(x.memory.buffer);

  // Runs fn(pointers) with a block of the module's memory holding the given
  // arguments one after the other, then wipes the `secret` ones (and the
  // results the function wrote there) and frees the block. `sizes` are in
  // bytes; args[i] is copied in where given.
  const call = (sizes, args, secret, fn) => {
    let total = 0;
    const at = sizes.map((size) => {
      const offset = total;
      total += (size + 15) & ~15;
      return offset;
    });
    const base = x.malloc(total === 0 ? 1 : total);
    if (base === 0) {
      throw new RangeError(
        `kelvaris: ${total} bytes do not fit into the WebAssembly engine's memory`);
    }
    const pointers = at.map((offset) => base + offset);
    const stack = x.stackSave();
    try {
      const memory = bytes();
      args.forEach((arg, i) => {
        if (arg !== undefined) memory.set(arg, pointers[i]);
      });
      return fn(pointers);
    } catch (error) {
      x.stackRestore(stack);
      throw error;
    } finally {
      const memory = bytes();
      for (const i of secret) memory.fill(0, pointers[i], pointers[i] + sizes[i]);
      x.free(base);
    }
  };
  const copyOut = (pointer, length) => bytes().slice(pointer, pointer + length);

  const keyPair = (seed) =>
    call([PUBLIC_KEY_BYTES, SECRET_KEY_BYTES, SEED_BYTES], [undefined, undefined, seed], [1, 2],
      ([pk, sk, s]) => {
        x.kelvaris_wasm_keypair(pk, sk, s);
        return [copyOut(pk, PUBLIC_KEY_BYTES), copyOut(sk, SECRET_KEY_BYTES)];
      });
  const sign = (message, secretKey, randomness) =>
    call([SIGNATURE_BYTES, SECRET_KEY_BYTES, RANDOMNESS_BYTES, message.length],
      [undefined, secretKey, randomness, message], [1, 2],
      ([sig, sk, r, m]) => {
        x.kelvaris_wasm_sign(sig, m, message.length, sk, r);
        return copyOut(sig, SIGNATURE_BYTES);
      });
  const verify = (signature, message, publicKey) =>
    call([SIGNATURE_BYTES, PUBLIC_KEY_BYTES, message.length], [signature, publicKey, message], [],
      ([sig, pk, m]) => x.kelvaris_wasm_verify(sig, signature.length, m, message.length, pk) === 0);

  const sha256 = (data) =>
    call([32, data.length], [undefined, data], [], ([out, d]) => {
      x.kelvaris_wasm_sha256(out, d, data.length);
      return copyOut(out, 32);
    });
  // An incremental SHA-512 whose state, with a buffer the content passes
  // through a slice at a time, lives in the module's memory: hashing any
  // amount needs no more of it. Its memory is freed by digest or dispose.
  const sha512Hasher = () => {
    let state = x.kelvaris_wasm_sha512_new();
    if (state === 0) {
      throw new RangeError('kelvaris: no memory for a SHA-512 state in the WebAssembly engine');
    }
    const input = x.kelvaris_wasm_sha512_input(state);
    const slice = x.kelvaris_wasm_sha512_input_bytes();
    const live = () => {
      if (state === 0) throw new Error('kelvaris: this SHA-512 state has been used up');
    };
    const dispose = () => {
      if (state !== 0) x.kelvaris_wasm_sha512_free(state);
      state = 0;
    };
    return {
      update(data) {
        live();
        for (let at = 0; at < data.length; at += slice) {
          const part = data.subarray(at, at + slice);
          bytes().set(part, input);
          x.kelvaris_wasm_sha512_update(state, part.length);
        }
      },
      digest() {
        live();
        x.kelvaris_wasm_sha512_final(state, input);
        const hash = copyOut(input, 64);
        dispose();
        return hash;
      },
      dispose,
    };
  };

  const backendName = () => {
    const at = x.kelvaris_wasm_backend();
    const end = bytes().indexOf(0, at);
    return new TextDecoder().decode(bytes().subarray(at, end));
  };

  return {
    name: 'wasm',
    info: `wasm ${variant}${note}; backend ${backendName()}`,
    keyPair,
    sign,
    verify,
    keyPairAsync: async (seed) => keyPair(seed),
    signAsync: async (message, secretKey, randomness) => sign(message, secretKey, randomness),
    verifyAsync: async (signature, message, publicKey) => verify(signature, message, publicKey),
    sha256,
    sha512Hasher,
  };
}

// The file of the build to load: SIMD where the engine has it, unless
// `simd` says otherwise.
export function wasmVariant(simd) {
  const useSimd = simd ?? hasSimd();
  return useSimd
    ? { variant: 'simd128', file: 'kelvaris-simd.wasm' }
    : { variant: 'baseline', file: 'kelvaris.wasm' };
}
