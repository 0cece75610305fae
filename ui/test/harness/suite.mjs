// Shared set-up of the browser suites: one build, one server and one Chromium per test file.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { buildPage, chromiumAvailable, launch, serve } from './browser.mjs';

export const SKIP_NO_CHROMIUM = chromiumAvailable() ? false : 'Chromium is not installed (/usr/bin/chromium)';

export function browserSuite() {
  const env = { browser: null, url: null };
  let server = null;
  before(async () => {
    if (SKIP_NO_CHROMIUM) return;
    server = await serve(buildPage());
    env.url = server.url;
    env.browser = await launch();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (server) server.close();
  });
  return env;
}

// The suites against the command host: the same, plus a private home with the folders the host is given.
export function hostSuite(prefix, folders) {
  const env = browserSuite();
  before(() => {
    env.home = mkdtempSync(join(tmpdir(), prefix));
    for (const d of folders) mkdirSync(join(env.home, d), { recursive: true, mode: 0o700 });
  });
  after(() => {
    if (env.home) rmSync(env.home, { recursive: true, force: true });
  });
  return env;
}
