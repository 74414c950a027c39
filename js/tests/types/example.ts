// A typed client of the package: tsc --noEmit must accept it as it is.
import kelvaris, {
  load, ready, sign, verify, SIGNATURE_BYTES,
  type EngineName, type KeyPair, type Kelvaris, type SignOptions,
} from 'kelvaris';

async function main(): Promise<boolean> {
  const k: Kelvaris = await kelvaris.ready;
  const engine: EngineName | null = k.engine;
  const pair: KeyPair = k.generateKeyPair();
  const seeded: KeyPair = k.keyPairFromSeed(new Uint8Array(48));
  const options: SignOptions = { randomness: new Uint8Array(16) };
  const message = new TextEncoder().encode('typed');
  const signature: Uint8Array = k.sign(message, pair.secretKey, options);
  const size: 17088 = SIGNATURE_BYTES;
  const ok: boolean = k.verify(signature, message, pair.publicKey);
  const publicKey: Uint8Array = k.publicKeyFromSecretKey(seeded.secretKey);

  await ready;
  const viaNamed: boolean = verify(sign(message, pair.secretKey), message, publicKey);
  const wasm: Kelvaris = await load({ engine: 'wasm', simd: false });
  const later: Uint8Array = await wasm.signAsync(message, pair.secretKey);
  const checked: boolean = await wasm.verifyAsync(later, message, pair.publicKey);
  const asyncPair: KeyPair = await wasm.generateKeyPairAsync();
  return ok && viaNamed && checked && engine !== null && size === signature.length &&
    asyncPair.publicKey.length === wasm.PUBLIC_KEY_BYTES;
}

main().then((ok) => console.log(ok));
