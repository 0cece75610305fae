#!/usr/bin/env node
// A loopback stand-in for the online service, for the client's tests. It speaks the endpoints the client uses:
// the authorisation page (single-use codes bound to the S256 challenge and the redirect address), the token
// endpoint (code exchange, refresh with rotation, expiring access tokens), revocation, the account endpoint and the
// integration API: shows, generated text, upload slots, the upload itself (streamed, counted and hashed, optionally
// read slowly) and creating episodes from uploads.
// Any endpoint can be given scripted answers (status, body, headers, a delay before the status line, a stall
// after the headers). Every request is logged with its headers in arrival order and its raw body.
//
//   node standin.mjs --cert CERT --key KEY --port-file FILE   writes the port once it listens on 127.0.0.1
//
// Control (not logged): POST /_test/config {accessTtl, user, workspaces, workspace, authorize, shows, maxBytes,
// uploadChunkDelayMs (a pause after every piece of an upload read), uploadBase (where slots point), minTranscript
// (the shortest transcript, in characters, that the text generator accepts)},
// POST /_test/script {path, answers:[{status, body, repeat, headers, delayMs, stallMs}]}, GET /_test/log,
// POST /_test/clear, POST /_test/mint {ttl} -> a fresh token pair,
// POST /_test/hold {path, count, afterBytes}: the next `count` requests to the path (all while no count is given)
// are logged with held: true and left unanswered until POST /_test/release {path}, which answers them as usual
// (marking their entries released: true) and ends the hold; for "/upload" the upload stops being read once
// `afterBytes` of it arrived.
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
  shows: [
    { id: 'show-1', title: 'Kvällspodden', language: 'sv', episode_count: 12, next_episode_number: 13, current_season: 2,
      cover_image_url: null },
    { id: 'show-2', title: 'Morning Notes', language: 'en', episode_count: 0, next_episode_number: 1, current_season: null,
      cover_image_url: null },
  ],
  maxBytes: null,
  uploadChunkDelayMs: 0,
  uploadBase: null,
  minTranscript: 20,
};
const uploads = new Map();   // ingest key -> {bytes, sha256} once its upload completed
const episodes = [];         // created episodes, in order
const codes = new Map();     // code -> {challenge, redirectUri, clientId, used}
const access = new Map();    // access token -> expiry (ms)
const refresh = new Set();   // valid refresh tokens
const scripts = new Map();   // path -> queue of scripted answers
let log = [];
const holds = new Map();     // path -> {count, afterBytes}
const held = new Map();      // path -> [release functions]

// Whether the next request to `path` is held (counting it).
function takeHold(path) {
  const hold = holds.get(path);
  if (!hold) return null;
  if (hold.count !== undefined && hold.count !== null) {
    if (hold.count <= 0) return null;
    hold.count -= 1;
  }
  return hold;
}

function keep(path, entry, release) {
  entry.held = true;
  entry.released = false;
  held.set(path, (held.get(path) ?? []).concat([() => { entry.released = true; release(); }]));
}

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

const API = '/api/integrations/corvocast/v1';

// A PUT to an upload slot: read as a stream (paused between pieces when configured), never as text; logged with
// its headers, its byte count and the SHA-256 of its bytes.
function upload(req, res, url) {
  const key = decodeURIComponent(url.pathname.slice('/upload/'.length));
  const hash = crypto.createHash('sha256');
  let bytes = 0;
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = { method: req.method, path: '/upload', key, query: url.search.slice(1), headers, body: '', bytes: 0, sha256: '', complete: false };
  log.push(entry);
  const hold = takeHold('/upload');
  req.on('data', (c) => {
    hash.update(c);
    bytes += c.length;
    entry.bytes = bytes;
    if (hold && !entry.held && bytes >= (hold.afterBytes ?? 0)) {
      req.pause();
      return keep('/upload', entry, () => req.resume());
    }
    if (state.uploadChunkDelayMs > 0) { req.pause(); setTimeout(() => req.resume(), state.uploadChunkDelayMs); }
  });
  req.on('aborted', () => { entry.aborted = true; });
  req.on('end', () => {
    entry.sha256 = hash.digest('hex');
    entry.complete = true;
    const queue = scripts.get('/upload');
    if (queue && queue.length) return scripted(res, queue.shift());
    if (req.method !== 'PUT') return json(res, 405, { error: 'method' });
    uploads.set(key, { bytes, sha256: entry.sha256 });
    json(res, 200, {});
  });
}

// The text fields of a multipart/form-data body in order, or null when it is no such body.
async function formFields(req, raw) {
  try {
    const form = await new Request('https://127.0.0.1/', { method: 'POST', headers: { 'content-type': req.headers['content-type'] ?? '' }, body: raw }).formData();
    return [...form.entries()].map(([name, value]) => [name, String(value)]);
  } catch {
    return null;
  }
}

function createEpisode(req, res, fields) {
  if (!fields) return json(res, 400, { error: 'bad form' });
  const get = (name) => fields.find(([n]) => n === name)?.[1];
  const uploaded = uploads.get(get('ingest_key') ?? '');
  if (!uploaded) return json(res, 400, { error: 'Upload not found' });
  const show = state.shows.find((s) => s.id === get('show_id'));
  if (!show) return json(res, 404, { error: 'show not found' });
  const id = 'ep-' + (episodes.length + 1);
  const slug = (get('title') ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || id;
  episodes.push({ id, fields, upload: uploaded });
  show.episode_count = (show.episode_count ?? 0) + 1;
  show.next_episode_number = (show.next_episode_number ?? 0) + 1;
  return json(res, 201, { episode: { id, slug, studio_url: `https://127.0.0.1:${server.address().port}/studio/episodes/${id}` } });
}

function handle(req, res, url, body, fields) {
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
      access.delete(form.get('token'));
      return json(res, 200, {});
    case '/api/integrations/apps/v1/me': {
      if (url.searchParams.get('app') !== 'corvocast') return json(res, 404, { error: 'unknown app' });
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      return json(res, 200, { user: state.user, workspaces: state.workspaces, workspace: state.workspace });
    }
    case API + '/shows':
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      return json(res, 200, { shows: state.shows });
    case API + '/metadata': {
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      const input = JSON.parse(body);
      if ((input.transcript ?? '').trim().length < state.minTranscript) return json(res, 400, { error: 'Transcript too short' });
      const topic = input.working_title ?? 'Avsnittet';
      return json(res, 200, {
        titles: [`${topic}: samtalet`, `${topic} i korthet`],
        description: `Ett avsnitt om ${input.transcript.trim().split(/\s+/).slice(0, 6).join(' ')}.`,
        show_notes: '- Inledning\n- Samtal\n- Avslutning',
      });
    }
    case API + '/episodes/upload-url': {
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      const ext = JSON.parse(body).ext;
      const key = token('ing') + '.' + ext;
      const base = state.uploadBase ?? `https://127.0.0.1:${server.address().port}/upload/`;
      return json(res, 200, { upload_url: base + encodeURIComponent(key), ingest_key: key, max_bytes: state.maxBytes });
    }
    case API + '/episodes':
      if (!bearer(req)) return json(res, 401, { error: 'unauthorized' });
      return createEpisode(req, res, fields);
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
    case '/_test/clear': {
      log = []; scripts.clear(); holds.clear();
      const waiting = [...held.values()].flat();
      held.clear();
      waiting.forEach((release) => release());
      return json(res, 200, {});
    }
    case '/_test/episodes': return json(res, 200, episodes);
    case '/_test/mint': return json(res, 200, mint(input.ttl));
    case '/_test/hold': holds.set(input.path, { count: input.count, afterBytes: input.afterBytes }); return json(res, 200, {});
    case '/_test/release': {
      holds.delete(input.path);
      const waiting = held.get(input.path) ?? [];
      held.delete(input.path);
      waiting.forEach((release) => release());
      return json(res, 200, { released: waiting.length });
    }
    case '/_test/tokens': return json(res, 200, { refresh: [...refresh], access: [...access.keys()] });
    default: return json(res, 404, {});
  }
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  if (req.url.startsWith('/upload/')) return upload(req, res, new URL(req.url, 'https://127.0.0.1'));
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const raw = Buffer.concat(chunks);
    const body = raw.toString('utf8');
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/_test/')) return control(req, res, url, body);
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const entry = { method: req.method, path: url.pathname, query: url.search.slice(1), headers, body };
    if (url.pathname === API + '/episodes') entry.fields = await formFields(req, raw);
    log.push(entry);
    const answer = () => {
      const queue = scripts.get(url.pathname);
      if (queue && queue.length) return scripted(res, queue.shift());
      try {
        handle(req, res, url, body, entry.fields);
      } catch (e) {
        json(res, 400, { error: String(e.message ?? e) });
      }
    };
    if (takeHold(url.pathname)) return keep(url.pathname, entry, answer);
    answer();
  });
});
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args['port-file'] + '.tmp', String(server.address().port));
  fs.renameSync(args['port-file'] + '.tmp', args['port-file']);
});
process.on('SIGTERM', () => process.exit(0));
