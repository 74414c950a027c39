// A typed client of the package: tsc --noEmit must accept it as it is.
import kelvaris, {
  load, ready, sign, verify, verifySignatureFile, SIGNATURE_BYTES,
  type EngineName, type KeyPair, type Kelvaris, type SignOptions, type SignatureFileResult,
  type SignatureFileRefusal,
} from 'kelvaris';

// A signature file's verdict as a line of text: the comment and the signer
// only where the file checked out.
function describe(result: SignatureFileResult): string {
  if (result.valid) {
    const id: Uint8Array = result.keyId;
    return `good: ${result.trustedComment} (${result.fingerprint}, ${id.length} bytes, ${result.namespace})`;
  }
  const reason: SignatureFileRefusal = result.reason;
  return `refused (${reason}): ${result.message}`;
}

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

  const armor: string = '-----BEGIN KELVARIS FILE SIGNATURE-----\n...';
  console.log(describe(verifySignatureFile(armor, message, pair.publicKey)));
  console.log(describe(k.verifySignatureFile(new Uint8Array(17139), message, pair.publicKey,
    { namespace: 'release@example.org' })));
  const blob = new Blob([message]);
  const streamed: SignatureFileResult[] = await Promise.all([
    k.verifySignatureFileAsync(armor, blob, pair.publicKey),
    k.verifySignatureFileAsync(armor, blob.stream(), pair.publicKey, {}),
    k.verifySignatureFileAsync(armor, [message, message], pair.publicKey),
    k.verifySignatureFileAsync(armor, message, pair.publicKey, { namespace: 'git' }),
  ]);
  console.log(streamed.map(describe).join('\n'));
  return ok && viaNamed && checked && engine !== null && size === signature.length &&
    asyncPair.publicKey.length === wasm.PUBLIC_KEY_BYTES;
}

main().then((ok) => console.log(ok));
