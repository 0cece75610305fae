#!/usr/bin/env node
// A loopback peer for the HTTP client's fault table: one https listener ("main") with a path for every fault,
// a second https origin ("other") and a plain http one ("plain") that only record what reaches them, and three
// https listeners whose certificates the client must refuse ("expired", "wronghost", "untrusted").
// Every request is appended to LOG as one JSON line {listener, method, path, headers, body}.
//
//   node http_peer.mjs DIR LOG PORTFILE
// DIR holds the PEM files: good.pem/key (127.0.0.1, from the tests' CA), expired.pem/key, wronghost.pem/key and
// untrusted.pem/key (another CA). PORTFILE receives {"main":N,"other":N,...} once every listener is up.
//
// Paths of "main": /ok, /stall (never answers), /drip (a byte every 300 ms of a stated 1000), /big?n=N (stated
// length), /chunked?n=N (no length), /short (states 100, sends 50 and hangs up), /redirect?status=S&to=URL,
// /unread?after=N (reads N bytes of the request body, then stops reading and never answers),
// /drip-above?bytes=B&every=MS (states 100 pieces of B bytes and sends one every MS ms, the first at once; when
// the connection closes it logs {listener, path, drips}: how many pieces went out).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [dir, logFile, portFile] = process.argv.slice(2);
const pem = (name) => ({ cert: fs.readFileSync(`${dir}/${name}.pem`), key: fs.readFileSync(`${dir}/${name}.key`) });

function record(listener, req, body) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  fs.appendFileSync(logFile, JSON.stringify({ listener, method: req.method, path: req.url, headers, body }) + '\n');
}

// Takes `after` bytes of the request body, then reads no more: the client's body waits in the socket's queues.
function unread(req, after) {
  let read = 0;
  req.on('data', (c) => {
    read += c.length;
    if (read >= after) req.pause();
  });
}

// Reads the whole request body, logs the request, then answers.
function handler(listener, answer) {
  return (req, res) => {
    if (req.url.startsWith('/unread')) {
      return unread(req, Number(new URL(req.url, 'https://127.0.0.1').searchParams.get('after') ?? 0));
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      record(listener, req, Buffer.concat(chunks).toString('utf8'));
      answer(req, res);
    });
  };
}

const timers = new Set();
function main(req, res) {
  const url = new URL(req.url, 'https://127.0.0.1');
  const n = Number(url.searchParams.get('n') ?? 0);
  switch (url.pathname) {
    case '/ok':
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 5 });
      return res.end('hello');
    case '/stall':
      return;  // the status never comes
    case '/drip': {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 1000 });
      let sent = 0;
      const timer = setInterval(() => {
        if (res.destroyed || sent >= 1000) { clearInterval(timer); timers.delete(timer); return; }
        res.write('x');
        sent += 1;
      }, 300);
      timers.add(timer);
      return;
    }
    case '/drip-above': {
      const bytes = Number(url.searchParams.get('bytes'));
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': bytes * 100 });
      let drips = 0;
      const drip = () => {
        if (res.destroyed || drips >= 100) return;
        res.write(Buffer.alloc(bytes, 'd'));
        drips += 1;
      };
      drip();
      const timer = setInterval(drip, Number(url.searchParams.get('every')));
      timers.add(timer);
      res.on('close', () => {
        clearInterval(timer);
        timers.delete(timer);
        fs.appendFileSync(logFile, JSON.stringify({ listener: 'main', path: req.url, drips }) + '\n');
      });
      return;
    }
    case '/big':
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': n });
      return res.end(Buffer.alloc(n, 'b'));
    case '/chunked':
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      for (let at = 0; at < n; at += 1024) res.write(Buffer.alloc(Math.min(1024, n - at), 'c'));
      return res.end();
    case '/short':
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 100 });
      res.write(Buffer.alloc(50, 's'));
      return setTimeout(() => res.socket.destroy(), 100);
    case '/redirect':
      res.writeHead(Number(url.searchParams.get('status') ?? 302),
        { Location: url.searchParams.get('to'), 'Content-Length': 0 });
      return res.end();
    default:
      res.writeHead(404, { 'Content-Length': 0 });
      return res.end();
  }
}

function caught(req, res) {
  res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 6 });
  res.end('caught');
}

const servers = {
  main: https.createServer(pem('good'), handler('main', main)),
  other: https.createServer(pem('good'), handler('other', caught)),
  plain: http.createServer(handler('plain', caught)),
  expired: https.createServer(pem('expired'), handler('expired', caught)),
  wronghost: https.createServer(pem('wronghost'), handler('wronghost', caught)),
  untrusted: https.createServer(pem('untrusted'), handler('untrusted', caught)),
};

const ports = {};
await Promise.all(Object.entries(servers).map(([name, server]) => new Promise((done) => {
  server.listen(0, '127.0.0.1', () => { ports[name] = server.address().port; done(); });
})));
fs.writeFileSync(portFile + '.tmp', JSON.stringify(ports));
fs.renameSync(portFile + '.tmp', portFile);
process.on('SIGTERM', () => process.exit(0));
