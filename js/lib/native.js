// The native engine: the Node-API addon (js/native/addon.c), built for one
// platform and kept in native/PLATFORM-ARCH/kelvaris.node. It has the
// library's hardware AES backends, and its asynchronous forms compute on the
// libuv thread pool. Its hashes (for signature files) are Node's, from
// OpenSSL.
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export function addonPath() {
  return `../native/${process.platform}-${process.arch}/kelvaris.node`;
}

// The engine, or an exception saying why the addon cannot be loaded.
export function nativeEngine() {
  const addon = require(addonPath());
  return {
    name: 'native',
    info: `native ${process.platform}-${process.arch}; backend ${addon.backend}`,
    keyPair: addon.keyPair,
    sign: addon.sign,
    verify: addon.verify,
    keyPairAsync: addon.keyPairAsync,
    signAsync: addon.signAsync,
    verifyAsync: addon.verifyAsync,
    sha256: (bytes) => new Uint8Array(createHash('sha256').update(bytes).digest()),
    sha512Hasher() {
      const hash = createHash('sha512');
      return {
        update: (bytes) => {
          hash.update(bytes);
        },
        digest: () => new Uint8Array(hash.digest()),
        dispose() {},
      };
    },
  };
}
