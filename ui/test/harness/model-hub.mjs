// A loopback stand-in for the model hub, as the speech-model store meets it: HEAD or GET of
// "/<repo>/resolve/<revision>/<file>" answers 302 with the linked ETag (SHA-256) and size of a large file;
// "/cdn/<file>" serves the bytes in small paced chunks, so a download is seen making progress. With `holdAfter`
// the body slows to a trickle after that many bytes until release() (fast enough not to count as stalled), so a
// test sees the download under way however slow the machine is.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

export async function startModelHub(file, { chunk = 16 * 1024, pauseMs = 15, holdAfter = null } = {}) {
  const body = readFileSync(file);
  const sha256 = createHash('sha256').update(body).digest('hex');
  const requests = [];
  const timers = new Set();
  let held = holdAfter !== null;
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
      const trickle = held && at >= holdAfter;
      const piece = trickle ? 16 * 1024 : chunk;  // far above the low-speed limit even with late timers
      res.write(body.subarray(at, at + piece));
      at += piece;
      const timer = setTimeout(() => {
        timers.delete(timer);
        next();
      }, trickle ? 1000 : pauseMs);
      timers.add(timer);
    };
    next();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    size: body.length,
    requests,
    // Every body runs on at its pace again.
    release() {
      held = false;
    },
    close() {
      for (const timer of timers) clearTimeout(timer);
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}
