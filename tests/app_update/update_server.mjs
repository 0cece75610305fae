// A loopback stand-in for the update server, over TLS. Its behaviour is a table in a JSON file, read again on
// every request so a test can change it between checks:
//   { "/path": { "status": 200, "body": "...", "file": "/abs/path", "repeat": N, "location": "...",
//                "delayMs": N, "stall": true, "dripMs": N, "headers": {...} } }
// "stall" sends the headers and the first bytes, then nothing more; "dripMs" sends one byte of the body every N ms. Every request is logged as one JSON line.
// Usage: node update_server.mjs CERT KEY ROUTES LOG PORTFILE
import https from 'node:https';
import fs from 'node:fs';

const [certFile, keyFile, routesFile, logFile, portFile] = process.argv.slice(2);

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, 'https://stand-in');
  fs.appendFileSync(logFile, JSON.stringify({ method: req.method, path: url.pathname, query: url.search,
    agent: req.headers['user-agent'] || '' }) + '\n');
  let routes = {};
  try { routes = JSON.parse(fs.readFileSync(routesFile, 'utf8')); } catch { /* no table yet: all 404 */ }
  const route = routes[url.pathname];
  if (!route) { res.writeHead(404, { 'content-length': 9 }); res.end('not found'); return; }
  const answer = () => {
    const status = route.status ?? 200;
    const headers = { ...(route.headers || {}) };
    if (route.location) headers.location = route.location;
    let body = Buffer.alloc(0);
    if (route.file) body = fs.readFileSync(route.file);
    else if (route.repeat) body = Buffer.alloc(route.repeat, 'a');
    else if (route.body !== undefined) body = Buffer.from(route.body);
    if (status === 204) { res.writeHead(204, headers); res.end(); return; }
    if (route.dripMs) {
      res.writeHead(status, { ...headers, 'content-length': body.length });
      let sent = 0;
      const timer = setInterval(() => {
        if (res.destroyed || sent >= body.length) { clearInterval(timer); if (!res.destroyed) res.end(); return; }
        res.write(body.subarray(sent, sent + 1));
        sent += 1;
      }, route.dripMs);
      return;
    }
    if (route.stall) {
      res.writeHead(status, { ...headers, 'content-length': body.length + 4096 });
      res.write(body.subarray(0, Math.min(body.length, 64)));
      return;  // the rest never comes
    }
    res.writeHead(status, { ...headers, 'content-length': body.length });
    res.end(body);
  };
  if (route.delayMs) setTimeout(answer, route.delayMs); else answer();
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
