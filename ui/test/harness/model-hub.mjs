// A loopback stand-in for the model hub, as the speech-model store meets it: HEAD or GET of
// "/<repo>/resolve/<revision>/<file>" answers 302 with the linked ETag (SHA-256) and size of a large file;
// "/cdn/<file>" serves the bytes in small paced chunks, so a download is seen making progress.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

export async function startModelHub(file, { chunk = 16 * 1024, pauseMs = 15 } = {}) {
  const body = readFileSync(file);
  const sha256 = createHash('sha256').update(body).digest('hex');
  const requests = [];
  const timers = new Set();
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push(`${req.method} ${path}`);
    if (path.includes('/resolve/')) {
      res.writeHead(302, {
        Location: `/cdn/${path.slice(path.lastIndexOf('/') + 1)}`,
        'X-Linked-Etag': `"${sha256}"`,
        'X-Linked-Size': String(body.length),
        'Content-Length': 0,
      });
      res.end();
      return;
    }
    if (req.method !== 'GET' || !path.startsWith('/cdn/')) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' });
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= body.length) {
        res.end();
        return;
      }
      res.write(body.subarray(at, at + chunk));
      at += chunk;
      const timer = setTimeout(() => {
        timers.delete(timer);
        next();
      }, pauseMs);
      timers.add(timer);
    };
    next();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    size: body.length,
    requests,
    close() {
      for (const timer of timers) clearTimeout(timer);
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}
