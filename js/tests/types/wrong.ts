// Misuses that the declarations must reject: tsc --noEmit fails on each line
// marked "error", and types_test.sh checks that it reports exactly these.
import kelvaris, { load } from 'kelvaris';

async function main(): Promise<void> {
  await kelvaris.ready;
  const pair = kelvaris.generateKeyPair();
  const message = new Uint8Array(3);
  const text: string = kelvaris.verify(new Uint8Array(0), message, pair.publicKey); // error TS2322
  kelvaris.sign('a string', pair.secretKey); // error TS2345
  kelvaris.sign(message, pair.secretKey, { random: new Uint8Array(16) }); // error TS2345
  const sync: Uint8Array = kelvaris.signAsync(message, pair.secretKey); // error TS2740
  await load({ engine: 'gpu' }); // error TS2322
  const comment: string = kelvaris.verifySignatureFile('', message, pair.publicKey).trustedComment; // error TS2339
  const verdict: boolean = kelvaris.verifySignatureFile('', message, pair.publicKey); // error TS2322
  kelvaris.verifySignatureFile('', message, pair.publicKey, { namespace: 5 }); // error TS2322
  kelvaris.verifySignatureFile(new ArrayBuffer(8), message, pair.publicKey); // error TS2345
  await kelvaris.verifySignatureFileAsync('', 'some text', pair.publicKey); // error TS2345
  console.log(text, sync, comment, verdict);
}

main();
