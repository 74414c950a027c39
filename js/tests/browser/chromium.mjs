// Headless Chromium driven through the DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ended by NUL on file descriptors
// 3 and 4), so no debugging port is opened. Used by the browser test and by
// the WebAssembly benchmark in Chromium.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// The Chromium program: $KELVARIS_CHROMIUM, else chromium on the PATH.
export function findChromium() {
  const candidates = [process.env.KELVARIS_CHROMIUM, 'chromium', 'chromium-browser']
    .filter(Boolean);
  for (const name of candidates) {
    const found = spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name]);
    if (found.status === 0) return found.stdout.toString().trim();
  }
  return null;
}

// Starts Chromium on an empty profile of its own. Returns { send, on,
// close }: send(method, params, sessionId) resolves to the result of one
// protocol command; on(method, fn) listens to events.
// `wrapper` is a command line to start it under (e.g. taskset -c LIST).
export async function launch(program, { width = 1000, height = 760, wrapper = [] } = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'kelvaris-chromium-'));
  const flags = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--disable-default-apps', '--mute-audio',
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
    '--remote-debugging-pipe', 'about:blank',
  ];
  // The sandbox needs an unprivileged user; as root Chromium refuses to
  // start with it.
  if (process.getuid?.() === 0) flags.unshift('--no-sandbox');
  // In a process group of its own, so that its helper processes can be
  // waited for (and ended) by the group's id when the browser closes.
  const [command, ...args] = [...wrapper, program, ...flags];
  const child = spawn(command, args,
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];

  let nextId = 1;
  const waiting = new Map();
  const listeners = new Map();
  let buffered = '';
  let exited = null;
  fromBrowser.on('data', (chunk) => {
    buffered += chunk.toString();
    let end;
    while ((end = buffered.indexOf('\0')) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (message.id !== undefined && waiting.has(message.id)) {
        const { resolve, reject, method } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(`${method}: ${message.error.message}`));
        else resolve(message.result);
      } else if (message.method) {
        for (const fn of listeners.get(message.method) ?? []) fn(message.params, message.sessionId);
      }
    }
  });
  const failAll = (why) => {
    for (const { reject } of waiting.values()) reject(why);
    waiting.clear();
  };
  child.on('exit', (code, signal) => {
    exited = new Error(`chromium exited (${signal ?? code}): ${stderr.trim().slice(-2000)}`);
    failAll(exited);
  });
  child.on('error', (error) => {
    exited = error;
    failAll(error);
  });

  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    if (exited) {
      reject(exited);
      return;
    }
    const id = nextId++;
    waiting.set(id, { resolve, reject, method });
    toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
  });
  const on = (method, fn) => {
    listeners.set(method, [...(listeners.get(method) ?? []), fn]);
  };
  const close = async () => {
    if (!exited) {
      await Promise.race([
        send('Browser.close').catch(() => {}),
        new Promise((resolve) => { setTimeout(resolve, 5000); }),
      ]);
      if (!exited) child.kill('SIGKILL');
      await new Promise((resolve) => {
        if (exited) resolve();
        else child.on('exit', resolve);
      });
    }
    // Its helper processes outlive the browser briefly, writing to the
    // profile: wait for the group to empty, ending it after 5 s.
    const groupAlive = () => {
      try {
        process.kill(-child.pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    for (let waited = 0; groupAlive() && waited < 5000; waited += 50) {
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    if (groupAlive()) process.kill(-child.pid, 'SIGKILL');
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };

  await send('Browser.getVersion');
  return { send, on, close, stderr: () => stderr };
}

// Opens `url` in a new page and waits for its load event. Returns the
// page's helpers: evaluate(expression) awaits a promise and returns its
// value; screenshot() returns a PNG of the whole page; console() the page's console lines.
export async function openPage(browser, url) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const lines = [];
  browser.on('Runtime.consoleAPICalled', (params, from) => {
    if (from === sessionId) lines.push(params.args.map((a) => a.value ?? a.description).join(' '));
  });
  browser.on('Runtime.exceptionThrown', (params, from) => {
    if (from === sessionId) lines.push(`exception: ${params.exceptionDetails.exception?.description ?? params.exceptionDetails.text}`);
  });
  await browser.send('Runtime.enable', {}, sessionId);
  await browser.send('Page.enable', {}, sessionId);
  const loaded = new Promise((resolve) => {
    browser.on('Page.loadEventFired', (_, from) => { if (from === sessionId) resolve(); });
  });
  const navigation = await browser.send('Page.navigate', { url }, sessionId);
  if (navigation.errorText) throw new Error(`navigating to ${url}: ${navigation.errorText}`);
  await loaded;
  return {
    async evaluate(expression) {
      const { result, exceptionDetails } = await browser.send('Runtime.evaluate',
        { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (exceptionDetails) {
        throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      }
      return result.value;
    },
    // The whole page, however long, not only what the window shows.
    async screenshot() {
      const { cssContentSize: { width, height } } =
        await browser.send('Page.getLayoutMetrics', {}, sessionId);
      const { data } = await browser.send('Page.captureScreenshot', {
        format: 'png', captureBeyondViewport: true,
        clip: { x: 0, y: 0, width: Math.ceil(width), height: Math.ceil(height), scale: 1 },
      }, sessionId);
      return Buffer.from(data, 'base64');
    },
    console: () => lines,
  };
}
