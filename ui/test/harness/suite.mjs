// Shared set-up of the browser suites: one build, one server and one Chromium per test file.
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
