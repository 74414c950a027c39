// A static file server on 127.0.0.1 for the browser test and benchmark:
// fixed files held in memory, and folders served read-only. A request path
// that leaves its folder (.., encoded or not) is refused.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
};

// files: { '/path': string or Uint8Array }; folders: { '/prefix/': dir }.
// Resolves to { url, close }; url ends with '/'.
export async function serve({ files = {}, folders = {} }) {
  const server = http.createServer(async (request, response) => {
    const reply = (status, body, type = 'text/plain; charset=utf-8') => {
      response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      response.end(body);
    };
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      reply(405, 'GET only\n');
      return;
    }
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    } catch {
      reply(400, 'bad path\n');
      return;
    }
    const type = TYPES[path.extname(pathname)] ?? 'application/octet-stream';
    if (Object.hasOwn(files, pathname)) {
      reply(200, files[pathname], type);
      return;
    }
    for (const [prefix, dir] of Object.entries(folders)) {
      if (!pathname.startsWith(prefix)) continue;
      const root = path.resolve(dir);
      const file = path.resolve(root, pathname.slice(prefix.length));
      if (file !== root && !file.startsWith(root + path.sep)) {
        reply(403, 'outside the served folder\n');
        return;
      }
      try {
        reply(200, await readFile(file), type);
      } catch {
        reply(404, 'not found\n');
      }
      return;
    }
    reply(404, 'not found\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}
