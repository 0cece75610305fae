#!/usr/bin/env node
// A loopback stand-in for the online service, for the client's tests. It speaks the endpoints the client uses:
// the authorisation page (single-use codes bound to the S256 challenge and the redirect address), the token
// endpoint (code exchange, refresh with rotation, expiring access tokens), revocation and the account endpoint.
// Any endpoint can be given scripted answers (status, body, headers, a delay before the status line, a stall
// after the headers). Every request is logged with its headers in arrival order and its raw body.
//
//   node standin.mjs --cert CERT --key KEY --port-file FILE   writes the port once it listens on 127.0.0.1
//
// Control (not logged): POST /_test/config {accessTtl, user, workspaces, workspace, authorize},
// POST /_test/script {path, answers:[{status, body, repeat, headers, delayMs, stallMs}]}, GET /_test/log,
// POST /_test/clear, POST /_test/mint {ttl} -> a fresh token pair.
import https from 'node:https';
import crypto from 'node:crypto';
import fs from 'node:fs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));

const state = {
  accessTtl: 3600,
  user: { name: 'Ada Host', email: 'ada@example.org' },
  workspaces: [
    { id: 'ws-1', slug: 'studio-one', name: 'Studio One', role: 'owner', can_podcast: true },
    { id: 'ws-2', slug: 'side-two', name: 'Side Two', role: 'member', can_podcast: false },
  ],
  workspace: null,
  authorize: {},  // {error, state: "upper" | "wrong" | "drop", code: "drop"}
};
const codes = new Map();     // code -> {challenge, redirectUri, clientId, used}
const access = new Map();    // access token -> expiry (ms)
const refresh = new Set();   // valid refresh tokens
const scripts = new Map();   // path -> queue of scripted answers
let log = [];

const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const token = (prefix) => prefix + '_' + b64url(crypto.randomBytes(18));

function mint(ttl) {
  const pair = { access_token: token('at'), refresh_token: token('rt'), expires_in: ttl ?? state.accessTtl };
  access.set(pair.access_token, Date.now() + pair.expires_in * 1000);
  refresh.add(pair.refresh_token);
  return pair;
}

function json(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function scripted(res, answer) {
  const body = answer.repeat ? answer.repeat.repeat(answer.count ?? 1) : (answer.body ?? '');
  const send = () => {
    const headers = { 'Content-Type': 'application/json', ...(answer.headers ?? {}) };
    if (answer.stallMs !== undefined) {
      res.writeHead(answer.status ?? 200, headers);
      res.flushHeaders();
      res.write(body.slice(0, 1));
      if (answer.stallMs >= 0) setTimeout(() => res.end(body.slice(1)), answer.stallMs);
      return;
    }
    const bytes = answer.base64 ? Buffer.from(answer.base64, 'base64') : Buffer.from(body);
    res.writeHead(answer.status ?? 200, { ...headers, 'Content-Length': bytes.length });
    res.end(bytes);
  };
  if (answer.delayMs) setTimeout(send, answer.delayMs); else send();
}

function bearer(req) {
  const value = req.headers['authorization'] ?? '';
  const t = value.startsWith('Bearer ') ? value.slice(7) : '';
  const expiry = access.get(t);
  return expiry !== undefined && expiry > Date.now();
}

function handle(req, res, url, body) {
  const form = new URLSearchParams(body);
  switch (url.pathname) {
    case '/oauth/authorize': {
      const q = url.searchParams;
      const redirect = q.get('redirect_uri') ?? '';
      if (q.get('response_type') !== 'code' || q.get('client_id') !== 'corvocast-mac' ||
          q.get('code_challenge_method') !== 'S256' || !/^http:\/\/127\.0\.0\.1:\d+\//.test(redirect))
        return json(res, 400, { error: 'invalid_request' });
      const code = token('code');
      codes.set(code, { challenge: q.get('code_challenge'), redirectUri: redirect, clientId: q.get('client_id'), used: false });
      const back = new URL(redirect);
      const a = state.authorize;
      let st = q.get('state');
      if (a.state === 'upper') st = st.toUpperCase() === st ? st.toLowerCase() : st.toUpperCase();
      if (a.state === 'wrong') st = 'not-the-state';
      if (a.error) back.searchParams.set('error', a.error);
      else if (a.code !== 'drop') back.searchParams.set('code', code);
      if (a.state !== 'drop') back.searchParams.set('state', st);
      res.writeHead(302, { Location: back.toString(), 'Content-Length': 0 });
      return res.end();
    }
    case '/oauth/token': {
      if (form.get('grant_type') === 'authorization_code') {
        const entry = codes.get(form.get('code'));
        if (!entry || entry.used || entry.redirectUri !== form.get('redirect_uri') || entry.clientId !== form.get('client_id'))
          return json(res, 400, { error: 'invalid_grant' });
        const challenge = b64url(crypto.createHash('sha256').update(form.get('code_verifier') ?? '').digest());
        if (challenge !== entry.challenge) return json(res, 400, { error: 'invalid_grant' });
        entry.used = true;
        return json(res, 200, mint());
      }
      if (form.get('grant_type') === 'refresh_token') {
        const old = form.get('refresh_token');
        if (!refresh.has(old)) return json(res, 400, { error: 'invalid_grant' });
        refresh.delete(old);  // rotation: every refresh token works once
        return json(res, 200, mint());
      }
      return json(res, 400, { error: 'unsupported_grant_type' });
    }
    case '/oauth/revoke':
      refresh.delete(form.get('token'));
      return json(res, 200, {});
    case '/api/integrations/apps/v1/me': {
      if (url.searchParams.get('app') !== 'corvocast') return json(res, 404, { error: 'unknown app' });
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      return json(res, 200, { user: state.user, workspaces: state.workspaces, workspace: state.workspace });
    }
    default:
      return json(res, 404, { error: 'not found' });
  }
}

function control(req, res, url, body) {
  const input = body ? JSON.parse(body) : {};
  switch (url.pathname) {
    case '/_test/config': Object.assign(state, input); return json(res, 200, {});
    case '/_test/script': {
      const queue = scripts.get(input.path) ?? [];
      scripts.set(input.path, queue.concat(input.answers));
      return json(res, 200, {});
    }
    case '/_test/log': return json(res, 200, log);
    case '/_test/clear': log = []; scripts.clear(); return json(res, 200, {});
    case '/_test/mint': return json(res, 200, mint(input.ttl));
    default: return json(res, 404, {});
  }
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/_test/')) return control(req, res, url, body);
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    log.push({ method: req.method, path: url.pathname, query: url.search.slice(1), headers, body });
    const queue = scripts.get(url.pathname);
    if (queue && queue.length) return scripted(res, queue.shift());
    handle(req, res, url, body);
  });
});
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args['port-file'] + '.tmp', String(server.address().port));
  fs.renameSync(args['port-file'] + '.tmp', args['port-file']);
});
process.on('SIGTERM', () => process.exit(0));
