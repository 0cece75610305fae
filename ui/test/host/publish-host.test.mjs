// End to end: the page in Chromium signs in to the loopback stand-in of Corvo Hub through the real backend
// (corvocast-host in a private keyring session, the stand-in browser as URL opener), picks a show, and publishes an
// episode made from a spoken file; the stand-in receives the upload and the episode with its title, and the done
// card opens the episode's studio link. Texts from the service show as text.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { calls, openPage } from '../harness/browser.mjs';
import { findHost, HostRelay } from '../harness/host.mjs';
import { startPublishRig } from '../harness/publish-rig.mjs';
import { SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const HOST = findHost();
const RIG = process.env.CORVOCAST_RIG_DIR;
const tool = (name, arg = '--version') => spawnSync(name, [arg]).status === 0;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!RIG && 'the test rig folder is not given') ||
  (!tool('espeak-ng') && 'espeak-ng is not installed') ||
  (!tool('gnome-keyring-daemon') && 'gnome-keyring is not installed');

describe('publishing through corvocast-host to the stand-in service', { skip: SKIP }, () => {
  let browser;
  let server;
  let home;
  let hub;
  let rig;
  before(async () => {
    rig = await startPublishRig('corvo-pub-');
    ({ home, hub, server, browser } = rig);
  });
  after(async () => {
    await rig?.close();
  });

  test('sign in, pick a show, publish a spoken take: the service has the episode, the done card links to it', async () => {
    const speech = join(home, 'Fågelpodden.wav');
    execFileSync('espeak-ng', ['-v', 'sv', '-s', '150', '-w', speech,
      'Hej och välkommen. Idag pratar vi om fåglarna som stannar över vintern och om hur man matar dem.']);
    // A show title with markup: shown as text, never read as HTML.
    const shows = [
      { id: 'show-1', title: 'Kvällspodden', language: 'sv', episode_count: 12, next_episode_number: 13, current_season: 2 },
      { id: 'show-2', title: '<img src=x onerror="window.__pwned=1">Fåglar', language: 'sv', episode_count: 4, next_episode_number: 5, current_season: 1 },
    ];
    await hub.control('/_test/config', { shows });
    const folder = join(home, 'Episodes');
    // The keyring session gives the host its own HOME; the host gets the test's back.
    const relay = new HostRelay([join(RIG, 'with-keyring.sh'), 'env', `HOME=${home}`, HOST], {
      env: {
        XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), PULSE_SERVER: 'unix:/nonexistent',
        CORVOCAST_TEST_HOOKS: '1', LANGUAGE: 'en_US', ...hub.hostEnv(join(home, 'browser.log')),
      },
      fallbacks: { mcp_status: null },
    });
    relay.start();
    try {
      const { page, context, errors } = await openPage(browser, server.url, { host: relay, services: { dialog_open: { value: speech } } });
      await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
      const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
      await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
      await sheet.getByText('ada@example.org', { exact: true }).waitFor();
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      const opened = JSON.parse(readFileSync(join(home, 'browser.log'), 'utf8').split('\n')[0]).opened;
      assert.ok(opened.startsWith(`${hub.origin}/oauth/authorize?`), opened);

      await page.evaluate((path) => window.__corvo.invoke('set_save_dir', { path }), folder);
      await page.getByRole('button', { name: 'Open audio file…' }).click();
      await page.getByRole('heading', { level: 1, name: 'Fågelpodden' }).waitFor();
      await page.getByRole('slider', { name: 'End' }).waitFor();
      await page.locator('.heard.good, .heard.warn, .heard.bad').first().waitFor();
      const show = page.getByRole('combobox', { name: 'Show' });
      await show.waitFor();
      await show.selectOption('show-2');
      assert.equal(await show.locator('option:checked').textContent(), shows[1].title);
      await page.getByRole('textbox', { name: 'Title' }).fill('Vinterfåglar: del 1');
      await page.getByRole('button', { name: 'Publish', exact: true }).click();
      await page.getByRole('heading', { level: 1, name: 'Published' }).waitFor();
      await page.getByRole('button', { name: 'Open in Studio' }).click();
      await page.waitForFunction(() => true);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      const episodes = await hub.control('/_test/episodes');
      assert.equal(episodes.length, 1);
      const fields = Object.fromEntries(episodes[0].fields);
      assert.equal(fields.title, 'Vinterfåglar: del 1');
      assert.equal(fields.show_id, 'show-2');
      assert.equal(fields.publish, 'true');
      assert.equal(fields.season, '1');
      assert.equal(fields.episode_number, '5');
      const saved = join(folder, 'Vinterfåglar– del 1.m4a');
      assert.equal(episodes[0].upload.sha256, createHash('sha256').update(readFileSync(saved)).digest('hex'));
      const log = await hub.control('/_test/log');
      const put = log.find((r) => r.path === '/upload');
      assert.ok(put && !put.headers.some(([name]) => name.toLowerCase() === 'authorization'));
      const studio = `${hub.origin}/studio/episodes/${episodes[0].id}`;
      const opens = (await calls(page)).filter((c) => c.name === 'open_url').map((c) => c.args.url);
      assert.deepEqual(opens, [studio]);
      const progress = relay.events.filter((e) => e.event === 'ch-progress').map((e) => e.payload);
      assert.deepEqual(progress[0], { frac: 0, stage: 'uploading' });
      assert.deepEqual(progress.at(-1), { frac: 1, stage: 'finishing' });
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await relay.stop();
      if (relay.stderr) process.stderr.write(relay.stderr);
    }
  });
});
