#!/bin/sh
# Checks the package's TypeScript declarations with tsc --noEmit: the typed
# client types/example.ts must compile, and types/wrong.ts must fail with
# exactly the errors its comments name, on their lines (so the check is seen
# to reject what the declarations forbid). Both import 'kelvaris' from the
# package folder of the build, as an installed package.
# Exits 77 (skipped) where tsc is missing (Debian package node-typescript).
# Usage: types_test.sh PACKAGE_DIR TYPES_DIR
set -eu
package=$(cd "$1" && pwd)
types=$(cd "$2" && pwd)
tsc=$(command -v tsc || true)
if [ -z "$tsc" ]; then
    echo "skipped: tsc not found (Debian package node-typescript)"
    exit 77
fi
echo "tsc $("$tsc" --version)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/node_modules"
ln -s "$package" "$work/node_modules/kelvaris"
cp "$types/tsconfig.json" "$work/"
printf '{ "type": "module" }\n' > "$work/package.json"

cp "$types/example.ts" "$types/wrong.ts" "$work/"
# tsc takes a project or files, not both: each file is compiled through a
# tsconfig.json that lists it alone.
check() {  # check FILE: runs tsc on FILE alone, its output in $work/FILE.out
    sed "s|\"compilerOptions\"|\"files\": [\"$1\"], \"compilerOptions\"|" "$types/tsconfig.json" \
        > "$work/tsconfig.json"
    status=0
    (cd "$work" && "$tsc" -p tsconfig.json) > "$work/$1.out" 2>&1 || status=$?
    return $status
}

if ! check example.ts; then
    echo "FAIL: the typed example does not compile:"
    cat "$work/example.ts.out"
    exit 1
fi
echo "example.ts: compiles"

if check wrong.ts; then
    echo "FAIL: wrong.ts compiles: the declarations reject none of its misuses"
    exit 1
fi
# The errors tsc reports, as LINE TSxxxx, against those wrong.ts names.
sed -n 's/^wrong\.ts(\([0-9]*\),[0-9]*): error \(TS[0-9]*\):.*/\1 \2/p' "$work/wrong.ts.out" |
    sort -u > "$work/got"
grep -n '// error TS' "$types/wrong.ts" | sed 's/^\([0-9]*\):.*\/\/ error \(TS[0-9]*\).*/\1 \2/' |
    sort -u > "$work/want"
if ! cmp -s "$work/got" "$work/want"; then
    echo "FAIL: wrong.ts: tsc's errors (LINE CODE) differ from those marked in the file"
    echo "marked:"; cat "$work/want"
    echo "reported:"; cat "$work/got"
    echo "tsc said:"; cat "$work/wrong.ts.out"
    exit 1
fi
echo "wrong.ts: rejected with the $(wc -l < "$work/want") errors it marks"
