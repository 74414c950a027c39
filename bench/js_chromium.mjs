// Runs a benchmark page in headless Chromium for the JavaScript benchmarks
// (js_bench.mjs, js_file_bench.mjs): the page is served from 127.0.0.1 with
// the package folder at /pkg/, sets window.results to a promise of its
// figures (or of { error }), and runs on the cores
// $KELVARIS_BENCH_BROWSER_CPUS where bench/run_js sets them.
import path from 'node:path';

const browserTools = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'js',
  'tests', 'browser');

// Resolves to { product, value }: the browser's version and what
// window.results resolved to; rejects when there is no Chromium or the page
// reports an error. `files` and `folders` are served besides /bench.html.
export async function inChromium(page, { packageDir, files = {}, folders = {} }) {
  const { findChromium, launch, openPage } = await import(path.join(browserTools, 'chromium.mjs'));
  const { serve } = await import(path.join(browserTools, 'server.mjs'));
  const chromium = findChromium();
  if (!chromium) throw new Error('chromium not found (Debian package chromium)');
  const server = await serve({
    files: { '/bench.html': page, ...files },
    folders: { '/pkg/': packageDir, ...folders },
  });
  const cpus = process.env.KELVARIS_BENCH_BROWSER_CPUS;
  let browser = null;
  try {
    browser = await launch(chromium, { wrapper: cpus ? ['taskset', '-c', cpus] : [] });
    const { product } = await browser.send('Browser.getVersion');
    const tab = await openPage(browser, `${server.url}bench.html`);
    const value = await tab.evaluate('window.results');
    if (value.error) throw new Error(value.error);
    return { product, value };
  } finally {
    await browser?.close();
    await server.close();
  }
}
