// Types of the package `kelvaris`: KELVARIS signatures for Node and browsers.
// Every byte string is a Uint8Array (a Node Buffer is one too).

/** A key pair: the public key (32 bytes) and the secret key (64 bytes). */
export interface KeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

export interface SignOptions {
  /**
   * The 16 random bytes of this signature. Omitted, fresh ones are drawn
   * from crypto.getRandomValues; fixed ones make a deterministic signature.
   */
  randomness?: Uint8Array;
}

/** 'native': the Node-API addon (Node only); 'wasm': WebAssembly. */
export type EngineName = 'native' | 'wasm';

export interface LoadOptions {
  /** The engine to load; by default native in Node where the addon loads, else wasm. */
  engine?: EngineName;
  /** false: the WebAssembly build without SIMD even where the engine has SIMD. */
  simd?: boolean;
  /** The WebAssembly module to use instead of the package's file: a module, its bytes, or a URL (a path in Node). */
  wasm?: WebAssembly.Module | ArrayBuffer | ArrayBufferView | URL | string;
}

/** The API of one loaded engine. */
export interface Kelvaris {
  readonly PUBLIC_KEY_BYTES: 32;
  readonly SECRET_KEY_BYTES: 64;
  readonly SIGNATURE_BYTES: 17088;
  readonly SEED_BYTES: 48;
  readonly RANDOMNESS_BYTES: 16;

  /** The engine in use; null on the default instance until it has loaded. */
  readonly engine: EngineName | null;
  /** The engine and its build, e.g. "native linux-x64" or "wasm simd128". */
  readonly engineInfo: string | null;

  /** A new key pair from a seed drawn from crypto.getRandomValues. */
  generateKeyPair(): KeyPair;
  /** The key pair of a 48-byte seed. RangeError for another length. */
  keyPairFromSeed(seed: Uint8Array): KeyPair;
  /** The 17088-byte signature of message. RangeError unless secretKey has 64 bytes. */
  sign(message: Uint8Array, secretKey: Uint8Array, options?: SignOptions): Uint8Array;
  /**
   * Whether signature is a valid signature of message under publicKey. A bad
   * signature (of any length) gives false; TypeError for arguments that are
   * not Uint8Arrays, RangeError unless publicKey has 32 bytes.
   */
  verify(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean;
  /** The public key held in a 64-byte secret key (its last 32 bytes). */
  publicKeyFromSecretKey(secretKey: Uint8Array): Uint8Array;

  /** The asynchronous forms: on the libuv thread pool with the native engine. */
  generateKeyPairAsync(): Promise<KeyPair>;
  keyPairFromSeedAsync(seed: Uint8Array): Promise<KeyPair>;
  signAsync(message: Uint8Array, secretKey: Uint8Array, options?: SignOptions): Promise<Uint8Array>;
  verifyAsync(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): Promise<boolean>;
}

/** The default instance: its methods throw until `ready` has resolved. */
export interface DefaultKelvaris extends Kelvaris {
  /** Resolves to the loaded instance; rejects when no engine loads. */
  readonly ready: Promise<Kelvaris>;
}

declare const kelvaris: DefaultKelvaris;
export default kelvaris;

export const ready: Promise<Kelvaris>;
/** A new, independent instance with its own engine. */
export function load(options?: LoadOptions): Promise<Kelvaris>;

export const PUBLIC_KEY_BYTES: 32;
export const SECRET_KEY_BYTES: 64;
export const SIGNATURE_BYTES: 17088;
export const SEED_BYTES: 48;
export const RANDOMNESS_BYTES: 16;

export function generateKeyPair(): KeyPair;
export function keyPairFromSeed(seed: Uint8Array): KeyPair;
export function sign(message: Uint8Array, secretKey: Uint8Array, options?: SignOptions): Uint8Array;
export function verify(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean;
export function publicKeyFromSecretKey(secretKey: Uint8Array): Uint8Array;
export function generateKeyPairAsync(): Promise<KeyPair>;
export function keyPairFromSeedAsync(seed: Uint8Array): Promise<KeyPair>;
export function signAsync(message: Uint8Array, secretKey: Uint8Array, options?: SignOptions): Promise<Uint8Array>;
export function verifyAsync(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): Promise<boolean>;
