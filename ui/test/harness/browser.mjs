// Chromium under Playwright for the page's tests: Debian's own browser, headless, a fresh profile, the page served
// from the build output on loopback with the window's content-security policy.
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installBridge } from './bridge-stub.js';
import { DEFAULT_ANSWERS, DEFAULT_SERVICES, MEDIA_PATH } from './fake-defaults.mjs';
import { wavBytes } from './wav.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '../..');
export const CHROMIUM = process.env.CORVOCAST_CHROMIUM || '/usr/bin/chromium';

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "connect-src 'self'",
  "img-src 'self' data: blob:",
  "media-src 'self' blob: http://127.0.0.1:*",
  "font-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "base-uri 'none'",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Builds the page once per test process into a private folder.
let built = null;
export function buildPage() {
  if (built) return built;
  if (process.env.CORVOCAST_UI_DIST && existsSync(join(process.env.CORVOCAST_UI_DIST, 'index.html'))) {
    built = process.env.CORVOCAST_UI_DIST;
    return built;
  }
  const out = mkdtempSync(join(tmpdir(), 'corvo-ui-'));
  execFileSync(process.execPath, [join(UI_DIR, 'build.mjs')], { env: { ...process.env, CORVOCAST_UI_OUT: out }, stdio: 'inherit' });
  process.on('exit', () => rmSync(out, { recursive: true, force: true }));
  built = out;
  return built;
}

export function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // What the fake's media address plays: two seconds of tone.
    if (path === MEDIA_PATH) {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
      res.end(wavBytes(2));
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })),
  );
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// How long a wait of a page's test may take before it fails, naming what it awaited: a guard against a hang only,
// far past what an idle machine needs, so a busy one only makes the tests slower. The real backend behind the host
// relay analyses and exports while the page waits.
export const PAGE_WAIT_GUARD_MS = 120_000;
export const HOST_WAIT_GUARD_MS = 300_000;

// One page of the app behind the scripted fake (or the host relay when `host` is given).
// Answers { page, context, errors } where errors collects console errors and page exceptions.
export async function openPage(browser, url, options = {}) {
  const { locale = 'en-US', answers = {}, services = {}, early = [], storage = null, clock = null, host = null, viewport } = options;
  const context = await browser.newContext({ locale, viewport: viewport || { width: 1080, height: 760 } });
  context.setDefaultTimeout(host ? HOST_WAIT_GUARD_MS : PAGE_WAIT_GUARD_MS);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  const config = {
    defaults: DEFAULT_ANSWERS,
    serviceDefaults: DEFAULT_SERVICES,
    answers,
    services,
    early,
    storage,
  };
  if (host) await host.attach(page);
  await page.addInitScript(installBridge, host ? ['host', config] : ['fake', config]);
  if (clock) await page.clock.install(clock);
  await page.goto(url);
  return { page, context, errors };
}

// The calls the page made, in order: [{kind, name, args}].
export const calls = (page) => page.evaluate(() => window.__fake.calls);
export const callNames = async (page, kind = 'invoke') => (await calls(page)).filter((c) => c.kind === kind).map((c) => c.name);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const release = (page, name, spec) => page.evaluate(([n, s]) => window.__fake.release(n, s), [name, spec]);
// A round trip through the page's event loop: a negative check ("no second call") made after it has given the page
// the chance to act, however slow the machine.
export const settled = (page) => page.evaluate(() => window.__fake.settled());
export const setAnswer = (page, name, spec) => page.evaluate(([n, s]) => window.__fake.setAnswer(n, s), [name, spec]);

// Stops the page's clock (installed by openPage's `clock`) so that from here on only runFor moves it: a press that
// must follow an armed first press within seconds then comes in time however long the machine takes between them.
// It stops a guard's length ahead of where the clock stands, the most that can pass before the pause takes hold;
// the page's timers due before then fire as if that time had passed before the first press.
export async function holdClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + PAGE_WAIT_GUARD_MS);
}

// Polls from the test side: with Playwright's clock installed the page's own timers stand still.
export async function waitForCall(page, name, count = 1, timeoutMs = PAGE_WAIT_GUARD_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = (await calls(page)).filter((c) => c.name === name);
    if (found.length >= count) return found;
    if (Date.now() > deadline) throw new Error(`no ${count}× ${name} within ${timeoutMs} ms; calls: ${(await calls(page)).map((c) => c.name).join(' ')}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One tool call as the server relays it to the page ("mcp-call"); answers the page's reply {ok, result}.
let nextToolCall = 1;
export async function relayTool(page, name, args = {}) {
  const id = nextToolCall++;
  await emit(page, 'mcp-call', { arguments: args, id, name });
  const deadline = Date.now() + PAGE_WAIT_GUARD_MS;
  for (;;) {
    const reply = (await calls(page)).find((c) => c.name === 'mcp_reply' && c.args.id === id);
    if (reply) return { ok: reply.args.ok, result: reply.args.result };
    if (Date.now() > deadline) throw new Error(`no reply to ${name} within ${PAGE_WAIT_GUARD_MS} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function chromiumAvailable() {
  return existsSync(CHROMIUM);
}
