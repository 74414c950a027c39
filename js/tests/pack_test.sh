#!/bin/sh
# Packs the package folder of the build with `npm pack` and installs the
# tarball into a fresh folder the way a user does, offline: npm is pointed
# at an address where no registry answers, so the install must need nothing
# but the tarball. A smoke test then signs and verifies there with each
# engine the tarball has, importing 'kelvaris' from that folder's
# node_modules.
# Exits 77 (skipped) where npm is missing.
# Usage: pack_test.sh PACKAGE_DIR NATIVE (1: the tarball must hold the addon)
set -eu
package=$(cd "$1" && pwd)
native=$2
if ! command -v npm >/dev/null 2>&1; then
    echo "skipped: npm not found (it comes with Node.js: Debian package nodejs or npm)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_cache="$work/npm-cache" npm_config_userconfig="$work/npmrc"
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
# Port 9 of the loopback address: nothing listens, so any registry request
# fails at once instead of reaching a registry.
export npm_config_registry=http://127.0.0.1:9/

mkdir "$work/dist"
(cd "$work" && npm pack --silent --ignore-scripts --pack-destination "$work/dist" "$package") \
    > "$work/pack.out"
set -- "$work"/dist/kelvaris-*.tgz
[ -f "$1" ] || { echo "FAIL: npm pack made no tarball:"; cat "$work/pack.out"; exit 1; }
tarball=$1
echo "packed $(basename "$tarball") ($(wc -c < "$tarball") bytes)"

# The tarball holds the package and nothing else.
tar -tzf "$tarball" | sort > "$work/listing"
platform=$(node -p "process.platform + '-' + process.arch")
{
    echo package/README.md
    echo package/index.d.ts
    for f in api browser key-algorithm native node signature-file wasm; do echo "package/lib/$f.js"; done
    [ "$native" = 1 ] && echo "package/native/$platform/kelvaris.node"
    echo package/package.json
    echo package/wasm/kelvaris-simd.wasm
    echo package/wasm/kelvaris.wasm
} | sort > "$work/expected"
if ! cmp -s "$work/listing" "$work/expected"; then
    echo "FAIL: the tarball's files differ from the package's:"
    diff "$work/expected" "$work/listing" || true
    exit 1
fi

mkdir "$work/app"
cat > "$work/app/package.json" <<'JSON'
{ "name": "kelvaris-smoke", "version": "1.0.0", "private": true, "type": "module" }
JSON
cat > "$work/app/smoke.mjs" <<'JS'
import kelvaris, { load } from 'kelvaris';

const where = import.meta.resolve('kelvaris');
await kelvaris.ready;
const message = new TextEncoder().encode('installed from the tarball');
const engines = [kelvaris, ...(kelvaris.engine === 'native' ? [await load({ engine: 'wasm' })] : [])];
for (const k of engines) {
  const { publicKey, secretKey } = k.generateKeyPair();
  const signature = k.sign(message, secretKey);
  const flipped = signature.slice();
  flipped[1] ^= 1;
  if (!k.verify(signature, message, publicKey) || k.verify(flipped, message, publicKey)) {
    throw new Error(`${k.engineInfo}: sign and verify disagree`);
  }
  console.log(`${k.engineInfo}: signs and verifies`);
}
console.log(`resolved ${where}`);
JS
(cd "$work/app" && npm install --offline --ignore-scripts --no-audit --no-fund "$tarball") \
    > "$work/install.out" 2>&1 || {
    echo "FAIL: npm install of the tarball failed:"; cat "$work/install.out"; exit 1; }
echo "installed into a fresh folder, offline"

(cd "$work/app" && node smoke.mjs) > "$work/smoke.out" 2>&1 || {
    echo "FAIL: the smoke test failed:"; cat "$work/smoke.out"; exit 1; }
cat "$work/smoke.out"
grep -q "^resolved file://$work/app/node_modules/kelvaris/" "$work/smoke.out" || {
    echo "FAIL: 'kelvaris' did not resolve into the fresh folder"; exit 1; }
if [ "$native" = 1 ]; then
    grep -q '^native ' "$work/smoke.out" || {
        echo "FAIL: the installed package did not load its native addon"; exit 1; }
fi
grep -q '^wasm ' "$work/smoke.out" || {
    echo "FAIL: the installed package did not run its WebAssembly engine"; exit 1; }
echo "smoke test passed"
