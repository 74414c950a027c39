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

export interface SignatureFileOptions {
  /** The namespace the signature must have been made for; 'file' when omitted. */
  namespace?: string;
}

/** Why a signature file was refused: the steps of the format's verification. */
export type SignatureFileRefusal =
  | 'not_this_form'    // neither armor text nor the binary form
  | 'wrong_kind'       // a signature of the earlier format (raw or "KELVARIS SIGNATURE"), a key file
  | 'unknown_version'  // a format version this package does not read
  | 'damaged'          // broken armor, a field outside its rules, cut short, bytes after the signature
  | 'wrong_key'        // signed by another key (the message names both fingerprints)
  | 'wrong_namespace'  // signed for another namespace (the message names both)
  | 'bad_signature';   // the content, the trusted comment or the signature was changed

/** A good signature file: what its signer vouched for. */
export interface ValidSignatureFile {
  valid: true;
  /** The trusted comment, covered by the signature. */
  trustedComment: string;
  /** The namespace it was signed for (the one asked for). */
  namespace: string;
  /** The signer's key id: the SHA-256 of its SubjectPublicKeyInfo (32 bytes). */
  keyId: Uint8Array;
  /** The key id as `kelvaris fingerprint` prints it: "SHA256:" and unpadded base64. */
  fingerprint: string;
}

/** A refused signature file. Nothing in it is vouched for. */
export interface InvalidSignatureFile {
  valid: false;
  reason: SignatureFileRefusal;
  /** The refusal as a sentence, e.g. "signed by another key: the signature names SHA256:..., the key given is SHA256:...". */
  message: string;
}

/** Check `valid` before using anything else: a refused file is a result too. */
export type SignatureFileResult = ValidSignatureFile | InvalidSignatureFile;

/**
 * Content for verifySignatureFileAsync: whole, or in chunks (a Blob or File,
 * a ReadableStream, a Node stream, any iterable of Uint8Arrays).
 */
export type SignatureFileContent =
  | Uint8Array
  | Blob
  | ReadableStream<Uint8Array>
  | AsyncIterable<Uint8Array>
  | Iterable<Uint8Array>;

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
  /**
   * Checks a signature file (armor text, or the binary form as bytes) of
   * message by publicKey for the namespace asked for. A file that does not
   * check out is a result with valid false and the reason, never an
   * exception; TypeError and RangeError for wrong arguments.
   */
  verifySignatureFile(signatureFile: string | Uint8Array, message: Uint8Array,
    publicKey: Uint8Array, options?: SignatureFileOptions): SignatureFileResult;

  /** The asynchronous forms: on the libuv thread pool with the native engine. */
  generateKeyPairAsync(): Promise<KeyPair>;
  keyPairFromSeedAsync(seed: Uint8Array): Promise<KeyPair>;
  signAsync(message: Uint8Array, secretKey: Uint8Array, options?: SignOptions): Promise<Uint8Array>;
  verifyAsync(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): Promise<boolean>;
  /** verifySignatureFile as a promise; the content may come in chunks, read once, in constant memory. */
  verifySignatureFileAsync(signatureFile: string | Uint8Array, message: SignatureFileContent,
    publicKey: Uint8Array, options?: SignatureFileOptions): Promise<SignatureFileResult>;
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
export function verifySignatureFile(signatureFile: string | Uint8Array, message: Uint8Array,
  publicKey: Uint8Array, options?: SignatureFileOptions): SignatureFileResult;
export function verifySignatureFileAsync(signatureFile: string | Uint8Array,
  message: SignatureFileContent, publicKey: Uint8Array,
  options?: SignatureFileOptions): Promise<SignatureFileResult>;
