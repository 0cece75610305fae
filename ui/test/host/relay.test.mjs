// The relay to the command host, checked against a stand-in that speaks the same protocol.
import { describe, test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage, launch, openPage, serve } from '../harness/browser.mjs';
import { HostRelay } from '../harness/host.mjs';
import { SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const STUB = join(dirname(fileURLToPath(import.meta.url)), '../harness/stub-host.mjs');

describe('host relay', { skip: SKIP_NO_CHROMIUM }, () => {
  let browser;
  let server;
  before(async () => {
    server = await serve(buildPage());
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  test('answers, failures, bytes, progress channels, and events from before the page loaded', async () => {
    const relay = new HostRelay([process.execPath, STUB], {
      fallbacks: { prewarm_engine: null, version_gate: null, mcp_status: null, rec_start: 'stand-in' },
    });
    relay.start();
    const { page, context } = await openPage(browser, server.url, { host: relay });
    // The early "open-file" reached the page although it was sent before the page subscribed.
    await page.getByRole('heading', { name: 'Early Bird' }).waitFor();
    const results = await page.evaluate(async () => {
      const c = window.__corvo;
      const settle = (p) => p.then((v) => ({ v }), (e) => ({ e }));
      const messages = [];
      const id = c.channel((m) => messages.push(m.progress));
      const exported = await c.invoke('export_raw', { req: {}, channel: id });
      const bytes = await c.invoke('listen_audio', { path: '/x' });
      return {
        echo: await c.invoke('echo', { a: [1, 'å'] }),
        failed: await settle(c.invoke('rec_start', { call: false })),
        unknown: await settle(c.invoke('nothing')),
        fallback: await settle(c.invoke('prewarm_engine')),
        notBuilt: await settle(c.invoke('mcp_status')),
        exported,
        messages,
        bytes: new TextDecoder().decode(bytes),
      };
    });
    assert.deepEqual(results.echo, { a: [1, 'å'] });
    assert.deepEqual(results.failed, { e: 'err.noMic' });  // a real error key is never stood in for
    assert.deepEqual(results.unknown, { e: 'unknown command nothing' });
    assert.deepEqual(results.fallback, { v: null });
    assert.deepEqual(results.notBuilt, { v: null });
    assert.deepEqual(results.exported, { outputPath: '/out/a.wav' });
    assert.deepEqual(results.messages, [0, 50, 100]);
    assert.equal(results.bytes, 'RIFF1234');
    await context.close();
    await relay.stop();
  });

  test('a burst of events reaches a slow page whole and in order, before the answer the host sent after it', async () => {
    const relay = new HostRelay([process.execPath, STUB], { fallbacks: { prewarm_engine: null, version_gate: null, mcp_status: null } });
    relay.start();
    const { page, context } = await openPage(browser, server.url, { host: relay });
    await page.getByRole('heading', { name: 'Early Bird' }).waitFor();
    // A page twenty times slower than this machine, as a crowded one is.
    await (await context.newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: 20 });
    const count = 2000;
    const got = await page.evaluate(async (n) => {
      const seen = [];
      window.__corvo.listen('burst', (i) => seen.push(i));
      const answer = await window.__corvo.invoke('burst', { count: n });
      return { answer, before: seen.slice() };
    }, count);
    assert.equal(got.answer, count);
    assert.deepEqual(got.before, Array.from({ length: count }, (_, i) => i));
    await context.close();
    await relay.stop();
  });
});
