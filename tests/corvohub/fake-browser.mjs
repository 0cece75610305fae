#!/usr/bin/env node
// Stands in for the system browser in the sign-in tests: given the authorisation address, it asks the stand-in
// service for it, follows the redirect back to the app's loopback listener and records what the listener answered.
// FAKE_BROWSER_CA: the stand-in's certificate authority; FAKE_BROWSER_LOG: a file that receives one JSON line per
// answer; FAKE_BROWSER_EXTRA: "favicon" (ask for /favicon.ico first), "idle" (open a connection that never sends),
// "stay" (wait before following, so a test can act while the sign-in waits).
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';

const address = process.argv[2];
const extra = (process.env.FAKE_BROWSER_EXTRA ?? '').split(',');
const record = (entry) => { if (process.env.FAKE_BROWSER_LOG) fs.appendFileSync(process.env.FAKE_BROWSER_LOG, JSON.stringify(entry) + '\n'); };

function get(lib, url, options = {}) {
  return new Promise((resolve, reject) => {
    const req = lib.get(url, options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
  });
}

try {
  record({ opened: address });
  const authorize = await get(https, address, { ca: fs.readFileSync(process.env.FAKE_BROWSER_CA) });
  const location = authorize.headers.location;
  if (!location) { record({ authorize: authorize.status, body: authorize.body }); process.exit(0); }
  const back = new URL(location);
  let idle;
  if (extra.includes('idle')) idle = net.connect(Number(back.port), '127.0.0.1');
  if (extra.includes('favicon')) {
    const icon = await get(http, `http://127.0.0.1:${back.port}/favicon.ico`);
    record({ path: '/favicon.ico', status: icon.status, length: icon.headers['content-length'] });
  }
  if (extra.includes('stay')) await new Promise((r) => setTimeout(r, 1500));
  const page = await get(http, location);
  record({ path: back.pathname, status: page.status, type: page.headers['content-type'], body: page.body });
  if (idle) idle.destroy();
} catch (e) {
  record({ failed: String(e.message ?? e) });
}
